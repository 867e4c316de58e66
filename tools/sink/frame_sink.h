// SPDX-License-Identifier: MIT
// Where the command-line consumer and wenvo-fleet hand each frame when they pass the
// stream on to a message broker. A sink belongs to one sd-event loop and is used only on that
// loop's thread; whatever threads a broker's client runs, its results come back to that loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace wenvo::sink {

// What a sink knows of a frame besides its payload.
struct FrameMeta {
  std::string_view serial;     // the device's serial; may be empty
  std::string_view host;       // the device's address as configured
  std::uint64_t device = 0;    // the device's number in this process's list (0 for one device)
  std::uint64_t sequence = 0;  // the frame's number within this run for this device, from 1
  std::uint64_t received_realtime_ns = 0;  // CLOCK_REALTIME when the frame was handed over
};

struct SinkStats {
  std::uint64_t published = 0;       // frames taken for publishing
  std::uint64_t acknowledged = 0;    // frames the broker confirmed it stored
  std::uint64_t duplicates = 0;      // of those, retries the broker already had
  std::uint64_t retried = 0;         // publish attempts after a failed or unanswered one
  std::uint64_t waiting = 0;         // frames taken and not acknowledged yet
  std::uint64_t pauses = 0;          // times the sink asked for the device streams to pause
  std::uint64_t dropped = 0;         // frames refused while full (when asked to drop), frames
                                     // the full disk buffer gave up, and frames too large for
                                     // the broker
  std::uint64_t oversized = 0;       // of those, frames too large for the broker
  std::uint64_t buffered = 0;        // frames in the disk buffer now, earlier runs' included
  std::uint64_t buffered_bytes = 0;  // their bytes on disk
  bool connected = false;            // the broker connection is up
  bool failed = false;               // publishing gave up (see set_failure_callback)
};

class FrameSink {
 public:
  // Called with true when the sink holds its bound of unacknowledged frames (stop reading
  // the devices), and with false once acknowledgements have caught up (read on).
  using BackpressureCallback = std::function<void(bool full)>;

  virtual ~FrameSink() = default;

  // Copies the payload and publishes it. A sink that holds its bound still takes the frame
  // (frames that were already read must not be lost), unless it was configured to drop:
  // then it counts the frame as dropped and returns false.
  virtual bool publish(const unsigned char* data, std::size_t size, const FrameMeta& meta) = 0;

  // Whether the bound of unacknowledged frames is reached.
  virtual bool full() const = 0;

  virtual void set_backpressure_callback(BackpressureCallback callback) = 0;

  // Called once, on the loop, when publishing cannot go on (the stream differs from the one
  // asked for and may not be changed); `why` says so. Nothing is published after that.
  using FailureCallback = std::function<void(const std::string& why)>;
  virtual void set_failure_callback(FailureCallback callback) = 0;

  virtual SinkStats stats() const = 0;

  // Waits outside the loop, up to `timeout`, until every frame taken is acknowledged, retrying
  // what fails meanwhile. Returns the number of frames still unacknowledged.
  virtual std::uint64_t finish(std::chrono::milliseconds timeout) = 0;
};

}  // namespace wenvo::sink
