// SPDX-License-Identifier: MIT
// Opening the files a program is handed by name (credentials, config files, recordings,
// outputs) so that what sits at the name cannot hang it, flood it or turn its writes
// elsewhere: no open() that waits (a FIFO without a peer), no read without a bound, no
// write through a link planted where the file was expected, and nothing but regular files.
// Shared by every program under tools/.
//
// The functions that take `why` set it to the reason alone ("it is a FIFO, not a regular
// file", "No such file or directory"), for the caller's own message around it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace wenvo::files {

// An open descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; returns close()'s errno, 0 when it succeeded or nothing was open.
  int close();

 private:
  int fd_ = -1;
};

// Bounds for reading whole files: a password or credentials file, and a config or
// scenario file. Both are far above what such files hold.
inline constexpr std::size_t kCredentialLimit = 16 * 1024;
inline constexpr std::size_t kConfigLimit = 1024 * 1024;

// Opens `path` for reading when it is a regular file. Links are followed: a secret is often
// a link into a mounted volume, and reading through one writes nothing. The open never
// waits, so a FIFO is refused rather than waited on. On failure returns no descriptor.
Fd open_regular_for_reading(const std::string& path, std::string& why);

// Reads what is left of `fd` into `content`. More than `limit` bytes is refused ("it holds
// more than LIMIT bytes") after reading at most `limit` + 1 of them. On failure returns
// false with `content` wiped (it may hold a secret).
bool read_bounded(int fd, std::size_t limit, std::string& content, std::string& why);

// Opens `path` for writing from its start: creates it with `mode` (less the umask), or
// empties it when it is already a regular file with a single link. A symbolic link at
// `path` is not followed, the open never waits on a FIFO, and anything but a regular file
// is refused untouched, so a name planted in a shared directory cannot redirect the
// writes. On failure returns no descriptor.
Fd create_regular_for_writing(const std::string& path, mode_t mode, std::string& why);

// The whole of `path`, a regular file of at most `limit` bytes, into `content`. On failure
// returns false with `error` naming the path: "cannot open PATH: it is a FIFO, not a
// regular file", "cannot read PATH: it holds more than 16384 bytes".
bool read_regular_file(const std::string& path, std::size_t limit, std::string& content,
                       std::string& error);

}  // namespace wenvo::files
