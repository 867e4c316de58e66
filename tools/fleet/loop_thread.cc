// SPDX-License-Identifier: MIT
#include "loop_thread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace wenvo::fleet {

LoopThread::LoopThread(std::size_t index, std::uint64_t beat_usec, std::string stall_file)
    : index_(index), beat_usec_(beat_usec), stall_file_(std::move(stall_file)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  int r = sd_event_new(&loop_);
  if (r >= 0) r = sd_event_add_io(loop_, &wake_source_, wake_fd_, EPOLLIN, &on_wake, this);
  if (r >= 0) {
    // Due after 0 us, so the first beat comes as soon as the loop runs; on_beat then sets each
    // later one.
    r = sd_event_add_time_relative(loop_, &beat_source_, CLOCK_MONOTONIC, 0, 0, &on_beat, this);
  }
  // A constructor that throws gets no destructor call, so what was made so far is released here;
  // unref accepts the sources still null.
  if (r < 0) {
    sd_event_source_unref(wake_source_);
    sd_event_source_unref(beat_source_);
    sd_event_unref(loop_);
    close(wake_fd_);
    throw std::system_error(-r, std::generic_category(), "sd-event");
  }
  // Set before the thread starts, so a reader never takes the initial 0 for a long stall.
  heartbeat_usec_ = monotonic_usec();
  // The loop belongs to the thread from here on.
  thread_ = std::thread([this] { run(); });
}

LoopThread::~LoopThread() {
  // Stopping goes through the queue too: tasks posted earlier run first, and last_ runs on the
  // loop thread.
  post([this] {
    if (last_) last_();
    sd_event_exit(loop_, 0);
  });
  thread_.join();
  sd_event_source_disable_unref(beat_source_);
  sd_event_source_disable_unref(wake_source_);
  sd_event_unref(loop_);
  close(wake_fd_);
}

void LoopThread::post(std::function<void()> task) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void LoopThread::call(const std::function<void()>& task) {
  std::mutex done_mutex;
  std::condition_variable done_signal;
  bool done = false;
  post([&] {
    task();
    // Notifying under the lock keeps call() from returning, and destroying these locals, while the
    // signal is still in use.
    const std::lock_guard<std::mutex> lock(done_mutex);
    done = true;
    done_signal.notify_one();
  });
  std::unique_lock<std::mutex> lock(done_mutex);
  done_signal.wait(lock, [&] { return done; });
}

void LoopThread::run() { sd_event_loop(loop_); }

int LoopThread::on_wake(sd_event_source*, int fd, uint32_t, void* userdata) {
  auto* const self = static_cast<LoopThread*>(userdata);
  // Reading resets the eventfd before the swap; the other way round, a task posted in between
  // could lose its wake-up and stay queued.
  std::uint64_t count = 0;
  (void)!read(fd, &count, sizeof count);
  std::vector<std::function<void()>> tasks;
  {
    const std::lock_guard<std::mutex> lock(self->mutex_);
    tasks.swap(self->tasks_);
  }
  // Run without the lock, so a task may itself post().
  for (const auto& task : tasks) task();
  return 0;
}

int LoopThread::on_beat(sd_event_source* source, uint64_t usec, void* userdata) {
  auto* const self = static_cast<LoopThread*>(userdata);
  self->heartbeat_usec_.store(monotonic_usec(), std::memory_order_relaxed);
  while (!self->stall_file_.empty() && access(self->stall_file_.c_str(), F_OK) == 0) {
    const timespec pause{0, 50'000'000};
    nanosleep(&pause, nullptr);
  }
  // Counted from the scheduled time, not from now: due at 10.0 s with a 1 s beat, the next is 11.0
  // s even if this ran at 10.2 s. Time sources are one-shot by default, hence the re-enabling.
  sd_event_source_set_time(source, usec + self->beat_usec_);
  sd_event_source_set_enabled(source, SD_EVENT_ON);
  return 0;
}

}  // namespace wenvo::fleet
