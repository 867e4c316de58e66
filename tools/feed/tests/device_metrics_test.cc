// SPDX-License-Identifier: MIT
// One device's metrics sample: its identity labels, its consumer's counters and the failures
// counted from its state changes, the healthy changes left out.
#include <gtest/gtest.h>

#include "device_metrics.h"

namespace wenvo::feed {
namespace {

// Sets only the two fields the counting is tested on; the rest keep their defaults.
StateChange change(ConnectionState state, FailureKind kind) {
  StateChange out;
  out.state = state;
  out.failure.kind = kind;
  return out;
}

TEST(DeviceMetrics, SampleCarriesLabelsStatsAndCountedFailures) {
  DeviceMetrics device("cam-1", "A1", "::1", 8443);
  // Three of the five changes carry a failure: kConnect twice and kTls once. The kNone changes
  // between them neither count nor reset the earlier kConnect.
  device.count(change(ConnectionState::kWaitingToReconnect, FailureKind::kConnect));
  device.count(change(ConnectionState::kConnecting, FailureKind::kNone));
  device.count(change(ConnectionState::kStreaming, FailureKind::kNone));
  device.count(change(ConnectionState::kWaitingToReconnect, FailureKind::kConnect));
  device.count(change(ConnectionState::kFailed, FailureKind::kTls));
  ConsumerStats stats;
  // The counters are handed over when the sample is taken, so the 7 must come through unchanged.
  stats.frames_delivered = 7;
  const metrics::Sample sample = device.sample(stats);
  EXPECT_EQ(sample.device, "cam-1");
  EXPECT_EQ(sample.serial, "A1");
  // An IPv6 address is put in brackets, or its colons would run into the one before the port.
  EXPECT_EQ(sample.host, "[::1]:8443");
  EXPECT_EQ(sample.stats.frames_delivered, 7u);
  EXPECT_EQ(sample.failures.of(FailureKind::kConnect), 2u);
  EXPECT_EQ(sample.failures.of(FailureKind::kTls), 1u);
  EXPECT_EQ(sample.failures.of(FailureKind::kNone), 0u);
  EXPECT_FALSE(sample.publishing);
}

// Empty name and serial stay empty labels with no substitute, and an IPv4 host gets no brackets.
TEST(DeviceMetrics, OneDeviceWithoutADeviceLabel) {
  const metrics::Sample sample = DeviceMetrics("", "", "192.0.2.1", 80).sample(ConsumerStats{});
  EXPECT_EQ(sample.device, "");
  EXPECT_EQ(sample.serial, "");
  EXPECT_EQ(sample.host, "192.0.2.1:80");
}

}  // namespace
}  // namespace wenvo::feed
