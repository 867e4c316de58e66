// SPDX-License-Identifier: MIT
// One sink on one sd-event loop and the devices it holds back: while the broker has not
// acknowledged its bound of frames, every device that publishes through it is paused, and
// after --publish-pause-limit its stream is closed until the broker catches up.
#pragma once

#include <systemd/sd-event.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame_sink.h"
#include "nats_sink.h"
#include "publish_options.h"
#include "wenvo/consumer.h"

namespace wenvo::feed {

// A line with its priority (wenvo::kLogError, kLogWarning or kLogInfo).
using Say = sink::LogFunction;

class Publisher {
 public:
  // Pauses one device's stream (true) or lets it read on (false).
  using Hold = std::function<void(bool pause)>;

  // `say` gets the sink's lines; `narrate`, when set, this publisher's own about pausing,
  // closing and draining, worded for one device. Throws std::runtime_error when the broker's
  // settings are refused. `library` outlives the publisher.
  Publisher(const PublishOptions& options, const sink::NatsConfig& config, sd_event* event,
            sink::NatsLibrary& library, Say say, Say narrate = {});
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // A device that publishes here, held back through `hold` (empty: consumer.pause() and
  // resume()); both outlive the publisher's use of them (see stop()).
  void add_device(wenvo::Consumer& consumer, Hold hold = {});
  // The device publishes here no more: a fleet's device that a reload stopped.
  void remove_device(const wenvo::Consumer& consumer);

  bool publish(const unsigned char* data, std::size_t size, const sink::FrameMeta& meta) {
    return sink_->publish(data, size, meta);
  }
  // Called once, on the loop, when publishing cannot go on (the stream is refused); the run
  // should end with status 2.
  void on_failure(std::function<void()> callback) { on_failure_ = std::move(callback); }

  // The run is over: the devices are neither paused nor resumed any more.
  void stop();
  // After the loop: waits up to --publish-drain-timeout for the outstanding
  // acknowledgements. Returns the frames the broker never acknowledged, those too large for
  // it included.
  std::uint64_t finish();

  sink::SinkStats stats() const { return sink_->stats(); }

 private:
  struct Device {
    wenvo::Consumer* consumer;
    Hold hold;
  };

  void on_backpressure(bool full);
  void hold_all(bool pause);
  void tell(int priority, const std::string& line) const {
    if (narrate_) narrate_(priority, line);
  }
  static int on_pause_limit(sd_event_source* source, uint64_t usec, void* userdata);

  const double pause_limit_seconds_;
  const double drain_timeout_seconds_;
  sd_event* const event_;
  const Say narrate_;
  std::function<void()> on_failure_;
  std::unique_ptr<sink::FrameSink> sink_;
  std::vector<Device> devices_;
  sd_event_source* pause_limit_ = nullptr;
  bool paused_ = false;
  bool closed_ = false;  // the streams were closed after --publish-pause-limit
  bool stopped_ = false;
};

}  // namespace wenvo::feed
