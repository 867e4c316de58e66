// SPDX-License-Identifier: MIT
// Delivery while the application itself is slow: a data callback that blocks the loop for
// longer than the no-frames timeout is not taken for a silent device.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "integration_support.h"

namespace wenvo::test {
namespace {

constexpr char kNoFramesWarning[] = "<4>No frames received in 5 seconds, reconnecting.";

using DeliveryTest = IntegrationTest;

TEST_F(DeliveryTest, StalledDataCallbackIsNotTakenForSilence) {
  start_sim("frames inf");
  make_consumer(sim_->port());
  recorder_.on_payload = [&](const std::string&) {
    if (payload_count() == 3) usleep(5'500'000);
  };
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return payload_count() >= 3; }, 20s));
  // The device went on sending meanwhile: those frames arrive at once, and the stream goes
  // on on the same connection.
  run_for(2s);
  EXPECT_EQ(log_->count(kNoFramesWarning), 0);
  EXPECT_EQ(stats().transfers_started, 1u);
  EXPECT_EQ(stats().reconnect_attempts, 0u);
  EXPECT_GT(payload_count(), 3u + 50);
  expect_stream(0, payload_count());
  EXPECT_EQ(error_count(), 0u);
}

}  // namespace
}  // namespace wenvo::test
