// SPDX-License-Identifier: MIT
// One sd-event loop on a thread of its own. Other threads reach it only through its task
// queue: a task is queued under a mutex and the loop woken through an eventfd. The loop
// beats a heartbeat that other threads read without waiting for it, so a loop that stalls
// is seen from outside.
#pragma once

#include <systemd/sd-event.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"

namespace wenvo::fleet {

class LoopThread {
 public:
  // Starts the thread and its loop; the heartbeat beats every `beat_usec`. Throws
  // std::system_error when the loop cannot be made. `stall_file`, for tests of what a stalled
  // loop does to the process: while that file exists, the heartbeat's callback sleeps.
  LoopThread(std::size_t index, std::uint64_t beat_usec, std::string stall_file = {});
  // Runs `last` (which lets what lives on the loop go), then stops and joins the thread.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Queues `task` for the loop thread and returns at once.
  void post(std::function<void()> task);
  // Runs `task` on the loop thread and waits for it. Not from the loop thread itself.
  void call(const std::function<void()>& task);
  // Set once, before the destructor: what runs on the loop just before it stops.
  void set_last_task(std::function<void()> last) { last_ = std::move(last); }

  std::size_t index() const { return index_; }
  // The loop; use it on the loop thread only.
  sd_event* loop() const { return loop_; }
  // CLOCK_MONOTONIC (us) of the loop's latest heartbeat.
  std::uint64_t heartbeat_usec() const { return heartbeat_usec_.load(std::memory_order_relaxed); }

 private:
  void run();
  static int on_wake(sd_event_source* source, int fd, uint32_t events, void* userdata);
  static int on_beat(sd_event_source* source, uint64_t usec, void* userdata);

  const std::size_t index_;
  const std::uint64_t beat_usec_;
  int wake_fd_ = -1;
  sd_event* loop_ = nullptr;
  sd_event_source* wake_source_ = nullptr;
  sd_event_source* beat_source_ = nullptr;
  std::atomic<std::uint64_t> heartbeat_usec_{0};
  std::function<void()> last_;
  const std::string stall_file_;
  std::thread thread_;

  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
};

// CLOCK_MONOTONIC now, in microseconds: the tools' clock.
using tools::monotonic_usec;

}  // namespace wenvo::fleet
