// SPDX-License-Identifier: MIT
// One device of the fleet on its loop thread: its consumer, its log lines named after it,
// its recording, and the fleet's own slow schedule once the library has used up its
// attempts. A device whose failure is final waits for a reload; no other is ever given up.
#pragma once

#include <systemd/sd-event.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device_feed.h"
#include "device_metrics.h"
#include "frame_recorder.h"
#include "inventory.h"
#include "metrics.h"
#include "publisher.h"
#include "wenvo/consumer.h"

namespace wenvo::fleet {

// Where a device stands, as the main thread counts it for the service's status line and the
// exit status.
enum class Health { kWaiting, kStreaming, kFailed };

// Written on the device's loop thread, read anywhere without a lock.
struct DeviceStatus {
  std::atomic<Health> health{Health::kWaiting};
  std::atomic<std::uint64_t> frames{0};  // delivered since the device started
};

// One log line: a syslog priority and the text, already naming the device.
using LogLine = std::function<void(int priority, const std::string& line)>;

class DeviceRunner {
 public:
  // Made on the loop thread; its frames go through a device feed into `recording` (null:
  // none; opened already) and `publisher` (null: none), which outlives the runner.
  DeviceRunner(sd_event* loop, DeviceConfig config, std::shared_ptr<DeviceStatus> status,
               LogLine log, feed::Publisher* publisher,
               std::unique_ptr<feed::FrameRecorder> recording, std::uint64_t seed);
  ~DeviceRunner();
  DeviceRunner(const DeviceRunner&) = delete;
  DeviceRunner& operator=(const DeviceRunner&) = delete;

  // Connects after `delay_usec` (0: at once).
  void start(std::uint64_t delay_usec);

  const DeviceConfig& config() const { return config_; }
  Consumer& consumer() { return consumer_; }
  ConsumerStats stats() const { return consumer_.stats(); }
  std::uint64_t errors() const { return errors_; }
  // The device's labels and failed attempts by kind, for the metrics file.
  const feed::DeviceMetrics& metrics() const { return metrics_; }
  // The same for a device without a runner (it is not on a loop yet).
  static feed::DeviceMetrics metrics_for(const DeviceConfig& config);
  // The wait before the fleet's next own attempt, for attempt `n` (1, 2, ...) and a uniform
  // draw `u` from [0, 1): the first delay doubled per earlier attempt, capped, less up to half.
  static double retry_wait(double delay, double max_delay, unsigned n, double u);

 private:
  void on_data(const unsigned char* data, std::size_t size);
  void on_error(int code, const char* text);
  void on_state(const StateChange& change);
  void schedule_retry(const char* why);
  void connect_now();
  void make_feed(feed::FrameRecorder* recording);
  void set_health(Health health) { status_->health.store(health, std::memory_order_relaxed); }
  static int on_timer(sd_event_source* source, uint64_t usec, void* userdata);
  double next_random();

  sd_event* const loop_;
  const DeviceConfig config_;
  const feed::ConsumerSettings settings_;  // as applied to the consumer
  const std::shared_ptr<DeviceStatus> status_;
  const LogLine log_;
  feed::Publisher* const publisher_;
  std::unique_ptr<feed::FrameRecorder> recording_;
  Consumer consumer_;
  std::optional<feed::DeviceFeed> feed_;  // made once the consumer is
  sd_event_source* timer_ = nullptr;      // the start delay, then the fleet's retries
  unsigned retries_ = 0;                  // the fleet's own attempts since the device streamed
  std::uint64_t errors_ = 0;
  feed::DeviceMetrics metrics_;
  std::uint64_t random_state_;
};

}  // namespace wenvo::fleet
