// SPDX-License-Identifier: MIT
#include "safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace wenvo::files {
namespace {

std::string not_regular(mode_t mode) {
  const char* const kind = S_ISDIR(mode)    ? "a directory"
                           : S_ISFIFO(mode) ? "a FIFO"
                           : S_ISCHR(mode)  ? "a character device"
                           : S_ISBLK(mode)  ? "a block device"
                           : S_ISSOCK(mode) ? "a socket"
                           : S_ISLNK(mode)  ? "a symbolic link"
                                            : "of an unknown type";
  return std::string("it is ") + kind + ", not a regular file";
}

// Why an open() of `path` failed with `error`. A socket, a FIFO without a reader (ENXIO)
// and a link that O_NOFOLLOW refused (ELOOP) are named for what they are.
std::string open_failure(const std::string& path, int error, bool writing) {
  struct stat st {};
  if ((error == ENXIO || (writing && error == ELOOP)) && lstat(path.c_str(), &st) == 0 &&
      !S_ISREG(st.st_mode)) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link, which is not followed for writing";
    return not_regular(st.st_mode);
  }
  return std::strerror(error);
}

// Back to blocking reads and writes: the open was non-blocking only so that it could not
// wait; a regular file ignores the flag anyway.
void clear_nonblock(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// The regular file `fd` opened at `path`; a non-regular one is closed with `why` set.
Fd check_regular(Fd fd, const std::string& path, bool writing, std::string& why) {
  if (!fd) {
    why = open_failure(path, errno, writing);
    return {};
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    why = std::strerror(errno);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    why = not_regular(st.st_mode);
    return {};
  }
  // A second name for someone else's file, planted like a link would be.
  if (writing && st.st_nlink > 1) {
    why = "it has " + std::to_string(st.st_nlink) + " hard links; it is not emptied";
    return {};
  }
  clear_nonblock(fd.get());
  return fd;
}

}  // namespace

Fd::~Fd() { close(); }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  const int r = ::close(release());
  return r != 0 && errno != EINTR ? errno : 0;
}

Fd open_regular_for_reading(const std::string& path, std::string& why) {
  return check_regular(Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)), path,
                       false, why);
}

bool read_bounded(int fd, std::size_t limit, std::string& content, std::string& why) {
  content.clear();
  char chunk[1 << 16];
  for (;;) {
    // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
    const std::size_t room = limit - content.size() + 1;
    const ssize_t n = ::read(fd, chunk, room < sizeof chunk ? room : sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0 || static_cast<std::size_t>(n) > limit - content.size()) {
      why = n < 0 ? std::strerror(errno) : "it holds more than " + std::to_string(limit) + " bytes";
      std::fill(content.begin(), content.end(), '\0');
      content.clear();
      return false;
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

Fd create_regular_for_writing(const std::string& path, mode_t mode, std::string& why) {
  // No O_TRUNC: what is at the name is looked at before anything of it changes.
  Fd fd = check_regular(
      Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                mode)),
      path, true, why);
  if (fd && ftruncate(fd.get(), 0) != 0) {
    why = std::string("cannot empty it: ") + std::strerror(errno);
    return {};
  }
  return fd;
}

bool read_regular_file(const std::string& path, std::size_t limit, std::string& content,
                       std::string& error) {
  std::string why;
  const Fd fd = open_regular_for_reading(path, why);
  if (!fd) {
    error = "cannot open " + path + ": " + why;
    return false;
  }
  if (!read_bounded(fd.get(), limit, content, why)) {
    error = "cannot read " + path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace wenvo::files
