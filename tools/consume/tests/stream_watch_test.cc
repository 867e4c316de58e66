// SPDX-License-Identifier: MIT
// Flapping and flood warnings: from state changes made up here with their times, and from a
// real run against the simulator for each.
#include "stream_watch.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_sim.h"

namespace {

using ::testing::HasSubstr;
using wenvo::ConnectionState;
using wenvo::FailureKind;
using wenvo::StateChange;
using wenvo::consume::StreamWatch;
using wenvo::test::CommandResult;
using wenvo::test::DeviceSim;
using wenvo::test::run_command;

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

// A device whose every stream ends after three frames, as an operator runs against it.
TEST(StreamWatch, AFlappingDeviceIsAWarningLineWithItsCause) {
  DeviceSim::Options options;
  options.args = {"--rate", "50"};
  options.scenario = "frames 3; close\n";
  DeviceSim sim(options);
  const std::vector<std::string> base = {
      WENVO_CONSUME_PATH, "--host", "127.0.0.1",         "--port", std::to_string(sim.port()),
      "--seconds",        "4",      "--reconnect-delay", "0.2"};
  std::vector<std::string> argv = base;
  argv.insert(argv.end(), {"--flap-limit", "3", "--flap-window", "60"});
  const CommandResult r = run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string warning =
      "wenvo-consume: warning: the device is flapping: 3 streams ended within 60 s "
      "(--flap-limit, --flap-window), the last after closed: The device ended the stream";
  EXPECT_THAT(r.err, HasSubstr(warning));
  EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
  // The default: 5 in 10 minutes.
  const CommandResult quiet = run_command(base);
  EXPECT_THAT(quiet.err,
              HasSubstr("warning: the device is flapping: 5 streams ended within 600 s"));
}

// The default flood limit cuts a 25 frames/s device 10 s in; the line says why and what to set.
TEST(StreamWatch, TheFloodLineNamesTheLimitAndTheOption) {
  DeviceSim sim({"--rate", "25"});
  const CommandResult r = run_command({WENVO_CONSUME_PATH, "--host", "127.0.0.1", "--port",
                                       std::to_string(sim.port()), "--seconds", "12"},
                                      std::chrono::seconds(40));
  EXPECT_THAT(r.err, HasSubstr("wenvo-consume: warning: the stream was cut as a frame flood: a "
                               "frame found 20 frames within one second, the flood limit "
                               "(--flood-limit 20)"))
      << r.err;
}

}  // namespace
