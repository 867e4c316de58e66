// SPDX-License-Identifier: MIT
// Flapping and flood warnings, from state changes made up here with their times; the programs'
// runs against the simulator are in their own tests.
#include "stream_watch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using wenvo::ConnectionState;
using wenvo::FailureKind;
using wenvo::StateChange;
using wenvo::feed::StreamWatch;

constexpr std::uint64_t kSecond = 1'000'000;  // us

StateChange change_to(ConnectionState state, FailureKind kind = FailureKind::kNone) {
  StateChange change;
  change.state = state;
  change.failure.kind = kind;
  if (kind == FailureKind::kClosed) {
    std::snprintf(change.failure.text, sizeof change.failure.text, "transfer closed");
  }
  return change;
}

// One stream that starts and ends at `at` seconds; the warnings it brought.
std::vector<std::string> stream_ends(StreamWatch& watch, double at,
                                     FailureKind kind = FailureKind::kClosed) {
  const auto usec = static_cast<std::uint64_t>(at * kSecond) + kSecond;
  watch.changed(change_to(ConnectionState::kConnecting), usec);
  watch.changed(change_to(ConnectionState::kStreaming), usec);
  return watch.changed(change_to(ConnectionState::kWaitingToReconnect, kind), usec);
}

TEST(StreamWatch, WarnsOnceAWindowWhenStreamsEndTooOften) {
  StreamWatch watch(3, 60, 20);
  EXPECT_TRUE(stream_ends(watch, 0).empty());
  EXPECT_TRUE(stream_ends(watch, 10).empty());
  const std::vector<std::string> third = stream_ends(watch, 20);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0],
            "the device is flapping: 3 streams ended within 60 s (--flap-limit, --flap-window), "
            "the last after closed: transfer closed");
  // Still flapping: quiet for the rest of the window, then warned about again.
  EXPECT_TRUE(stream_ends(watch, 30).empty());
  EXPECT_TRUE(stream_ends(watch, 79).empty());
  EXPECT_EQ(stream_ends(watch, 81).size(), 1u);
  // Ends spread wider than the window never add up.
  StreamWatch spread(3, 60, 20);
  for (double at = 0; at < 600; at += 31) EXPECT_TRUE(stream_ends(spread, at).empty()) << at;
  // Failed attempts that never streamed are a device that is down, not flapping.
  StreamWatch down(2, 60, 20);
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t at = (i + 1) * kSecond;
    down.changed(change_to(ConnectionState::kConnecting), at);
    EXPECT_TRUE(
        down.changed(change_to(ConnectionState::kWaitingToReconnect, FailureKind::kConnect), at)
            .empty());
  }
  // Off.
  StreamWatch off(0, 60, 20);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(stream_ends(off, i).empty());
}

TEST(StreamWatch, AFloodIsNotedOnceWithTheLimit) {
  StreamWatch watch(0, 60, 20);
  wenvo::ConsumerStats stats;
  stats.floods_detected = 1;
  const std::vector<std::string> first = watch.reported(stats);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0],
            "the stream was cut as a frame flood: a frame found 20 frames within one second, the "
            "flood limit (--flood-limit 20); a device that sends 20 frames a second or more "
            "needs a higher --flood-limit (0: no guard)");
  // The state change of the same flood says nothing more.
  StateChange change = change_to(ConnectionState::kWaitingToReconnect, FailureKind::kProtocol);
  change.stats = stats;
  EXPECT_TRUE(watch.changed(change, kSecond).empty());
  change.stats.floods_detected = 2;
  EXPECT_EQ(watch.changed(change, 2 * kSecond).size(), 1u);
}

// The fleet names its inventory keys where wenvo-consume names its options.
TEST(StreamWatch, TheLinesNameTheSettingsAsTheProgramCallsThem) {
  StreamWatch watch(2, 30, 40, {"flap-limit", "flap-window", "flood-limit", " = "});
  stream_ends(watch, 0);
  const std::vector<std::string> flapping = stream_ends(watch, 1);
  ASSERT_EQ(flapping.size(), 1u);
  EXPECT_EQ(flapping[0],
            "the device is flapping: 2 streams ended within 30 s (flap-limit, flap-window), "
            "the last after closed: transfer closed");
  wenvo::ConsumerStats stats;
  stats.floods_detected = 1;
  const std::vector<std::string> flood = watch.reported(stats);
  ASSERT_EQ(flood.size(), 1u);
  EXPECT_EQ(flood[0],
            "the stream was cut as a frame flood: a frame found 40 frames within one second, the "
            "flood limit (flood-limit = 40); a device that sends 40 frames a second or more "
            "needs a higher flood-limit (0: no guard)");
}

}  // namespace
