// SPDX-License-Identifier: MIT
// A private sd-event loop per test: making one, driving it until a condition holds, and
// telling whether it was freed.

#ifndef WENVO_TESTS_COMMON_LOOP_H_
#define WENVO_TESTS_COMMON_LOOP_H_

#include <fcntl.h>
#include <systemd/sd-event.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace wenvo::test {

using SteadyClock = std::chrono::steady_clock;

inline double seconds_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// CLOCK_MONOTONIC in microseconds, the clock sd-event's CLOCK_MONOTONIC timers count in.
inline std::uint64_t monotonic_usec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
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

}  // namespace wenvo::test

#endif  // WENVO_TESTS_COMMON_LOOP_H_
