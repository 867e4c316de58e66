// Helpers of the reliability tests: a private sd-event loop driven until a condition holds,
// process accounting (descriptors, epoll registrations, resident memory), and a recorder for
// what a Consumer hands the application.

#ifndef WENVO_TESTS_RELIABILITY_SUPPORT_H_
#define WENVO_TESTS_RELIABILITY_SUPPORT_H_

#include <dirent.h>
#include <fcntl.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "wenvo/consumer.h"

namespace wenvo::test {

using SteadyClock = std::chrono::steady_clock;

struct LoopDeleter {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};
using LoopPtr = std::unique_ptr<sd_event, LoopDeleter>;

inline LoopPtr new_loop() {
  sd_event* event = nullptr;
  if (sd_event_new(&event) < 0) throw std::runtime_error("sd_event_new failed");
  return LoopPtr(event);
}

// Dispatches `loop` until `done()` holds or `timeout` passes; returns `done()`.
template <typename Done>
bool run_until(sd_event* loop, Done&& done, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (!done()) {
    if (SteadyClock::now() >= deadline) return false;
    if (sd_event_run(loop, 20'000) < 0) throw std::runtime_error("sd_event_run failed");
  }
  return true;
}

inline void run_for(sd_event* loop, std::chrono::milliseconds duration) {
  run_until(
      loop, [] { return false; }, duration);
}

inline int count_entries(const char* directory) {
  DIR* const dir = opendir(directory);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

inline int open_fds() { return count_entries("/proc/self/fd"); }

// Descriptors registered in the loop's epoll set: one per enabled io source, plus the
// loop's own timer descriptors.
inline int epoll_registrations(sd_event* loop) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(sd_event_get_fd(loop)));
  int count = 0;
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("tfd:", 0) == 0) ++count;
  }
  return count;
}

inline long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Drops the last reference on `loop` and tells whether that freed it. Every sd-event source
// holds a reference on its loop, so a loop that survives has a source left in it.
inline bool freed_by_last_unref(LoopPtr loop) {
  const int fd = sd_event_get_fd(loop.get());
  loop.reset();
  return fcntl(fd, F_GETFD) == -1;
}

// What a Consumer handed the application, with the loop time of each event.
struct Recorder {
  struct Error {
    int code;
    std::string text;
    SteadyClock::time_point at;
  };
  std::vector<std::string> payloads;
  std::vector<SteadyClock::time_point> payload_times;
  std::vector<Error> errors;
  // Runs after each payload is recorded, e.g. to disconnect from inside the callback.
  std::function<void(const std::string&)> on_payload;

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
    };
  }
  void attach(Consumer& consumer) {
    consumer.set_data_callback(data_callback());
    consumer.set_error_callback(error_callback());
  }
};

inline double seconds_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace wenvo::test

#endif  // WENVO_TESTS_RELIABILITY_SUPPORT_H_
