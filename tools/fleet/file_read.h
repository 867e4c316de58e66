// SPDX-License-Identifier: MIT
// Reading a small file that another user may have planted or swapped: never a FIFO or a
// device (no blocking open, no endless read), never more than a bound.
#pragma once

#include <cstddef>
#include <string>

namespace wenvo::fleet {

enum class Links { kFollow, kRefuse };

// Reads all of `path` into `text`. The file is opened with O_NONBLOCK (a FIFO with no writer
// returns at once), must be a regular file, and may hold at most `max_size` bytes; with
// Links::kRefuse a symbolic link as its last component is refused. Returns an error naming
// the file and the reason; empty on success.
std::string read_bounded_file(const std::string& path, std::size_t max_size, std::string& text,
                              Links links = Links::kFollow);

}  // namespace wenvo::fleet
