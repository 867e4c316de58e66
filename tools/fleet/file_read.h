// SPDX-License-Identifier: MIT
// Reading the inventory and the credentials it names with the tools' safe file helpers,
// with the choice to refuse a link at the name.
#pragma once

#include <cstddef>
#include <string>

namespace wenvo::fleet {

enum class Links { kFollow, kRefuse };

// Reads all of `path` into `text`: a regular file (the open never waits on a FIFO) of at most
// `max_size` bytes; with Links::kRefuse a symbolic link as its last component is refused.
// Returns an error naming the file and the reason ("cannot open PATH: ..."); empty on
// success.
std::string read_bounded_file(const std::string& path, std::size_t max_size, std::string& text,
                              Links links = Links::kFollow);

}  // namespace wenvo::fleet
