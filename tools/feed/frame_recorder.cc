// SPDX-License-Identifier: MIT
#include "frame_recorder.h"

#include <string_view>

#include "clock.h"

namespace wenvo::feed {

// Writes a frame with both clocks' times, flagging it when the transfer count differs from the
// last one seen. That starts at 0: counts 1, 1, 2 flag the first and third frames.
std::string FrameRecorder::record(const unsigned char* data, std::size_t size,
                                  std::uint64_t transfers_started) {
  std::uint32_t flags = 0;
  if (transfers_started != transfers_seen_) {
    transfers_seen_ = transfers_started;
    flags |= recording::kFlagTransferStart;
  }
  const std::uint64_t realtime = tools::realtime_ns();
  const std::uint64_t monotonic = tools::monotonic_ns();
  return writer_.write(flags, realtime, monotonic,
                       std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace wenvo::feed
