// SPDX-License-Identifier: MIT
#include "publisher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

namespace wenvo::feed {
namespace {

std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace

Publisher::Publisher(const PublishOptions& options, const sink::NatsConfig& config, sd_event* event,
                     sink::NatsLibrary& library, Say say, Say narrate)
    : pause_limit_seconds_(options.pause_limit),
      drain_timeout_seconds_(options.drain_timeout),
      event_(event),
      narrate_(std::move(narrate)),
      sink_(sink::make_nats_sink(event, config, std::move(say), library)) {
  sink_->set_backpressure_callback([this](bool full) { on_backpressure(full); });
  sink_->set_failure_callback([this](const std::string&) {
    if (on_failure_) on_failure_();
  });
}

Publisher::~Publisher() {
  sd_event_source_disable_unref(pause_limit_);
  sink_.reset();
}

void Publisher::add_device(wenvo::Consumer& consumer, Hold hold) {
  if (!hold) {
    hold = [&consumer](bool pause) {
      if (pause) {
        consumer.pause();
      } else {
        consumer.resume();
      }
    };
  }
  devices_.push_back({&consumer, std::move(hold)});
}

void Publisher::remove_device(const wenvo::Consumer& consumer) {
  devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                [&consumer](const Device& d) { return d.consumer == &consumer; }),
                 devices_.end());
}

void Publisher::stop() {
  stopped_ = true;
  sd_event_source_set_enabled(pause_limit_, SD_EVENT_OFF);
}

std::uint64_t Publisher::finish() {
  // The last frames are usually acknowledged within a round trip: say something only when
  // the broker takes longer.
  const auto timeout = to_ms(drain_timeout_seconds_);
  const auto quiet = std::min(timeout, std::chrono::milliseconds(500));
  std::uint64_t left = sink_->finish(quiet);
  // A sink that gave up publishes nothing more: there is nothing to wait for.
  if (sink_->stats().failed) return left + sink_->stats().oversized;
  if (left > 0 && timeout > quiet) {
    tell(kLogInfo, "waiting for the broker to acknowledge " + std::to_string(left) + " frame" +
                       (left == 1 ? "" : "s"));
    left = sink_->finish(timeout - quiet);
  }
  if (left > 0) {
    tell(kLogError, std::to_string(left) + " frame" + (left == 1 ? " was" : "s were") +
                        " not acknowledged by the broker");
  }
  // Frames too large for the broker were taken and never stored either.
  return left + sink_->stats().oversized;
}

void Publisher::hold_all(bool pause) {
  for (const Device& device : devices_) device.hold(pause);
}

// The sink asks from inside a data callback or on its own wake-up; pause() and resume() are
// allowed from both.
void Publisher::on_backpressure(bool full) {
  if (stopped_ || full == paused_) return;
  paused_ = full;
  if (full) {
    tell(kLogInfo, "publishing: " + std::to_string(sink_->stats().waiting) +
                       " frames unacknowledged, pausing the device");
    hold_all(true);
    if (pause_limit_seconds_ > 0) {
      const auto usec = static_cast<std::uint64_t>(std::llround(pause_limit_seconds_ * 1e6));
      if (pause_limit_ == nullptr) {
        sd_event_add_time_relative(event_, &pause_limit_, CLOCK_MONOTONIC, usec, 1000,
                                   &on_pause_limit, this);
      } else {
        sd_event_source_set_time_relative(pause_limit_, usec);
        sd_event_source_set_enabled(pause_limit_, SD_EVENT_ONESHOT);
      }
    }
    return;
  }
  tell(kLogInfo, "publishing caught up, resuming the device");
  if (pause_limit_ != nullptr) sd_event_source_set_enabled(pause_limit_, SD_EVENT_OFF);
  if (closed_) {
    // The pause lasts across the new transfers until the hold is released.
    closed_ = false;
    for (const Device& device : devices_) device.consumer->connect();
  }
  hold_all(false);
}

int Publisher::on_pause_limit(sd_event_source*, uint64_t, void* userdata) {
  auto* const self = static_cast<Publisher*>(userdata);
  if (self->stopped_ || !self->paused_ || self->closed_) return 0;
  self->closed_ = true;
  char line[128];
  std::snprintf(line, sizeof line,
                "the broker kept the device paused for %g s: closing the stream until it "
                "catches up",
                self->pause_limit_seconds_);
  self->tell(kLogWarning, line);
  for (const Device& device : self->devices_) device.consumer->disconnect();
  return 0;
}

}  // namespace wenvo::feed
