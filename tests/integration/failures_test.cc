// SPDX-License-Identifier: MIT
// Failures an application must see, against the simulator in real time: error statuses and
// their bodies, devices that answer and then send no frame, and the limits an application
// sets for the flood guard, the timeouts and the reconnection attempts.

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "integration_support.h"

namespace wenvo::test {
namespace {

using FailureTest = IntegrationTest;
constexpr char kGoodPassword[] = "pw-Zq81xRk";  // the fixture's simulator password

struct StatusCase {
  const char* name;
  std::optional<std::string> scenario;
  std::vector<std::string> sim_args;
  std::string serial;
  std::string password;
  int code;
  bool body;  // the error response carries a body
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ErrorStatusTest : public IntegrationTest, public ::testing::WithParamInterface<StatusCase> {};

// The body of an error response is no sign of life: the status is retried like any failed
// attempt and reported once the attempts are used up.
TEST_P(ErrorStatusTest, IsRetriedTenTimesThenReportedWithItsCode) {
  const StatusCase& c = GetParam();
  start_sim(c.scenario, c.sim_args);
  make_consumer(sim_->port(), c.serial, c.password).connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 40s));
  EXPECT_EQ(recorder_.errors[0].code, c.code);
  EXPECT_EQ(stats().transfers_started, 11u);
  EXPECT_EQ(stats().reconnect_attempts, 10u);
  EXPECT_EQ(payload_count(), 0u);
  EXPECT_EQ(log_->count_prefix("<6>Receiving data again"), 0);
  EXPECT_EQ(log_->count_prefix("<3>"), 0);
  if (c.body) {
    EXPECT_GT(stats().error_body_bytes, 0u);
  }
  EXPECT_EQ(stats().payload_bytes, 0u);
  EXPECT_EQ(stats().invalid_frames, 0u);
  EXPECT_EQ(stats().state, ConnectionState::kFailed);
  expect_no_further_transfer();
  EXPECT_EQ(error_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorStatusTest,
    ::testing::Values(
        StatusCase{"WrongPassword", std::nullopt, {"--auth", "digest"}, "", "wrong", 401, true},
        StatusCase{"WrongSerial", std::nullopt, {"--serial", "X1"}, "X2", kGoodPassword, 404, true},
        StatusCase{"ServerErrorWithABody",
                   "status 500 body internal error",
                   {},
                   "",
                   kGoodPassword,
                   500,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FailureTest, StreamBetweenErrorStatusesResetsTheCount) {
  // Two attempts: a 500, a 500, then a stream, then 500s until the attempts are used up.
  start_sim("status 500 body no\nstatus 500 body no\nframes 2; close\nstatus 500 body no");
  make_consumer(sim_->port());
  consumer_->set_reconnect_policy(2, 100ms);
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 20s));
  EXPECT_EQ(recorder_.errors[0].code, 500);
  EXPECT_EQ(recorder_.errors[0].text, "");
  EXPECT_EQ(stats().transfers_started, 5u);
  EXPECT_EQ(payload_count(), 2u);
  expect_stream(0, 2);
  EXPECT_EQ(stats().error_body_bytes, 4 * 2u);
  EXPECT_EQ(log_->count("<6>Receiving data again after 2 reconnection attempts."), 1);
  EXPECT_EQ(log_->count_prefix("<6>"), 1);
}

// ---- Reconnection policy ---------------------------------------------------------------

TEST_F(FailureTest, ReconnectPolicySetsTheAttemptsAndTheirDelay) {
  const RefusingPort refusing;
  make_consumer(refusing.port());
  consumer_->set_reconnect_policy(3, 200ms);
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 20s));
  EXPECT_EQ(recorder_.errors[0].code, -ECONNREFUSED);
  ASSERT_EQ(transfer_starts_.size(), 4u);
  for (std::size_t i = 1; i < transfer_starts_.size(); ++i) {
    const double gap = seconds_between(transfer_starts_[i - 1], transfer_starts_[i]);
    EXPECT_GE(gap, 0.15) << "before attempt " << i;
    EXPECT_LE(gap, 1.0) << "before attempt " << i;
  }
  expect_no_further_transfer(1000ms);

  // Without an end: far more attempts than the default ten, and no report.
  consumer_->set_reconnect_policy(0, 20ms);
  consumer_->connect();
  ASSERT_TRUE(run_until([&] { return stats().transfers_started >= 4 + 25; }, 20s));
  EXPECT_EQ(error_count(), 1u);
  EXPECT_NE(stats().state, ConnectionState::kFailed);
}

// A listener whose backlog is full: the kernel drops further connection attempts, so they
// neither succeed nor fail until the client gives up.
class FullBacklog {
 public:
  FullBacklog() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("listener failed");
    }
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&address), length);
      fillers_.push_back(fd);
    }
  }
  ~FullBacklog() {
    for (const int fd : fillers_) close(fd);
    close(listener_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  int port() const { return port_; }

 private:
  int listener_;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(FailureTest, ConnectTimeoutEndsAnUnansweredConnectionAttempt) {
  const FullBacklog backlog;
  make_consumer(backlog.port());
  consumer_->set_connect_timeout(300ms);
  consumer_->set_reconnect_policy(1, 0ms);
  const auto start = SteadyClock::now();
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 20s));
  // Two attempts of 0.3 s each, far below the default of 3 s.
  const double took = seconds_between(start, recorder_.errors[0].at);
  EXPECT_GE(took, 0.5);
  EXPECT_LE(took, 2.5);
  EXPECT_EQ(stats().transfers_started, 2u);
  EXPECT_NE(recorder_.errors[0].text.find("after 3"), std::string::npos)
      << recorder_.errors[0].text;
}

// ---- First frame ------------------------------------------------------------------------

struct FirstFrameCase {
  const char* name;
  const char* scenario;
};
void PrintTo(const FirstFrameCase& c, std::ostream* os) { *os << c.name; }

class FirstFrameTimeoutTest : public IntegrationTest,
                              public ::testing::WithParamInterface<FirstFrameCase> {};

TEST_P(FirstFrameTimeoutTest, CountsAttemptsAndEndsInAReport) {
  start_sim(GetParam().scenario);
  make_consumer(sim_->port());
  consumer_->set_first_frame_timeout(1500ms);
  consumer_->set_reconnect_policy(2, 1000ms);
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 20s));
  EXPECT_EQ(recorder_.errors[0].code, kErrorNoFrames);
  EXPECT_EQ(recorder_.errors[0].text, "No frames received in 1.5 seconds.");
  // Each silent transfer is replaced at once, without the reconnection delay.
  ASSERT_EQ(transfer_starts_.size(), 3u);
  for (std::size_t i = 1; i < transfer_starts_.size(); ++i) {
    const double gap = seconds_between(transfer_starts_[i - 1], transfer_starts_[i]);
    EXPECT_GE(gap, 1.4) << "before attempt " << i;
    EXPECT_LE(gap, 2.5) << "before attempt " << i;
  }
  const double last = seconds_between(transfer_starts_[2], recorder_.errors[0].at);
  EXPECT_GE(last, 1.4);
  EXPECT_LE(last, 2.5);
  EXPECT_EQ(log_->count("<4>No frames received in 1.5 seconds, reconnecting."), 2);
  EXPECT_EQ(stats().reconnect_attempts, 2u);
  expect_no_further_transfer();
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstFrameTimeoutTest,
                         ::testing::Values(FirstFrameCase{"HeadersSent", "begin; silence"},
                                           FirstFrameCase{"NothingSent", "stall inf"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A first frame hands the watch over to the no-frames timeout, here set to 1 s.
TEST_F(FailureTest, FirstFrameHandsOverToTheFrameTimeout) {
  start_sim("stall 0.5; frames 3 rate 20; silence\nframes inf");
  make_consumer(sim_->port());
  consumer_->set_first_frame_timeout(2000ms);
  consumer_->set_frame_timeout(1000ms);
  consumer_->connect();

  const LineSeen& warned = watch_for_line("<4>No frames received");
  ASSERT_TRUE(run_until([&] { return payload_count() >= 6; }, 20s));
  ASSERT_TRUE(warned.at);
  EXPECT_EQ(log_->count("<4>No frames received in 1 seconds, reconnecting."), 1);
  const double silence = seconds_between(recorder_.payload_times[2], *warned.at);
  EXPECT_GE(silence, 0.9);
  EXPECT_LE(silence, 1.8);
  EXPECT_EQ(stats().transfers_started, 2u);
  expect_stream(0, 3);
  expect_stream(3, 6);
  EXPECT_EQ(error_count(), 0u);
}

// Frames for well over the timeout, then silence: no warning while they flow, and the one
// warning a timeout after the last of them.
TEST_F(FailureTest, FrameTimeoutRunsFromTheLastFrame) {
  start_sim("frames 25 rate 10; silence\nframes inf");
  make_consumer(sim_->port());
  consumer_->set_frame_timeout(1000ms);
  consumer_->connect();

  const LineSeen& warned = watch_for_line("<4>No frames received");
  ASSERT_TRUE(run_until([&] { return payload_count() >= 28; }, 20s));
  ASSERT_TRUE(warned.at);
  EXPECT_EQ(warned.payloads, 25u);
  EXPECT_EQ(log_->count("<4>No frames received in 1 seconds, reconnecting."), 1);
  const double silence = seconds_between(recorder_.payload_times[24], *warned.at);
  EXPECT_GE(silence, 0.9);
  EXPECT_LE(silence, 1.8);
  EXPECT_EQ(stats().transfers_started, 2u);
  expect_stream(0, 25);
  EXPECT_EQ(error_count(), 0u);
}

TEST_F(FailureTest, FrameTimeoutZeroKeepsASilentStream) {
  start_sim("frames 2; silence");
  make_consumer(sim_->port());
  consumer_->set_frame_timeout(0ms);
  consumer_->set_first_frame_timeout(1000ms);  // must be switched off by the first frame
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return payload_count() >= 2; }, 20s));
  run_for(6s);
  EXPECT_EQ(log_->count_prefix("<4>No frames received"), 0);
  EXPECT_EQ(stats().transfers_started, 1u);
  EXPECT_EQ(stats().state, ConnectionState::kStreaming);
}

// ---- Flood limit ------------------------------------------------------------------------

struct FloodCase {
  const char* name;
  std::size_t limit;
  int rate;
  bool flood;
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class FloodLimitTest : public IntegrationTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(FloodLimitTest, DecidesAfterTheGracePeriod) {
  const FloodCase& c = GetParam();
  start_sim("stream 13 rate " + std::to_string(c.rate) + "; silence");
  make_consumer(sim_->port());
  consumer_->set_flood_limit(c.limit);
  consumer_->connect();

  run_until([&] { return error_count() >= 1; }, 13s);
  if (c.flood) {
    ASSERT_EQ(error_count(), 1u);
    EXPECT_EQ(recorder_.errors[0].code, kErrorProtocol);
    EXPECT_EQ(recorder_.errors[0].text, "Frame flood detected, closing connection.");
    // Not before the ten seconds of grace.
    const double after = seconds_between(recorder_.payload_times[0], recorder_.errors[0].at);
    EXPECT_GE(after, 9.5);
  } else {
    EXPECT_EQ(error_count(), 0u);
    EXPECT_GE(payload_count(), static_cast<std::size_t>(11 * c.rate));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FloodLimitTest,
                         ::testing::Values(
                             // The default limit would cut off 30 frames a second.
                             FloodCase{"RaisedAbove30PerSecond", 60, 30, false},
                             FloodCase{"Off", 0, 30, false},
                             // ... and would let 15 a second pass.
                             FloodCase{"LoweredBelow15PerSecond", 10, 15, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wenvo::test
