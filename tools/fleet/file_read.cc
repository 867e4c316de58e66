// SPDX-License-Identifier: MIT
#include "file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wenvo::fleet {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string too_large(const std::string& path, std::size_t max_size) {
  return path + ": is larger than " + std::to_string(max_size) + " bytes";
}

}  // namespace

std::string read_bounded_file(const std::string& path, std::size_t max_size, std::string& text,
                              Links links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  const Fd fd(open(path.c_str(), flags));
  if (fd.get() < 0) {
    if (errno == ELOOP && links == Links::kRefuse) {
      return path + ": is a symbolic link; name the file itself";
    }
    return "cannot open " + path + ": " + std::strerror(errno);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return "cannot stat " + path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return path + ": is not a regular file";
  if (st.st_size > static_cast<off_t>(max_size)) return too_large(path, max_size);
  // One byte more than allowed tells a file that grew since fstat().
  text.assign(max_size + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot read " + path + ": " + std::strerror(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_size) return too_large(path, max_size);
  text.resize(got);
  return {};
}

}  // namespace wenvo::fleet
