// SPDX-License-Identifier: MIT
// Delivery while the application itself is slow: a data callback that blocks the loop for
// longer than the no-frames timeout is not taken for a silent device. And the moment a frame
// read through libcurl is taken to have arrived.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "integration_support.h"
#include "loop_time.h"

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

// The moment of the frames read in a pass of the loop (what the no-frames deadline runs from)
// lies within that pass, on the loop's clock.
TEST_F(DeliveryTest, FramesReadInAPassAreTimedWithinIt) {
  start_sim("frames inf rate 50");
  make_consumer(sim_->port());
  consumer_->connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 1; }, 20s));
  int checked = 0;
  for (int pass = 0; pass < 2000 && checked < 20; ++pass) {
    const std::size_t before_count = payload_count();
    const std::uint64_t before = monotonic_usec();
    ASSERT_GE(sd_event_run(loop_.get(), 100'000), 0);
    const std::uint64_t after = monotonic_usec();
    if (payload_count() == before_count) continue;
    EXPECT_GE(stats().last_frame_usec, before);
    EXPECT_LE(stats().last_frame_usec, after);
    ++checked;
  }
  EXPECT_EQ(checked, 20);
  expect_stream(0, payload_count());
  EXPECT_EQ(error_count(), 0u);
}

}  // namespace
}  // namespace wenvo::test
