// SPDX-License-Identifier: MIT
// A consumer's counters, state and last-frame age as a metrics file in the Prometheus text
// exposition format, written atomically, for node_exporter's textfile collector. Shared by
// wenvo-consume --metrics-file and wenvo-fleet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wenvo/consumer.h"

namespace wenvo::metrics {

// One consumer's snapshot.
struct Sample {
  std::string device;  // the value of the `device` label; empty: no label
  ConsumerStats stats;
};

// The exposition text for `samples`, every metric family once with its # HELP and # TYPE
// lines. `now_usec` is CLOCK_MONOTONIC in microseconds, the clock of
// ConsumerStats::last_frame_usec; a consumer without a frame yet has no age sample.
std::string format(const std::vector<Sample>& samples, std::uint64_t now_usec);

// Replaces `path` with `text` atomically: a temporary file in the same directory, renamed
// over it, so a reader sees the old file or the new one, never a part. Returns an error
// text naming the file and the system's reason; empty on success.
std::string write_atomically(const std::string& path, const std::string& text);

}  // namespace wenvo::metrics
