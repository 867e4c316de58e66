// SPDX-License-Identifier: MIT
// The attempt budget: what uses it up (a first-frame timeout, whatever part of a frame the
// transfer brought), what restarts it (a whole frame, the application's connect()), and
// timeouts and delays too long for the loop's clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "integration_support.h"

namespace wenvo::test {
namespace {

// ---- First-frame timeout -----------------------------------------------------------------

struct FirstFrameCase {
  const char* name;
  const char* scenario;
  std::uint64_t transfers;  // until the report
  int receiving_again;      // "Receiving data again after 1 reconnection attempts." lines
};
void PrintTo(const FirstFrameCase& c, std::ostream* os) { *os << c.name; }

class FirstFrameAttemptsTest : public IntegrationTest,
                               public ::testing::WithParamInterface<FirstFrameCase> {};

// First-frame timeout 1 s, three reconnections 100 ms apart: every transfer the timeout ends
// is a failed attempt; only a whole frame starts the count again.
TEST_P(FirstFrameAttemptsTest, OnlyAWholeFrameRestartsTheCount) {
  start_sim(GetParam().scenario);
  make_consumer(sim_->port());
  consumer_->set_first_frame_timeout(1000ms);
  consumer_->set_reconnect_policy(3, 100ms);
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 15s)) << log_->text();
  EXPECT_EQ(recorder_.errors[0].code, kErrorNoFrames);
  EXPECT_EQ(recorder_.errors[0].text, "No frames received in 1 seconds.");
  EXPECT_EQ(stats().transfers_started, GetParam().transfers);
  EXPECT_EQ(log_->count(expected::receiving_again_line(1)), GetParam().receiving_again)
      << log_->text();
  EXPECT_EQ(log_->count_prefix(expected::kInfoPrefix), GetParam().receiving_again) << log_->text();
  expect_no_further_transfer(1000ms);
  EXPECT_EQ(error_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceShapes, FirstFrameAttemptsTest,
    ::testing::Values(
        FirstFrameCase{"HeadersOnly", "begin; silence", 4, 0},
        // A length prefix announcing 32 bytes and 6 of them: 10 bytes of a frame.
        FirstFrameCase{"PartOfAFrame", "begin; hex 20 00 00 00 0a 1e 00 00 00 00; silence", 4, 0},
        // Three bytes of a frame per transfer.
        FirstFrameCase{"OneByteEvery400ms", "drip 1 400", 4, 0},
        // The second transfer's frames restart the count; the transfers after it use it up.
        FirstFrameCase{"WholeFramesInBetween", "begin; silence\nframes 2; close\nbegin; silence", 5,
                       1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- connect() from the error report -----------------------------------------------------

// The pattern the header invites: reconnect from the report. Each connect() gets the full
// budget, so each report follows four transfers, 200 ms apart, instead of a tight loop.
TEST_F(IntegrationTest, ConnectFromTheReportStartsAFreshAttemptBudget) {
  const RefusingPort refusing;
  make_consumer(refusing.port());
  consumer_->set_reconnect_policy(3, 200ms);
  std::vector<std::uint64_t> transfers_at_report;
  recorder_.on_error = [&](int, const std::string&) {
    transfers_at_report.push_back(consumer_->stats().transfers_started);
    if (transfers_at_report.size() < 3) consumer_->connect();
  };
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 3; }, 15s));
  EXPECT_EQ(transfers_at_report, (std::vector<std::uint64_t>{4, 8, 12}));
  for (std::size_t i = 1; i < recorder_.errors.size(); ++i) {
    EXPECT_GE(seconds_between(recorder_.errors[i - 1].at, recorder_.errors[i].at), 0.55)
        << "before report " << i;
  }
  EXPECT_EQ(stats().reconnect_attempts, 9u);
  expect_no_further_transfer(1000ms);
  EXPECT_EQ(error_count(), 3u);
}

// ---- Durations beyond the loop's clock ---------------------------------------------------

struct LongDurationCase {
  const char* name;
  const char* scenario;
  std::function<void(Consumer&)> configure;
  ConnectionState state;  // after 1.5 s
  bool frames;            // the stream delivers
};
void PrintTo(const LongDurationCase& c, std::ostream* os) { *os << c.name; }

class LongDurationTest : public IntegrationTest,
                         public ::testing::WithParamInterface<LongDurationCase> {};

constexpr auto kNever = std::chrono::milliseconds::max();

// milliseconds::max() as "never": taken as the longest the loop's clock holds, so nothing
// comes due, instead of a product that wraps to a negative or tiny deadline.
TEST_P(LongDurationTest, NeverComesDue) {
  start_sim(GetParam().scenario);
  make_consumer(sim_->port());
  GetParam().configure(*consumer_);
  consumer_->connect();
  run_for(1500ms);

  EXPECT_EQ(stats().transfers_started, 1u);
  EXPECT_EQ(stats().state, GetParam().state);
  EXPECT_EQ(error_count(), 0u);
  EXPECT_EQ(log_->text(), "");
  if (GetParam().frames) {
    EXPECT_GE(payload_count(), 10u);
    expect_stream(0, payload_count());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Setters, LongDurationTest,
    ::testing::Values(LongDurationCase{"FrameTimeout", "frames inf",
                                       [](Consumer& c) { c.set_frame_timeout(kNever); },
                                       ConnectionState::kStreaming, true},
                      LongDurationCase{"FirstFrameTimeout", "begin; silence",
                                       [](Consumer& c) { c.set_first_frame_timeout(kNever); },
                                       ConnectionState::kConnecting, false},
                      LongDurationCase{"ReconnectDelay", "frames 2; close",
                                       [](Consumer& c) { c.set_reconnect_policy(5, kNever); },
                                       ConnectionState::kWaitingToReconnect, false},
                      LongDurationCase{"ConnectTimeout", "frames inf",
                                       [](Consumer& c) { c.set_connect_timeout(kNever); },
                                       ConnectionState::kStreaming, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wenvo::test
