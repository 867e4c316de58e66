// Helpers every test suite shares: a private sd-event loop, driving it until a condition
// holds, telling whether a loop was freed, and a recorder of what a Consumer hands the
// application.

#ifndef WENVO_TESTS_COMMON_LOOP_H_
#define WENVO_TESTS_COMMON_LOOP_H_

#include <fcntl.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "wenvo/consumer.h"

namespace wenvo::test {

using SteadyClock = std::chrono::steady_clock;

inline double seconds_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

struct LoopDeleter {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};
using LoopPtr = std::unique_ptr<sd_event, LoopDeleter>;

inline LoopPtr new_loop() {
  sd_event* event = nullptr;
  if (sd_event_new(&event) < 0) throw std::runtime_error("sd_event_new failed");
  return LoopPtr(event);
}

// Drops the last reference on `loop` and tells whether that freed it: every sd-event source
// holds a reference on its loop, so a loop that survives still has a source in it.
inline bool freed_by_last_unref(LoopPtr loop) {
  const int fd = sd_event_get_fd(loop.get());
  loop.reset();
  return fcntl(fd, F_GETFD) == -1;
}

// Dispatches `loop` in steps of at most `step` until `done()` holds or `timeout` passes;
// returns `done()`.
template <typename Done>
bool run_until(sd_event* loop, Done&& done, std::chrono::milliseconds timeout,
               std::chrono::microseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = SteadyClock::now() + timeout;
  while (!done()) {
    if (SteadyClock::now() >= deadline) return false;
    if (sd_event_run(loop, static_cast<uint64_t>(step.count())) < 0) {
      throw std::runtime_error("sd_event_run failed");
    }
  }
  return true;
}

inline void run_for(sd_event* loop, std::chrono::milliseconds duration) {
  run_until(
      loop, [] { return false; }, duration);
}

// What a Consumer handed the application, with the arrival time of each call.
struct Recorder {
  struct Error {
    int code;
    std::string text;
    SteadyClock::time_point at;
  };
  std::vector<std::string> payloads;
  std::vector<SteadyClock::time_point> payload_times;
  std::vector<Error> errors;
  // Run after the call has been recorded, e.g. to disconnect from inside the callback.
  std::function<void(const std::string&)> on_payload;
  std::function<void(int, const std::string&)> on_error;

  DataCallback data_callback() {
    return [this](const unsigned char* data, size_t size) {
      payloads.emplace_back(reinterpret_cast<const char*>(data), size);
      payload_times.push_back(SteadyClock::now());
      if (on_payload) on_payload(payloads.back());
    };
  }
  ErrorCallback error_callback() {
    return [this](int code, const char* text) {
      errors.push_back({code, text, SteadyClock::now()});
      if (on_error) on_error(code, errors.back().text);
    };
  }
  void attach(Consumer& consumer) {
    consumer.set_data_callback(data_callback());
    consumer.set_error_callback(error_callback());
  }
};

}  // namespace wenvo::test

#endif  // WENVO_TESTS_COMMON_LOOP_H_
