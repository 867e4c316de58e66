// SPDX-License-Identifier: MIT
#include "publishing.h"

namespace wenvo::consume {

// Builds the publisher on the caller's loop and names its client after the serial, or the host
// without one. Both log callbacks hold their own copy of `say`, so the caller's may go.
Publishing::Publishing(const PublishOptions& options, const std::string& serial,
                       const std::string& host, sd_event* event, const Say& say)
    : publisher_(
          options, feed::nats_config(options, "wenvo-consume " + (serial.empty() ? host : serial)),
          event, library_,
          [say](int priority, const std::string& line) { say(log_priority(priority), line); },
          [say](int priority, const std::string& line) { say(log_priority(priority), line); }) {}

}  // namespace wenvo::consume
