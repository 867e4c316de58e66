// SPDX-License-Identifier: MIT
// Small helpers shared by the benchmarks that run against real processes: starting the
// device simulator, reading CPU time and resident memory, and median of samples.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace wenvo::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

inline double seconds_of(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// User plus system CPU time of this process (who = RUSAGE_SELF) or of the calling thread
// (RUSAGE_THREAD).
inline double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  if (getrusage(who, &usage) != 0) die(std::string("getrusage: ") + std::strerror(errno));
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

inline double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline std::uint64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Resident set size of this process in bytes.
inline std::size_t rss_bytes() {
  FILE* const statm = std::fopen("/proc/self/statm", "r");
  if (!statm) die("cannot open /proc/self/statm");
  unsigned long pages = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &pages, &resident);
  std::fclose(statm);
  if (read != 2) die("cannot read /proc/self/statm");
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Raises the limit of open descriptors to at least `wanted` where the process may (the hard
// limit too, with the privilege), else as far as the hard limit; children inherit it.
// Returns the soft limit now in force.
inline rlim_t raise_fd_limit(rlim_t wanted = 0) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) die("getrlimit");
  if (wanted > limit.rlim_max) {
    const rlimit raised{wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
  }
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) die("setrlimit");
  return limit.rlim_cur;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Value below which `fraction` of the samples lie (nearest rank); sorts `values`.
inline double percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()));
  return values[std::min(rank, values.size() - 1)];
}

// A child process started with posix_spawnp; stdout optionally read through a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& args, bool capture_stdout, bool quiet_stdout = false) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (capture_stdout) {
      if (pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe2");
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    } else if (quiet_stdout) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    const int r = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture_stdout) close(pipe_fds[1]);
    if (r != 0) die("cannot start " + args[0] + ": " + std::strerror(r));
    stdout_fd_ = pipe_fds[0];
  }

  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait();
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // One line of the child's stdout, without its line feed; empty at end of file.
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(stdout_fd_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  // Waits for the child to end; returns its exit status and fills `usage`.
  int wait(rusage* usage = nullptr) {
    rusage ignored{};
    int status = 0;
    while (wait4(pid_, &status, 0, usage ? usage : &ignored) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
};

// The device simulator on a free loopback port, stopped on destruction.
class Simulator {
 public:
  Simulator(const std::string& path, std::vector<std::string> args) {
    args.insert(args.begin(), {path, "--port", "0", "--log", "/dev/null"});
    child_ = std::make_unique<Child>(args, true);
    const std::string line = child_->read_line();
    const std::size_t colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
      die("unexpected first line from the simulator: '" + line + "'");
    }
    port_ = std::atoi(line.c_str() + colon + 1);
  }

  int port() const { return port_; }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/kovi-cgi/radar/protobuf.cgi";
  }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

}  // namespace wenvo::bench
