// SPDX-License-Identifier: MIT
// Opening the files a program is handed by name (credentials, config files, recordings,
// outputs) so that what sits at the name cannot hang it, flood it or turn its writes
// elsewhere: no open() that waits (a FIFO without a peer), no read without a bound, no
// write through a link planted where the file was expected, and nothing but regular files.
// Shared by every program under tools/.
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

// Bounds for read_regular_file(): a password or credentials file, and a config or
// scenario file. Both are far above what such files hold.
inline constexpr std::size_t kCredentialLimit = 16 * 1024;
inline constexpr std::size_t kConfigLimit = 1024 * 1024;

// Opens `path` for reading when it is a regular file (links are followed: a secret is
// often a link into a mounted volume). The open never waits, so a FIFO is refused rather
// than waited on. On failure returns no descriptor and sets `error`, naming the path:
// "cannot open PATH: it is a FIFO, not a regular file".
Fd open_regular_for_reading(const std::string& path, std::string& error);

// Reads the whole of `path`, a regular file, into `content`. A file longer than `limit`
// bytes is refused ("cannot read PATH: it holds more than LIMIT bytes"), without reading
// more than `limit` + 1 bytes of it. Returns false with `error` set.
bool read_regular_file(const std::string& path, std::size_t limit, std::string& content,
                       std::string& error);

// Opens `path` for writing from its start: creates it with `mode` (less the umask), or
// empties it when it is already a regular file with a single link. A symbolic link at
// `path` is not followed, the open never waits on a FIFO, and anything but a regular file
// is refused untouched, so a name planted in a shared directory cannot redirect the
// writes. On failure returns no descriptor and sets `error`, naming the path.
Fd create_regular_for_writing(const std::string& path, mode_t mode, std::string& error);

}  // namespace wenvo::files
