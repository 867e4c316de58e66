// SPDX-License-Identifier: MIT
#include "frame_writer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "loop.h"

namespace wenvo::consume {
namespace {

// Turns one frame at a time into bytes for the output, in the form chosen at construction. Hex
// mode formats a line in a stack buffer, raw mode makes two writes, and JSON mode builds an object
// and sends it through json(). No frame is kept between calls.
constexpr std::size_t kHexBytes = 16;  // payload bytes shown per hex line

}  // namespace

void FrameWriter::frame(std::uint64_t index, const unsigned char* data, std::size_t size) {
  if (mode_ == OutputMode::kHex) {
    hex_line(index, data, size);
  } else if (mode_ == OutputMode::kRaw) {
    raw(data, size);
  } else if (mode_ == OutputMode::kJson) {
    JsonObject frame;
    frame.add("type", "frame")
        .add("time", utc_time(realtime_usec()))
        .add("index", index)
        .add("size", static_cast<std::uint64_t>(size))
        .add("payload", base64(data, size));
    json(frame);
  }
}

void FrameWriter::hex_line(std::uint64_t index, const unsigned char* data, std::size_t size) {
  // The fixed text and two 20-digit numbers take 53 characters, 16 bytes take 48, and the ending
  // at most 5, so 106 and the terminator fit in 112.
  char line[64 + 3 * kHexBytes];
  int used = std::snprintf(line, sizeof line, "frame %" PRIu64 " size %zu:", index, size);
  for (std::size_t i = 0; i < size && i < kHexBytes; ++i) {
    used += std::snprintf(line + used, sizeof line - used, " %02x", data[i]);
  }
  used += std::snprintf(line + used, sizeof line - used, "%s\n", size > kHexBytes ? " ..." : "");
  output_.write(line, std::min(static_cast<std::size_t>(used), sizeof line - 1));
}

// The length as four little-endian bytes, then the payload.
void FrameWriter::raw(const unsigned char* data, std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  // Shifting fixes the byte order whatever the host's: size 300 gives 2c 01 00 00.
  const unsigned char header[4] = {
      static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  output_.write(header, sizeof header);
  output_.write(data, size);
}

}  // namespace wenvo::consume
