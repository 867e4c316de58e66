// SPDX-License-Identifier: MIT
// How a transfer ends and what follows, against the simulator in real time: the 1 s
// reconnection delay, the final 403, the ten attempts against a refused port, the no-frames
// timer after silence, and the frame guards that close a connection for good.

#include <errno.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "integration_support.h"

namespace wenvo::test {
namespace {

using expected::kFloodText;
using expected::kInvalidFrameText;
using expected::kNoFramesLine;

const std::string kReceivingAgain1 = expected::receiving_again_line(1);

using ReconnectTest = IntegrationTest;

TEST_F(ReconnectTest, EndOfStreamReconnectsAboutOneSecondLater) {
  start_sim("frames 3; close\nframes inf");
  make_consumer(sim_->port()).connect();

  ASSERT_TRUE(run_until([&] { return payload_count() >= 6; }, 20s));
  ASSERT_EQ(transfer_starts_.size(), 2u);
  const double gap = seconds_between(recorder_.payload_times[2], transfer_starts_[1]);
  EXPECT_GE(gap, 0.8);
  EXPECT_LE(gap, 3.0);
  expect_stream(0, 3);
  expect_stream(3, 6);

  EXPECT_EQ(log_->count(kReceivingAgain1), 1);
  EXPECT_EQ(error_count(), 0u);
  EXPECT_EQ(stats().last_completion_code, 200);
  EXPECT_EQ(stats().reconnect_attempts, 1u);

  const auto requests = sim_->wait_for_requests(1);
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].status, 200);
  EXPECT_EQ(requests[0].frames, 3u);
  EXPECT_EQ(requests[0].end, "completed");
}

struct ForbiddenCase {
  const char* name;
  const char* scenario;
  std::size_t payloads;    // delivered before the 403
  std::uint64_t requests;  // transfers made in all
};
void PrintTo(const ForbiddenCase& c, std::ostream* os) { *os << c.name; }

class ForbiddenTest : public IntegrationTest,
                      public ::testing::WithParamInterface<ForbiddenCase> {};

TEST_P(ForbiddenTest, IsReportedAtOnceWithAnEmptyTextAndNeverRetried) {
  start_sim(GetParam().scenario);
  make_consumer(sim_->port()).connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 20s));
  EXPECT_EQ(recorder_.errors[0].code, 403);
  EXPECT_EQ(recorder_.errors[0].text, "");
  EXPECT_EQ(payload_count(), GetParam().payloads);
  EXPECT_EQ(stats().transfers_started, GetParam().requests);

  expect_no_further_transfer();
  EXPECT_EQ(error_count(), 1u);
  EXPECT_EQ(sim_->requests().size(), GetParam().requests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForbiddenTest,
    ::testing::Values(ForbiddenCase{"FirstAttempt", "status 403", 0, 1},
                      // Data resets the count; 403 is final whatever the count holds.
                      ForbiddenCase{"AfterAReconnection", "frames 2; close\nstatus 403", 2, 2},
                      ForbiddenCase{"WithABody", "status 403 body go away", 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReconnectTest, RefusedPortIsTriedElevenTimesOneSecondApartThenReported) {
  const RefusingPort refusing;
  make_consumer(refusing.port()).connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 40s));
  ASSERT_EQ(transfer_starts_.size(), 11u);
  for (std::size_t i = 1; i < transfer_starts_.size(); ++i) {
    const double gap = seconds_between(transfer_starts_[i - 1], transfer_starts_[i]);
    EXPECT_GE(gap, 0.8) << "before attempt " << i;
    EXPECT_LE(gap, 4.0) << "before attempt " << i;
  }
  EXPECT_EQ(recorder_.errors[0].code, -ECONNREFUSED);
  const std::string& text = recorder_.errors[0].text;
  EXPECT_NE(text, "");
  EXPECT_NE(text.find(std::to_string(refusing.port())), std::string::npos) << text;
  EXPECT_EQ(stats().reconnect_attempts, 10u);
  EXPECT_EQ(log_->count_prefix(expected::kInfoPrefix), 0);
  expect_no_further_transfer();

  // A new connect() starts a fresh budget: its failure is retried a second later, not
  // reported at once.
  consumer_->connect();
  ASSERT_TRUE(run_until([&] { return stats().transfers_started >= 13; }, 5s));
  EXPECT_EQ(error_count(), 1u);
  consumer_->disconnect();
  expect_no_further_transfer();
}

TEST_F(ReconnectTest, SilenceAfterFramesStartsANewRequestAtOnce) {
  start_sim("frames 3; silence\nframes inf");
  make_consumer(sim_->port()).connect();

  const LineSeen& warned = watch_for_line(kNoFramesLine);
  ASSERT_TRUE(run_until([&] { return warned.at.has_value(); }, 20s));
  ASSERT_EQ(payload_count(), 3u);
  const double silence = seconds_between(recorder_.payload_times[2], *warned.at);
  EXPECT_GE(silence, 4.8);
  EXPECT_LE(silence, 8.0);
  // The new transfer starts in the same handler that warns, not a reconnection delay later.
  ASSERT_EQ(transfer_starts_.size(), 2u);
  EXPECT_LT(seconds_between(*warned.at, transfer_starts_[1]), 0.5);

  ASSERT_TRUE(run_until([&] { return payload_count() >= 6; }, 10s));
  expect_stream(3, 6);
  EXPECT_EQ(log_->count(kNoFramesLine), 1);
  EXPECT_EQ(log_->count(kReceivingAgain1), 1);
  EXPECT_EQ(stats().reconnect_attempts, 1u);
  EXPECT_EQ(error_count(), 0u);

  const auto requests = sim_->wait_for_requests(1);
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].frames, 3u);
  EXPECT_EQ(requests[0].end, "client_closed");
}

struct NoFrameCase {
  const char* name;
  const char* scenario;
};
void PrintTo(const NoFrameCase& c, std::ostream* os) { *os << c.name; }

class NoFirstFrameTest : public IntegrationTest,
                         public ::testing::WithParamInterface<NoFrameCase> {};

// The no-frames timer is armed by a frame only: headers or a partial frame do not arm it.
TEST_P(NoFirstFrameTest, ConnectionIsNotRestarted) {
  start_sim(std::string(GetParam().scenario));
  make_consumer(sim_->port()).connect();

  run_for(6500ms);
  EXPECT_EQ(stats().transfers_started, 1u);
  EXPECT_EQ(payload_count(), 0u);
  EXPECT_EQ(error_count(), 0u);
  EXPECT_EQ(log_->count(kNoFramesLine), 0);
  EXPECT_EQ(sim_->requests().size(), 0u) << "the request must still be open";
}

INSTANTIATE_TEST_SUITE_P(Streams, NoFirstFrameTest,
                         ::testing::Values(NoFrameCase{"HeadersOnly", "begin; silence"},
                                           NoFrameCase{"PartialFrame",
                                                       "hex 0a 00 00 00 0a 08; silence"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReconnectTest, FloodAfterTheGracePeriodIsReportedAndNotRetried) {
  // 50 frames/s from the first byte: tolerated for 10 s, then a flood.
  start_sim("frames inf rate 50");
  make_consumer(sim_->port()).connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 30s));
  EXPECT_EQ(recorder_.errors[0].code, expected::kProtocolCode);
  EXPECT_EQ(recorder_.errors[0].text, kFloodText);
  ASSERT_GT(payload_count(), 0u);
  const double after_first = seconds_between(recorder_.payload_times[0], recorder_.errors[0].at);
  EXPECT_GE(after_first, 10.0);
  EXPECT_LE(after_first, 14.0);
  EXPECT_GE(payload_count(), 400u);
  expect_stream(0, payload_count());
  EXPECT_EQ(stats().floods_detected, 1u);

  const std::size_t delivered = payload_count();
  expect_no_further_transfer();
  EXPECT_EQ(payload_count(), delivered);
  EXPECT_EQ(error_count(), 1u);
}

struct InvalidCase {
  const char* name;
  const char* scenario;
  bool ends;  // the response ends right behind the bad frame
};
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class InvalidFrameTest : public IntegrationTest,
                         public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidFrameTest, IsReportedAndNotRetried) {
  start_sim(std::string(GetParam().scenario));
  make_consumer(sim_->port()).connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 20s));
  EXPECT_EQ(recorder_.errors[0].code, expected::kProtocolCode);
  EXPECT_EQ(recorder_.errors[0].text, kInvalidFrameText);
  EXPECT_EQ(payload_count(), 3u);
  expect_stream(0, 3);
  EXPECT_EQ(stats().invalid_frames, 1u);

  // Also when the end of the response came with the bad frame: the finished transfer was
  // already torn down, so its completion is neither reported nor retried.
  expect_no_further_transfer();
  EXPECT_EQ(payload_count(), 3u);
  EXPECT_EQ(error_count(), 1u);
  EXPECT_EQ(stats().error_reports, 1u);
  const auto requests = sim_->wait_for_requests(1);
  ASSERT_EQ(requests.size(), 1u);
  if (!GetParam().ends) {
    EXPECT_EQ(requests[0].end, "client_closed");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, InvalidFrameTest,
    ::testing::Values(InvalidCase{"Unparsable", "frames 3; invalid; frames inf", false},
                      InvalidCase{"HugeLength", "frames 3; huge; frames inf", false},
                      InvalidCase{"UnparsableThenEnd", "burst 3; invalid; close", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wenvo::test
