// SPDX-License-Identifier: MIT
// Counters of what the process holds, to show that a piece of work gave back what it took:
// open descriptors, registrations in a loop's epoll set, heap in use and resident memory.

#ifndef WENVO_TESTS_COMMON_PROCESS_H_
#define WENVO_TESTS_COMMON_PROCESS_H_

#include <dirent.h>
#include <malloc.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace wenvo::test {

// Open descriptors of the process, or -1 when /proc cannot be read.
inline int open_fd_count() {
  DIR* const dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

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

// Bytes the heap has handed out and not had back, in KiB: exact, unlike resident memory.
inline long heap_in_use_kib() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

inline long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace wenvo::test

#endif  // WENVO_TESTS_COMMON_PROCESS_H_
