// SPDX-License-Identifier: MIT
// What the process writes to its standard output or standard error, read back by the test:
// the library writes its log lines to standard error.

#ifndef WENVO_TESTS_COMMON_CAPTURE_H_
#define WENVO_TESTS_COMMON_CAPTURE_H_

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wenvo::test {

// Sends `stream` (stdout or stderr) and its descriptor into a temporary file for as long as
// it lives, so the test can read what was written while the code under test runs.
class StreamCapture {
 public:
  explicit StreamCapture(std::FILE* stream = stderr) : stream_(stream), fd_(fileno(stream)) {
    std::fflush(stream_);
    file_ = std::tmpfile();
    if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
    saved_ = dup(fd_);
    dup2(fileno(file_), fd_);
  }
  ~StreamCapture() {
    std::fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    std::fclose(file_);
  }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    std::fflush(stream_);
    std::string out;
    char chunk[4096];
    off_t offset = 0;
    for (ssize_t n; (n = pread(fileno(file_), chunk, sizeof chunk, offset)) > 0; offset += n) {
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // How many lines are exactly `line`.
  int count(const std::string& line) const {
    int n = 0;
    for (const std::string& l : lines()) n += l == line;
    return n;
  }

  // How many lines start with `prefix`.
  int count_prefix(const std::string& prefix) const {
    int n = 0;
    for (const std::string& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::FILE* stream_;
  int fd_;
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// The library's log for as long as it lives. gtest reports on standard output, which stays.
using LogCapture = StreamCapture;

struct Output {
  std::string out;
  std::string err;
};

// Runs `action` with standard output and standard error captured and returns what it wrote
// to each. Keep assertions out of `action`: gtest reports failures on standard output.
template <typename Action>
Output capture_output(Action&& action) {
  const StreamCapture out(stdout);
  const StreamCapture err(stderr);
  std::forward<Action>(action)();
  return {out.text(), err.text()};
}

}  // namespace wenvo::test

#endif  // WENVO_TESTS_COMMON_CAPTURE_H_
