// SPDX-License-Identifier: MIT
#include "device_feed.h"

#include <utility>

#include "clock.h"

namespace wenvo::feed {

// Passes each frame to an optional recorder, then to an optional publisher. The constructor
// registers the consumer with the publisher, which can then hold it back. take() returns on a
// recording error before the sequence grows, so such a frame uses no number.
DeviceFeed::DeviceFeed(wenvo::Consumer& consumer, DeviceIdentity identity, Publisher* publisher,
                       Publisher::Hold hold, FrameRecorder* recorder)
    : consumer_(consumer),
      identity_(std::move(identity)),
      publisher_(publisher),
      recorder_(recorder) {
  if (publisher_) publisher_->add_device(consumer, std::move(hold));
}

std::string DeviceFeed::take(const unsigned char* data, std::size_t size) {
  if (recorder_) {
    std::string error = recorder_->record(data, size, consumer_.stats().transfers_started);
    if (!error.empty()) return error;
  }
  if (publisher_) {
    sink::FrameMeta meta;
    meta.serial = identity_.serial;
    meta.host = identity_.host;
    meta.device = identity_.number;
    // Incremented before use: the first frame handed on carries 1.
    meta.sequence = ++sequence_;
    meta.received_realtime_ns = tools::realtime_ns();
    publisher_->publish(data, size, meta);
  }
  return {};
}

}  // namespace wenvo::feed
