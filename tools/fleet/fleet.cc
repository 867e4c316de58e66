// SPDX-License-Identifier: MIT
#include "fleet.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace wenvo::fleet {

// One loop thread. Other threads reach it only through its task queue: a task is queued
// under the mutex and the loop is woken through an eventfd, whose handler runs the queue.
class Fleet::Shard {
 public:
  // Returns only after run() has connected the shard's devices or failed. The thread borrows
  // make_callbacks and on_ready by reference, which holds because run() is done with them before
  // it sets started_.
  Shard(std::size_t index, std::vector<std::pair<std::size_t, Device>> devices,
        const MakeCallbacks& make_callbacks, double connect_spread_seconds,
        const ShardReady& on_ready)
      : index_(index), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread(
        [this, devices = std::move(devices), &make_callbacks, connect_spread_seconds, &on_ready] {
          run(devices, make_callbacks, connect_spread_seconds, on_ready);
        });
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition also covers a thread that finished before this wait began, and spurious
    // wakeups.
    ready_.wait(lock, [this] { return started_; });
    if (!failure_.empty()) {
      lock.unlock();
      // A constructor that throws runs no destructor, and destroying a thread that was not joined
      // ends the process, so the thread and descriptor are cleaned up here.
      thread_.join();
      close(wake_fd_);
      throw std::runtime_error(failure_);
    }
  }

  ~Shard() {
    // The exit is a task too, so it runs on the loop thread, after the tasks queued before it. The
    // descriptor is closed only once the thread is gone.
    post([this] { sd_event_exit(loop_, 0); });
    thread_.join();
    close(wake_fd_);
  }

  // Queues `task` for the loop thread and returns at once.
  void post(std::function<void()> task) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    // The eventfd keeps its count until it is read, so a wake sent while the loop is busy is not
    // lost.
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  // Runs `task` on the loop thread and waits for it.
  void call(const std::function<void()>& task) {
    // The task borrows these locals, so this must wait for it. Called from the shard's own loop
    // thread, it would wait forever for a task that cannot start.
    std::mutex done_mutex;
    std::condition_variable done_signal;
    bool done = false;
    post([&] {
      task();
      // Notifying under the lock keeps the caller from returning, and so destroying the mutex and
      // the signal, while they are still in use here.
      const std::lock_guard<std::mutex> lock(done_mutex);
      done = true;
      done_signal.notify_one();
    });
    std::unique_lock<std::mutex> lock(done_mutex);
    done_signal.wait(lock, [&] { return done; });
  }

  std::size_t index() const { return index_; }
  // Readable from outside without a lock: the list is filled before the constructor returns and
  // cleared only after the loop ends. The consumers themselves belong to the loop thread.
  const std::vector<std::unique_ptr<Consumer>>& consumers() const { return consumers_; }

 private:
  void run(const std::vector<std::pair<std::size_t, Device>>& devices,
           const MakeCallbacks& make_callbacks, double connect_spread_seconds,
           const ShardReady& on_ready) {
    sd_event_source* wake_source = nullptr;
    try {
      int r = sd_event_new(&loop_);
      if (r < 0) throw std::system_error(-r, std::generic_category(), "sd_event_new");
      r = sd_event_add_io(loop_, &wake_source, wake_fd_, EPOLLIN, &on_wake, this);
      if (r < 0) throw std::system_error(-r, std::generic_category(), "sd_event_add_io");
      for (const auto& [number, device] : devices) {
        auto consumer = std::make_unique<Consumer>(loop_);
        consumer->set_host(device.host, device.port, device.username, device.password,
                           device.serial);
        // Runs on the shard's thread, so several shards may call make_callbacks at the same time.
        // `number` is the device's place in the whole fleet, not in this shard.
        Callbacks callbacks = make_callbacks(index_, number);
        consumer->set_data_callback(std::move(callbacks.on_data));
        consumer->set_error_callback(std::move(callbacks.on_error));
        consumers_.push_back(std::move(consumer));
      }
      // Comes before the first connect, so whatever on_ready sets up is in place when events
      // begin.
      if (on_ready) {
        std::vector<Consumer*> consumers;
        for (const auto& consumer : consumers_) consumers.push_back(consumer.get());
        on_ready(index_, loop_, consumers);
      }
      // A spread of 10 s over 4 devices gives 2500000 us between connects. Each shard divides by
      // its own device count, and an empty one skips the division by zero.
      const auto pause_us = devices.empty()
                                ? 0
                                : static_cast<std::uint64_t>(connect_spread_seconds * 1e6 /
                                                             static_cast<double>(devices.size()));
      for (const auto& consumer : consumers_) {
        consumer->connect();
        // Runs the loop instead of sleeping, so devices already connecting are served during the
        // pause.
        if (pause_us > 0) run_for_us(pause_us);
      }
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would end the process, so it is kept as text for
      // the constructor to throw.
      failure_ = std::string("shard ") + std::to_string(index_) + ": " + e.what();
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Set after a failure as well, or the constructor would wait forever. Taking the mutex also
      // makes failure_ visible to it.
      started_ = true;
      ready_.notify_one();
    }
    if (failure_.empty()) sd_event_loop(loop_);
    // The consumers go before their loop, on the thread they were made on.
    consumers_.clear();
    sd_event_source_unref(wake_source);
    loop_ = sd_event_unref(loop_);
  }

  void run_for_us(std::uint64_t duration_us) {
    std::uint64_t now = 0;
    sd_event_now(loop_, CLOCK_MONOTONIC, &now);
    const std::uint64_t end = now + duration_us;
    // sd_event_run() may return early after a single event, so the time left is worked out again
    // on every turn.
    while (now < end) {
      sd_event_run(loop_, end - now);
      sd_event_now(loop_, CLOCK_MONOTONIC, &now);
    }
  }

  static int on_wake(sd_event_source*, int fd, uint32_t, void* userdata) {
    auto* const self = static_cast<Shard*>(userdata);
    // Reading resets the count, so several posts may share one wake. It must come before the swap:
    // read afterwards, it could swallow the wake of a task queued in between, which would then lie
    // there until the next post.
    std::uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
    std::vector<std::function<void()>> tasks;
    {
      const std::lock_guard<std::mutex> lock(self->mutex_);
      // The tasks run without the lock, so a task may itself call post(); what it queues runs on a
      // later wake.
      tasks.swap(self->tasks_);
    }
    for (const auto& task : tasks) task();
    return 0;
  }

  const std::size_t index_;
  const int wake_fd_;
  std::thread thread_;
  sd_event* loop_ = nullptr;
  std::vector<std::unique_ptr<Consumer>> consumers_;

  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::string failure_;
  std::vector<std::function<void()>> tasks_;
};

Fleet::Fleet(const std::vector<Device>& devices, std::size_t threads, MakeCallbacks make_callbacks,
             double connect_spread_seconds, ShardReady on_ready) {
  if (threads == 0) throw std::invalid_argument("a fleet needs at least one thread");
  std::vector<std::vector<std::pair<std::size_t, Device>>> shards(threads);
  // Dealt out in turn: with 5 devices and 2 threads, shard 0 gets 0, 2 and 4 and shard 1 gets 1
  // and 3. stats() relies on this order.
  for (std::size_t i = 0; i < devices.size(); ++i) shards[i % threads].emplace_back(i, devices[i]);
  // Each shard connects its devices on its own thread, all shards at the same time.
  std::vector<std::thread> starters;
  // Sized in advance, so each starter writes only its own element and no lock is needed.
  std::vector<std::unique_ptr<Shard>> made(threads);
  std::vector<std::string> failures(threads);
  for (std::size_t s = 0; s < threads; ++s) {
    starters.emplace_back([&, s] {
      try {
        made[s] = std::make_unique<Shard>(s, std::move(shards[s]), make_callbacks,
                                          connect_spread_seconds, on_ready);
      } catch (const std::exception& e) {
        failures[s] = e.what();
      }
    });
  }
  for (std::thread& starter : starters) starter.join();
  shards_ = std::move(made);
  // Checked after all starters are joined; the first failure in shard order is thrown. Shards that
  // did start are already in shards_, whose destruction stops their threads.
  for (const std::string& failure : failures) {
    if (!failure.empty()) throw std::runtime_error(failure);
  }
}

// Defined here because destroying the shards needs the full Shard class.
Fleet::~Fleet() = default;

// One shard after another: each call waits for its shard, so the task never runs on two at once.
// It must not be called from a loop thread.
void Fleet::on_each_shard(const std::function<void(std::size_t shard)>& task) {
  for (const auto& shard : shards_) {
    if (shard) shard->call([&] { task(shard->index()); });
  }
}

std::vector<ConsumerStats> Fleet::stats() {
  // Device i is consumer i / shards of shard i % shards.
  std::size_t total = 0;
  for (const auto& shard : shards_) total += shard->consumers().size();
  std::vector<ConsumerStats> out(total);
  on_each_shard([&](std::size_t s) {
    const auto& consumers = shards_[s]->consumers();
    for (std::size_t k = 0; k < consumers.size(); ++k) {
      // With 2 shards, consumer 1 of shard 1 is device 1 + 1 * 2 = 3. The counters are read on the
      // thread that owns the consumer.
      out[s + k * shards_.size()] = consumers[k]->stats();
    }
  });
  return out;
}

}  // namespace wenvo::fleet
