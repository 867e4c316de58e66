// SPDX-License-Identifier: MIT
// Where one device's frames go once the library delivered them: into its recording and out
// to the broker through its loop's publisher, which holds the device back while the broker
// lags. wenvo-consume wires its one device through a feed, wenvo-fleet each of its devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame_recorder.h"
#include "publisher.h"
#include "wenvo/consumer.h"

namespace wenvo::feed {

// The device as the broker's messages name it.
struct DeviceIdentity {
  std::string serial;        // may be empty
  std::string host;          // the address as configured
  std::uint64_t number = 0;  // the device's number in the process's list (0 for one device)
};

class DeviceFeed {
 public:
  // `publisher` (null: no publishing) pauses `consumer` through `hold` (empty: its pause()
  // and resume()); `recorder` (null: no recording) is open. All three outlive the feed.
  DeviceFeed(wenvo::Consumer& consumer, DeviceIdentity identity, Publisher* publisher,
             Publisher::Hold hold = {}, FrameRecorder* recorder = nullptr);

  // Records and publishes one frame, received now. Returns an error text when it cannot be
  // recorded; the frame is not published then.
  std::string take(const unsigned char* data, std::size_t size);

  Publisher* publisher() const { return publisher_; }

 private:
  const wenvo::Consumer& consumer_;
  const DeviceIdentity identity_;
  Publisher* const publisher_;
  FrameRecorder* const recorder_;
  std::uint64_t sequence_ = 0;  // frames published, the last one's number
};

}  // namespace wenvo::feed
