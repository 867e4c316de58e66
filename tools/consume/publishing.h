// SPDX-License-Identifier: MIT
// wenvo-consume --publish: the device's publisher on the CLI's loop, its lines said like the
// program's own.
#pragma once

#include <systemd/sd-event.h>

#include <cstdint>
#include <functional>
#include <string>

#include "nats_sink.h"
#include "publish_options.h"
#include "publisher.h"
#include "terminal.h"

namespace wenvo::consume {

using feed::check_publish_options;
using feed::PublishOptions;

class Publishing {
 public:
  using Say = std::function<void(Priority, const std::string&)>;

  // Throws std::runtime_error when the broker's settings are refused.
  Publishing(const PublishOptions& options, const std::string& serial, const std::string& host,
             sd_event* event, const Say& say);

  feed::Publisher& publisher() { return publisher_; }
  void on_failure(std::function<void()> callback) { publisher_.on_failure(std::move(callback)); }
  // The run is over: the device is neither paused nor resumed any more.
  void stop() { publisher_.stop(); }
  // After the loop: waits for the outstanding acknowledgements. Returns the frames the
  // broker never acknowledged.
  std::uint64_t finish() { return publisher_.finish(); }

  sink::SinkStats stats() const { return publisher_.stats(); }

 private:
  // The client library outlives the sink.
  sink::NatsLibrary library_;
  feed::Publisher publisher_;
};

}  // namespace wenvo::consume
