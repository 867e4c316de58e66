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

// What a file that is not a regular one is, for the messages.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

std::string not_regular(const std::string& path, mode_t mode) {
  return "cannot open " + path + ": it is " + kind_of(mode) + ", not a regular file";
}

// The reason an open() of `path` failed with `error`. A socket, a FIFO without a reader
// (ENXIO) and a link that O_NOFOLLOW refused (ELOOP) are named for what they are.
std::string open_failure(const std::string& path, int error, bool writing) {
  struct stat st {};
  if ((error == ENXIO || (writing && error == ELOOP)) && lstat(path.c_str(), &st) == 0 &&
      !S_ISREG(st.st_mode)) {
    if (S_ISLNK(st.st_mode)) {
      return "cannot open " + path + ": it is a symbolic link, which is not followed for writing";
    }
    return not_regular(path, st.st_mode);
  }
  return "cannot open " + path + ": " + std::strerror(error);
}

// Back to blocking reads and writes: the open was non-blocking only so that it could not
// wait; a regular file ignores the flag anyway.
void clear_nonblock(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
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

Fd open_regular_for_reading(const std::string& path, std::string& error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    error = open_failure(path, errno, false);
    return {};
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    error = not_regular(path, st.st_mode);
    return {};
  }
  clear_nonblock(fd.get());
  return fd;
}

bool read_regular_file(const std::string& path, std::size_t limit, std::string& content,
                       std::string& error) {
  const Fd fd = open_regular_for_reading(path, error);
  if (!fd) return false;
  content.clear();
  char chunk[1 << 16];
  for (;;) {
    // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
    const std::size_t room = limit - content.size() + 1;
    const ssize_t n = ::read(fd.get(), chunk, room < sizeof chunk ? room : sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (static_cast<std::size_t>(n) > limit - content.size()) {
      std::fill(content.begin(), content.end(), '\0');  // it may hold a secret
      content.clear();
      error = "cannot read " + path + ": it holds more than " + std::to_string(limit) + " bytes";
      return false;
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

Fd create_regular_for_writing(const std::string& path, mode_t mode, std::string& error) {
  // No O_TRUNC: what is at the name is looked at before anything of it is changed.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               mode));
  if (!fd) {
    error = open_failure(path, errno, true);
    return {};
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    error = not_regular(path, st.st_mode);
    return {};
  }
  // A second name for someone else's file, planted like a link would be.
  if (st.st_nlink > 1) {
    error = "cannot open " + path + ": it has " + std::to_string(st.st_nlink) +
            " hard links; it is not emptied";
    return {};
  }
  if (st.st_size != 0 && ftruncate(fd.get(), 0) != 0) {
    error = "cannot empty " + path + ": " + std::strerror(errno);
    return {};
  }
  clear_nonblock(fd.get());
  return fd;
}

}  // namespace wenvo::files
