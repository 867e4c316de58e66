// SPDX-License-Identifier: MIT
#include "publishing.h"

namespace wenvo::consume {

Publishing::Publishing(const PublishOptions& options, const std::string& serial,
                       const std::string& host, sd_event* event, const Say& say)
    : publisher_(
          options, feed::nats_config(options, "wenvo-consume " + (serial.empty() ? host : serial)),
          event, library_,
          [say](int priority, const std::string& line) { say(log_priority(priority), line); },
          [say](int priority, const std::string& line) { say(log_priority(priority), line); }) {}

void Publishing::add_json(JsonObject& object) const {
  const sink::SinkStats stats = publisher_.stats();
  object.add("published", stats.published)
      .add("acknowledged", stats.acknowledged)
      .add("duplicates", stats.duplicates)
      .add("retried", stats.retried)
      .add("waiting", stats.waiting)
      .add("pauses", stats.pauses)
      .add("dropped", stats.dropped);
}

}  // namespace wenvo::consume
