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

#include "loop.h"
#include "wenvo/consumer.h"

namespace wenvo::test {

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

}  // namespace wenvo::test

#endif  // WENVO_TESTS_RELIABILITY_SUPPORT_H_
