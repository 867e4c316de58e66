// SPDX-License-Identifier: MIT
#include "device_runner.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "loop_thread.h"

namespace wenvo::fleet {
namespace {

template <typename T>
bool contains(const std::vector<T>& list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// "kind: text", or the kind alone when the library gave no text.
std::string cause(const Failure& failure) {
  std::string out = failure_kind_name(failure.kind);
  if (failure.text[0] != '\0') out += std::string(": ") + failure.text;
  return out;
}

}  // namespace

// The initializers read config_, not the moved-from parameter, so config_ must stay declared
// before settings_ and metrics_. The feed refers to the consumer and the recorder and is declared
// after both, so it is destroyed before them.
DeviceRunner::DeviceRunner(sd_event* loop, DeviceConfig config,
                           std::shared_ptr<DeviceStatus> status, LogLine log,
                           feed::Publisher* publisher,
                           std::unique_ptr<feed::FrameRecorder> recording, std::uint64_t seed)
    : loop_(loop),
      config_(std::move(config)),
      settings_(consumer_settings(config_)),
      status_(std::move(status)),
      log_(std::move(log)),
      publisher_(publisher),
      recording_(std::move(recording)),
      consumer_(loop),
      metrics_(metrics_for(config_)),
      random_state_(seed) {
  const feed::SettingsError refused = feed::apply_settings(settings_, consumer_);
  // The inventory tried these values on a consumer as it loaded.
  if (!refused.ok()) throw std::invalid_argument(refused.text);
  // The feed has to exist before the data callback is set, because on_data() uses feed_ without a
  // check.
  make_feed(recording_.get());
  consumer_.set_data_callback(
      [this](const unsigned char* data, std::size_t size) { on_data(data, size); });
  consumer_.set_error_callback([this](int code, const char* text) { on_error(code, text); });
  consumer_.set_state_change_callback([this](const StateChange& change) { on_state(change); });
  consumer_.set_log_callback(
      [this](int priority, const char* line) { log_(priority, config_.name + ": " + line); });
  const int r = sd_event_add_time_relative(loop_, &timer_, CLOCK_MONOTONIC, 0, 0, &on_timer, this);
  if (r < 0) throw std::runtime_error(config_.name + ": the loop refused a timer");
  // sd-event creates a timer enabled for one shot. Left on, this one would connect on the next
  // pass of the loop without start() being called.
  sd_event_source_set_enabled(timer_, SD_EVENT_OFF);
}

DeviceRunner::~DeviceRunner() {
  // The timer holds a bare pointer to this runner, so it must be gone before the members are.
  sd_event_source_disable_unref(timer_);
  if (publisher_) publisher_->remove_device(consumer_);
  if (recording_) {
    // Closing here, not in the recorder's own destructor, lets a failed close reach the log under
    // the device's name.
    if (const std::string error = recording_->close(); !error.empty()) {
      log_(kLogError, config_.name + ": " + error);
    }
  }
}

void DeviceRunner::start(std::uint64_t delay_usec) {
  if (delay_usec == 0) {
    connect_now();
    return;
  }
  // The time is set before the timer is enabled, or it could fire on the old one. A one-shot timer
  // turns itself off after firing, so each wait arms it anew.
  sd_event_source_set_time_relative(timer_, delay_usec);
  sd_event_source_set_enabled(timer_, SD_EVENT_ONESHOT);
}

void DeviceRunner::connect_now() {
  set_health(Health::kWaiting);
  try {
    // A runtime_error is handled like a failed attempt. It must not escape, since on_timer() is
    // called from the C event loop.
    consumer_.connect();
  } catch (const std::runtime_error& e) {
    ++errors_;
    log_(kLogError, config_.name + ": cannot connect: " + e.what());
    schedule_retry(e.what());
  }
}

void DeviceRunner::make_feed(feed::FrameRecorder* recording) {
  // Takes the consumer off the publisher before another feed is built for it. On the constructor's
  // call feed_ is still empty and nothing is removed.
  if (feed_ && publisher_) publisher_->remove_device(consumer_);
  feed_.emplace(consumer_, feed::DeviceIdentity{config_.serial, config_.host, config_.number},
                publisher_, feed::Publisher::Hold{}, recording);
}

void DeviceRunner::on_data(const unsigned char* data, std::size_t size) {
  // Relaxed order is enough: the count stands alone and no other data is read on the strength of
  // it.
  status_->frames.fetch_add(1, std::memory_order_relaxed);
  const std::string error = feed_->take(data, size);
  if (error.empty()) return;
  // The stream goes on without its recording; this frame is published all the same.
  log_(kLogError, config_.name + ": recording stopped: " + error);
  // Only the feed lets go of the recorder; recording_ still owns it, and the destructor closes it.
  make_feed(nullptr);
  feed_->take(data, size);
}

void DeviceRunner::on_error(int code, const char*) {
  // The failure record carries the same text, and the kind with it.
  ++errors_;
  const Failure& failure = consumer_.stats().last_failure;
  // Either list is enough to make a failure final. That path arms no timer, so the runner makes no
  // further attempt of its own.
  const bool final = (is_http_status(code) && contains(settings_.final_statuses, code)) ||
                     contains(settings_.final_kinds, failure.kind);
  const std::string what = cause(failure) + " (code " + std::to_string(code) + ")";
  if (final) {
    set_health(Health::kFailed);
    log_(kLogError, config_.name + ": failed for good: " + what +
                        "; the fleet waits for a reload (SIGHUP) to try it again");
    return;
  }
  schedule_retry(what.c_str());
}

void DeviceRunner::schedule_retry(const char* why) {
  set_health(Health::kWaiting);
  // Counted before the wait is worked out, so the first retry passes n = 1. on_state() sets it
  // back to 0 once the device streams.
  ++retries_;
  const double wait =
      retry_wait(config_.retry_delay(), config_.retry_max_delay(), retries_, next_random());
  char line[160];
  std::snprintf(line, sizeof line,
                ": down: the fleet connects again in %.1f s (its attempt %u): ", wait, retries_);
  // The reason is appended outside the fixed buffer, so a long one is not cut off.
  log_(kLogWarning, config_.name + line + why);
  sd_event_source_set_time_relative(timer_, static_cast<std::uint64_t>(wait * 1e6));
  sd_event_source_set_enabled(timer_, SD_EVENT_ONESHOT);
}

feed::DeviceMetrics DeviceRunner::metrics_for(const DeviceConfig& config) {
  return feed::DeviceMetrics(config.name, config.serial, config.host, config.port);
}

double DeviceRunner::retry_wait(double delay, double max_delay, unsigned n, double u) {
  // With a delay of 5 s and a cap of 60 s, n = 1 gives 5, n = 4 gives 40 and n = 5 gives 80,
  // capped to 60; u = 0.5 then leaves 45. Limiting n to 64 keeps the power finite however long a
  // device is down.
  const double grown = delay * std::pow(2.0, std::min(n, 64U) - 1.0);
  // The cap comes before the random cut, so waits at the cap still differ between devices, from
  // half of it up to all of it.
  return std::min(grown, max_delay) * (1.0 - 0.5 * u);
}

void DeviceRunner::on_state(const StateChange& change) {
  metrics_.count(change);
  // Changes arrive on a later pass than the error callback: the health follows the state
  // now, and a failure's health stays as the error callback set it.
  const ConnectionState now = consumer_.stats().state;
  if (now == ConnectionState::kStreaming) {
    set_health(Health::kStreaming);
  } else if (now != ConnectionState::kFailed) {
    set_health(Health::kWaiting);
  }
  // Log line and retry count follow the reported change, not the current state: a stream that has
  // already ended again still resets the count.
  if (change.state == ConnectionState::kStreaming) {
    retries_ = 0;
    log_(kLogInfo, config_.name + ": streaming");
  } else if (change.failure.kind != FailureKind::kNone &&
             change.state != ConnectionState::kFailed) {
    // The failed state's line is the error callback's, which says what follows.
    log_(kLogInfo,
         config_.name + ": " + connection_state_name(change.state) + ": " + cause(change.failure));
  }
}

int DeviceRunner::on_timer(sd_event_source*, uint64_t, void* userdata) {
  static_cast<DeviceRunner*>(userdata)->connect_now();
  return 0;
}

double DeviceRunner::next_random() {
  // A SplitMix64 step: the state moves on by a constant, and a copy of it is mixed. Unsigned
  // overflow wraps by design, and equal seeds give equal sequences.
  std::uint64_t z = (random_state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // The top 53 bits, as many as a double holds exactly, scaled by 2^-53: the result can be 0 but
  // never 1.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

}  // namespace wenvo::fleet
