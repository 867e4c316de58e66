// SPDX-License-Identifier: MIT
// Standard output that never stalls the loop: what a slow reader cannot take yet waits in a
// bounded queue, and the program is told when to stop and when to restart the stream.
#pragma once

#include <systemd/sd-event.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace wenvo::consume {

class FlowOutput {
 public:
  // Queued bytes at which blocked() is called, and below which drained() follows.
  static constexpr std::size_t kHighWater = std::size_t{1} << 20;
  static constexpr std::size_t kLowWater = kHighWater / 4;

  struct Hooks {
    std::function<void()> blocked;          // the queue reached kHighWater: stop producing
    std::function<void()> drained;          // back under kLowWater after blocked()
    std::function<void(int error)> failed;  // a write failed (EPIPE: the reader has gone)
  };

  explicit FlowOutput(int fd) : fd_(fd) {}
  ~FlowOutput();
  FlowOutput(const FlowOutput&) = delete;
  FlowOutput& operator=(const FlowOutput&) = delete;

  // A pipe or a socket is written without blocking, watched by an io source on `event`;
  // its descriptor's flags are restored by finish() or the destructor. Anything else (a
  // terminal, a file) is written directly, waiting as long as it takes. Returns a negative
  // errno when the loop refuses the source.
  int start(sd_event* event, Hooks hooks);

  // Writes what the descriptor takes now and queues the rest, in order. After failed()
  // nothing more is written. The queue exceeds kHighWater by what is written before the
  // producer stops.
  void write(const void* data, std::size_t size);
  void write(const std::string& text) { write(text.data(), text.size()); }

  std::size_t queued() const { return queue_.size() - head_; }
  bool blocked() const { return blocked_; }

  // Once the loop has returned: writes what is queued, waiting for the reader up to
  // `timeout`. Returns 0, the error of a failed write, or ETIMEDOUT with bytes left.
  int finish(std::chrono::milliseconds timeout);

 private:
  static int on_writable(sd_event_source* source, int fd, uint32_t revents, void* userdata);
  // Writes from the queue until the descriptor is full; returns false after a failure.
  bool flush_queue();
  void fail(int error);
  void restore_flags();

  const int fd_;
  Hooks hooks_;
  bool non_blocking_ = false;
  int saved_flags_ = -1;
  sd_event_source* source_ = nullptr;
  std::string queue_;
  std::size_t head_ = 0;  // bytes at the front of queue_ already written
  bool blocked_ = false;
  bool failed_ = false;
  int error_ = 0;  // of the write that failed
};

}  // namespace wenvo::consume
