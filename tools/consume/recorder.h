// SPDX-License-Identifier: MIT
// wenvo-consume --metrics-file: the library's counters in a metrics file rewritten on a timer,
// labelled with the device's serial and address so that the files of several units can share
// a textfile collector's directory; --record's recorder is the device feed's.
#pragma once

#include <systemd/sd-event.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "device_metrics.h"
#include "frame_recorder.h"
#include "metrics.h"
#include "terminal.h"
#include "wenvo/consumer.h"

namespace wenvo::consume {

using feed::FrameRecorder;

// Rewrites the metrics file every interval from the consumer's stats, and once more at the
// end. Write failures after the first are warned about once until a write succeeds again.
class MetricsExporter {
 public:
  // `device`: the identity labels of every sample, and the failures counted for them.
  MetricsExporter(sd_event* event, const Consumer& consumer, feed::DeviceMetrics device,
                  std::string path, double interval, StatusLine* around)
      : event_(event),
        consumer_(consumer),
        device_(std::move(device)),
        path_(std::move(path)),
        interval_usec_(static_cast<std::uint64_t>(interval * 1e6)),
        around_(around) {}
  ~MetricsExporter();
  MetricsExporter(const MetricsExporter&) = delete;
  MetricsExporter& operator=(const MetricsExporter&) = delete;

  // The publishing counters to write beside the consumer's (with --publish).
  void set_publishing(std::function<metrics::PublishCounts()> counts) {
    publishing_ = std::move(counts);
  }
  // Counts the failure that caused `change`, for wenvo_failures_total.
  void count(const StateChange& change) { device_.count(change); }

  // Writes the file once and arms the timer. Returns an error text (the file cannot be
  // written, or the loop refused the timer).
  std::string start();
  // The last write, after the loop has returned.
  void finish();

 private:
  std::string write();
  static int on_timer(sd_event_source* source, std::uint64_t usec, void* userdata);

  sd_event* const event_;
  const Consumer& consumer_;
  feed::DeviceMetrics device_;
  const std::string path_;
  const std::uint64_t interval_usec_;
  StatusLine* const around_;
  sd_event_source* timer_ = nullptr;
  bool failing_ = false;
  std::function<metrics::PublishCounts()> publishing_;
  const metrics::BuildInfo build_{"wenvo-consume", WENVO_VERSION};
};

}  // namespace wenvo::consume
