// SPDX-License-Identifier: MIT
#include "recorder.h"

#include <algorithm>

#include "metrics.h"

namespace wenvo::consume {
namespace {

// Writes the consumer's counters to the metrics file: once in start(), then from a timer on the
// loop, and a last time in finish(). Each write goes through write(), which samples the counters,
// formats them and replaces the file, returning an error text or an empty string. failing_ carries
// the last timer write's outcome to the next.
void say_around(StatusLine* around, Priority priority, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void say_around(StatusLine* around, Priority priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsay(around, priority, format, args);
  va_end(args);
}

}  // namespace

MetricsExporter::~MetricsExporter() { sd_event_source_disable_unref(timer_); }

std::string MetricsExporter::write() {
  metrics::Sample sample = device_.sample(consumer_.stats());
  if (publishing_) sample.publishing = publishing_();
  const std::string text = metrics::format({sample}, metrics::now(&build_));
  return metrics::write_atomically(path_, text);
}

std::string MetricsExporter::start() {
  // The first write comes before the timer, so a path that cannot be written ends the start with
  // nothing armed.
  if (std::string error = write(); !error.empty()) return error;
  std::uint64_t now = 0;
  if (sd_event_now(event_, CLOCK_MONOTONIC, &now) < 0 ||
      sd_event_add_time(event_, &timer_, CLOCK_MONOTONIC, now + interval_usec_, 1000, &on_timer,
                        this) < 0) {
    return "the loop refused the metrics timer";
  }
  return {};
}

int MetricsExporter::on_timer(sd_event_source* source, std::uint64_t usec, void* userdata) {
  auto* const self = static_cast<MetricsExporter*>(userdata);
  const std::string error = self->write();
  // Only a change of outcome is reported: fail, fail, success gives one warning and one notice.
  if (!error.empty() && !self->failing_) {
    say_around(self->around_, Priority::kWarning, "warning: cannot update the metrics file: %s",
               error.c_str());
  } else if (error.empty() && self->failing_) {
    say_around(self->around_, Priority::kInfo, "the metrics file is written again");
  }
  self->failing_ = !error.empty();
  // After a stall of the loop, one write now and the next an interval later, not a catch-up.
  std::uint64_t now = usec;
  sd_event_now(self->event_, CLOCK_MONOTONIC, &now);
  // With a 10 s interval, a write due at 100 s but run at 135 s is followed by one at 145 s, not
  // 110 s.
  sd_event_source_set_time(source, std::max(usec, now) + self->interval_usec_);
  // Timer sources are one-shot by default, so each run has to enable the next.
  sd_event_source_set_enabled(source, SD_EVENT_ON);
  return 0;
}

void MetricsExporter::finish() {
  if (const std::string error = write(); !error.empty()) {
    say_around(around_, Priority::kWarning, "warning: cannot update the metrics file: %s",
               error.c_str());
  }
}

}  // namespace wenvo::consume
