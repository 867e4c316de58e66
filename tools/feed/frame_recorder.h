// SPDX-License-Identifier: MIT
// --record: every frame's payload and receive times in a recording file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "recording.h"

namespace wenvo::feed {

class FrameRecorder {
 public:
  // Creates (or truncates) `path` and writes the recording's header. Returns an error text.
  std::string open(const std::string& path) { return writer_.open(path); }

  // Records a payload received now. `transfers_started` is the library's count: the first
  // frame after it grows is marked as the start of a transfer. Returns an error text.
  std::string record(const unsigned char* data, std::size_t size, std::uint64_t transfers_started);

  std::string close() { return writer_.close(); }

 private:
  recording::Writer writer_;
  std::uint64_t transfers_seen_ = 0;
};

}  // namespace wenvo::feed
