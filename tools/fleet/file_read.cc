// SPDX-License-Identifier: MIT
#include "file_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "safe_file.h"

namespace wenvo::fleet {
namespace {

// Like files::open_regular_for_reading(), but a link at the name is refused: a credential
// is named by the inventory, and a link planted there must not lend it another file.
files::Fd open_unlinked(const std::string& path, std::string& why) {
  files::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    why = errno == ELOOP ? "it is a symbolic link; name the file itself" : std::strerror(errno);
    return fd;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
    return files::Fd();
  }
  return fd;
}

}  // namespace

std::string read_bounded_file(const std::string& path, std::size_t max_size, std::string& text,
                              Links links) {
  std::string why;
  const files::Fd fd = links == Links::kRefuse ? open_unlinked(path, why)
                                               : files::open_regular_for_reading(path, why);
  if (!fd) return "cannot open " + path + ": " + why;
  if (!files::read_bounded(fd.get(), max_size, text, why))
    return "cannot read " + path + ": " + why;
  return {};
}

}  // namespace wenvo::fleet
