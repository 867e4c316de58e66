// SPDX-License-Identifier: MIT
// Pausing a device stream while a sink catches up.
#pragma once

#include <systemd/sd-event.h>

#include <functional>
#include <stdexcept>
#include <utility>

namespace wenvo::sink {
namespace detail {

// Consumer::pause() and resume() where the library has them; else the stream is closed and
// opened again, which loses what the device sends meanwhile instead of holding it back.
template <typename C>
auto pause_stream(C& consumer, int) -> decltype(consumer.pause(), void()) {
  consumer.pause();
}
template <typename C>
void pause_stream(C& consumer, long) {
  consumer.disconnect();
}
template <typename C>
auto resume_stream(C& consumer, int) -> decltype(consumer.resume(), void()) {
  consumer.resume();
}
template <typename C>
void resume_stream(C& consumer, long) {
  consumer.connect();
}

}  // namespace detail

// Pauses `consumer` (pause true) or lets it read on.
template <typename C>
void pause_or_resume(C& consumer, bool pause) {
  if (pause) {
    detail::pause_stream(consumer, 0);
  } else {
    detail::resume_stream(consumer, 0);
  }
}

// Applies a sink's pause and resume one loop pass after it asked, outside the consumers'
// callbacks (the sink asks from inside the data callback, where closing a stream is not
// allowed), and only when the wish differs from what was applied last.
class PauseSwitch {
 public:
  // `apply(true)` pauses the streams, `apply(false)` lets them read on.
  PauseSwitch(sd_event* loop, std::function<void(bool pause)> apply) : apply_(std::move(apply)) {
    if (sd_event_add_defer(loop, &source_, &on_defer, this) < 0 ||
        sd_event_source_set_enabled(source_, SD_EVENT_OFF) < 0) {
      sd_event_source_disable_unref(source_);
      throw std::runtime_error("sd_event_add_defer failed");
    }
  }
  ~PauseSwitch() { sd_event_source_disable_unref(source_); }
  PauseSwitch(const PauseSwitch&) = delete;
  PauseSwitch& operator=(const PauseSwitch&) = delete;

  void set(bool pause) {
    wanted_ = pause;
    sd_event_source_set_enabled(source_, SD_EVENT_ONESHOT);
  }
  bool paused() const { return applied_; }

 private:
  static int on_defer(sd_event_source*, void* userdata) {
    auto* const self = static_cast<PauseSwitch*>(userdata);
    if (self->wanted_ == self->applied_) return 0;
    self->applied_ = self->wanted_;
    self->apply_(self->applied_);
    return 0;
  }

  const std::function<void(bool)> apply_;
  sd_event_source* source_ = nullptr;
  bool wanted_ = false;
  bool applied_ = false;
};

}  // namespace wenvo::sink
