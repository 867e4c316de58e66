// SPDX-License-Identifier: MIT
// A consumer's counters, failures, state and last-frame age as a metrics file in the Prometheus
// text exposition format, written atomically, for node_exporter's textfile collector. Shared by
// wenvo-consume --metrics-file and wenvo-fleet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wenvo/consumer.h"

namespace wenvo::metrics {

// Failed attempts of one consumer by kind, counted from its state changes: every failed
// attempt changes the state once (to waiting to reconnect or failed, or to connecting
// again when a timeout replaced the transfer), with the failure that caused it.
class FailureTally {
 public:
  void count(const StateChange& change);
  std::uint64_t of(FailureKind kind) const { return counts_[static_cast<std::size_t>(kind)]; }

 private:
  std::array<std::uint64_t, static_cast<std::size_t>(FailureKind::kCallback) + 1> counts_{};
};

// What a program that passes the frames on to a broker counts for them.
struct PublishCounts {
  std::uint64_t handed_over = 0;     // frames taken for publishing
  std::uint64_t acknowledged = 0;    // frames the broker confirmed it stored
  std::uint64_t waiting = 0;         // taken and not acknowledged yet
  std::uint64_t retried = 0;         // attempts after a failed one
  std::uint64_t dropped = 0;         // frames given up (dropped at the bound, too large)
  std::uint64_t oversized = 0;       // of those, too large for the broker
  std::uint64_t buffered = 0;        // frames in the disk buffer now
  std::uint64_t buffered_bytes = 0;  // their bytes
  bool broker_connected = false;
};

// One consumer's snapshot.
struct Sample {
  Sample() = default;
  Sample(std::string device_label, const ConsumerStats& consumer_stats)
      : device(std::move(device_label)), stats(consumer_stats) {}

  std::string device;  // the value of the `device` label; empty: no label
  ConsumerStats stats;
  // The identity labels `serial` and `host`: both are written when either is set (an empty
  // serial as ""), so that the files of several programs in one textfile directory have the
  // same label names and never the same label values.
  std::string serial;
  std::string host;  // the device's address, "HOST:PORT" (see address_label())
  FailureTally failures;
  std::optional<PublishCounts> publishing;  // only when the program publishes
};

// What wenvo_build_info says: the program and its version, and the library's.
struct BuildInfo {
  std::string program;
  std::string version;
  std::string library = wenvo::version();
};

// When the text is made, and what it says besides the samples.
struct Context {
  std::uint64_t monotonic_usec = 0;  // now, the clock of ConsumerStats::last_frame_usec
  // Now on the wall clock; 0: no wenvo_last_frame_timestamp_seconds.
  std::uint64_t realtime_usec = 0;
  const BuildInfo* build = nullptr;  // null: no wenvo_build_info
};

// Both clocks now, and `build`.
Context now(const BuildInfo* build = nullptr);

// The exposition text for `samples`, every metric family once with its # HELP and # TYPE
// lines. A consumer without a frame yet has no age and no last-frame time sample.
std::string format(const std::vector<Sample>& samples, const Context& context);
// The same at monotonic `now_usec`, without the wall-clock and build families.
std::string format(const std::vector<Sample>& samples, std::uint64_t now_usec);

// The `host` label of a device: "HOST:PORT", "[V6]:PORT" for an IPv6 address.
std::string address_label(const std::string& host, int port);

// Replaces `path` with `text` atomically: a temporary file in the same directory, renamed
// over it, so a reader sees the old file or the new one, never a part. Returns an error
// text naming the file and the system's reason; empty on success.
std::string write_atomically(const std::string& path, const std::string& text);

}  // namespace wenvo::metrics
