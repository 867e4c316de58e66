// SPDX-License-Identifier: MIT
#include "lease_fence.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "clock.h"

namespace wenvo::fleet {

LeaseFence::LeaseFence(Overdue overdue) : overdue_(std::move(overdue)) {
  thread_ = std::thread([this] { run(); });
}

LeaseFence::~LeaseFence() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LeaseFence::arm(const std::string& key, const std::string& name, double deadline) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    armed_[key] = Armed{name, deadline};
  }
  wake_.notify_all();  // it may come before the one the thread waits for
}

void LeaseFence::extend(const std::string& key, double deadline) {
  // A later deadline never needs the thread woken: it finds it when it wakes.
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = armed_.find(key);
  if (found != armed_.end()) found->second.deadline = std::max(found->second.deadline, deadline);
}

void LeaseFence::keep_only(const std::set<std::string>& running) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = armed_.begin(); it != armed_.end();) {
    it = running.count(it->first) != 0 ? std::next(it) : armed_.erase(it);
  }
}

void LeaseFence::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    const auto first = std::min_element(
        armed_.begin(), armed_.end(),
        [](const auto& a, const auto& b) { return a.second.deadline < b.second.deadline; });
    const double now = tools::monotonic_seconds();
    if (first != armed_.end() && first->second.deadline <= now) {
      const Armed late = first->second;
      lock.unlock();
      overdue_(late.name, now - late.deadline);
      return;
    }
    // Until the nearest deadline, or a nearer one armed meanwhile.
    if (first == armed_.end()) {
      wake_.wait(lock);
    } else {
      wake_.wait_for(lock, std::chrono::duration<double>(first->second.deadline - now));
    }
  }
}

}  // namespace wenvo::fleet
