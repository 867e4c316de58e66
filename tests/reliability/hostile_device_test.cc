// SPDX-License-Identifier: MIT
// A Consumer against devices that misbehave: every case asserts what reaches the
// application, what is reported, and whether and when the library tries again.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_sim.h"
#include "payload.h"
#include "reference_codec.h"
#include "reliability_support.h"
#include "wenvo/consumer.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSeed = 5;
using expected::kFloodText;
using expected::kInvalidFrameText;
using expected::kProtocolCode;
// Lower bound of the 1 s reconnection delay as the loop measures it; the upper bounds are
// loose, for a loaded machine.
constexpr double kMinReconnectGap = 0.95;

std::string hex(const std::string& bytes) {
  std::string out;
  char digits[4];
  for (const unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x ", c);
    out += digits;
  }
  return out;
}

class HostileDeviceTest : public ::testing::Test {
 protected:
  // Starts the simulator with `scenario` and a Consumer connected to it.
  void start(const std::string& scenario, std::vector<std::string> args = {},
             std::optional<std::string> device_password = std::nullopt) {
    DeviceSim::Options options;
    options.password = device_password;
    options.args = {"--seed", std::to_string(kSeed), "--payload-size", "48", "--rate", "20"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.scenario = scenario;
    sim_ = std::make_unique<DeviceSim>(options);
    consumer_ = std::make_unique<Consumer>(loop_.get());
    consumer_->set_host("127.0.0.1", sim_->port(), "admin", password_, "");
    recorder_.attach(*consumer_);
  }

  void connect() {
    transfer_starts_.clear();
    consumer_->connect();
    poll_transfers();
  }

  void poll_transfers() {
    note_transfer_starts(transfer_starts_, consumer_->stats().transfers_started);
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return test::run_until(
        loop_.get(),
        [&] {
          poll_transfers();
          return done();
        },
        timeout);
  }
  void run_for(std::chrono::milliseconds duration) {
    run_until([] { return false; }, duration);
  }

  // Payloads [from, to) must be frames 0, 1, ... of one response.
  void expect_stream(std::size_t from, std::size_t to) {
    ASSERT_LE(to, recorder_.payloads.size());
    for (std::size_t i = from; i < to; ++i) {
      EXPECT_EQ(sim::verify_payload(kSeed, i - from, recorder_.payloads[i]), "") << "payload " << i;
    }
  }

  void expect_one_error(int code, const char* text) {
    ASSERT_EQ(recorder_.errors.size(), 1u);
    EXPECT_EQ(recorder_.errors[0].code, code);
    EXPECT_EQ(recorder_.errors[0].text, text);
  }

  // After a report nothing is armed: no further transfer follows.
  void expect_no_further_transfer() {
    const std::uint64_t transfers = consumer_->stats().transfers_started;
    run_for(1500ms);
    EXPECT_EQ(consumer_->stats().transfers_started, transfers);
  }

  LoopPtr loop_ = new_loop();
  std::string password_ = "secret";
  std::unique_ptr<DeviceSim> sim_;
  std::unique_ptr<Consumer> consumer_;
  Recorder recorder_;
  // When the transfers since the last connect() started.
  std::vector<SteadyClock::time_point> transfer_starts_;
};

TEST_F(HostileDeviceTest, ByteAtATimeDripIsReassembled) {
  start("drip 4 1; frames 2; silence", {"--payload-size", "20"});
  connect();
  ASSERT_TRUE(run_until([&] { return recorder_.payloads.size() >= 6; }, 20s));
  expect_stream(0, 6);
  EXPECT_TRUE(recorder_.errors.empty());
  EXPECT_EQ(consumer_->stats().transfers_started, 1u);
}

struct EndCase {
  const char* name;
  const char* first_response;
};

class StreamEndsMidFrameTest : public HostileDeviceTest,
                               public ::testing::WithParamInterface<EndCase> {};

// The partial frame of the ended connection must not leak into the next one.
TEST_P(StreamEndsMidFrameTest, ReconnectsAfterOneSecondWithAFreshBuffer) {
  start(std::string(GetParam().first_response) + "\nframes 3 rate 0; silence");
  connect();
  ASSERT_TRUE(run_until([&] { return recorder_.payloads.size() >= 6; }, 15s));
  expect_stream(0, 3);
  expect_stream(3, 6);
  EXPECT_TRUE(recorder_.errors.empty());
  ASSERT_EQ(transfer_starts_.size(), 2u);
  const double gap = seconds_between(recorder_.payload_times[2], transfer_starts_[1]);
  EXPECT_GE(gap, kMinReconnectGap);
  EXPECT_LT(gap, 4.0);
  EXPECT_EQ(consumer_->stats().last_completion_code, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamEndsMidFrameTest,
    ::testing::Values(EndCase{"CloseInHeader", "frames 3 rate 0; hex 1a 00; close"},
                      EndCase{"CloseInMessage", "frames 3 rate 0; hex 1a 00 00 00 0a 18 0a; close"},
                      EndCase{"AbortInHeader", "frames 3 rate 0; hex 1a 00 00; abort"},
                      EndCase{"CutInMessage", "frames 3 rate 0; cut"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileDeviceTest, HeaderAnnouncingFourGigabytesIsRefusedAtOnce) {
  start("frames 2 rate 0; huge; silence");
  connect();
  ASSERT_TRUE(run_until([&] { return !recorder_.errors.empty(); }, 10s));
  expect_stream(0, 2);
  EXPECT_EQ(recorder_.payloads.size(), 2u);
  expect_one_error(kProtocolCode, kInvalidFrameText);
  // Refused when the header arrived, not after some timeout.
  EXPECT_LT(seconds_between(recorder_.payload_times[1], recorder_.errors[0].at), 2.0);
  EXPECT_EQ(consumer_->stats().invalid_frames, 1u);
  expect_no_further_transfer();
}

TEST_F(HostileDeviceTest, GarbageAfterA200IsRefusedByTheFrameBound) {
  start("frames 2 rate 0; hex 3c 68 74 6d 6c 3e 3c 62 6f 64 79 3e; silence");  // "<html><body>"
  consumer_->set_max_frame_size(1 << 20);
  connect();
  ASSERT_TRUE(run_until([&] { return !recorder_.errors.empty(); }, 10s));
  EXPECT_EQ(recorder_.payloads.size(), 2u);
  expect_one_error(kProtocolCode, kInvalidFrameText);
  expect_no_further_transfer();
}

// Without a bound the junk reads as the start of a huge frame; when the response ends the
// bytes go with the connection and the next one is framed from its own first byte.
TEST_F(HostileDeviceTest, GarbageAfterA200IsDroppedWithItsConnection) {
  start(
      "frames 2 rate 0; hex 3c 68 74 6d 6c 3e 3c 62 6f 64 79 3e; close\n"
      "frames 2 rate 0; silence");
  connect();
  ASSERT_TRUE(run_until([&] { return recorder_.payloads.size() >= 4; }, 10s));
  expect_stream(0, 2);
  expect_stream(2, 4);
  EXPECT_TRUE(recorder_.errors.empty());
  EXPECT_EQ(consumer_->stats().transfers_started, 2u);
}

TEST_F(HostileDeviceTest, ServerErrorWithABodyIsRetriedWithoutEnd) {
  start("status 500 body Internal Server Error");
  connect();
  // Its body counts as received data, so the attempts never run out.
  ASSERT_TRUE(run_until([&] { return transfer_starts_.size() >= 5; }, 15s));
  for (std::size_t i = 1; i < transfer_starts_.size(); ++i) {
    const double gap = seconds_between(transfer_starts_[i - 1], transfer_starts_[i]);
    EXPECT_GE(gap, kMinReconnectGap) << "attempt " << i;
    EXPECT_LT(gap, 3.0) << "attempt " << i;
  }
  EXPECT_TRUE(recorder_.payloads.empty());
  EXPECT_TRUE(recorder_.errors.empty());
  EXPECT_EQ(consumer_->stats().last_completion_code, 500);
  for (const SimRequest& request : sim_->requests()) EXPECT_EQ(request.status, 500);
}

TEST_F(HostileDeviceTest, ServerErrorWithoutABodyIsReportedOnceTheAttemptsAreUsedUp) {
  start("status 500");
  connect();
  ASSERT_TRUE(run_until([&] { return !recorder_.errors.empty(); }, 30s));
  EXPECT_EQ(recorder_.errors[0].code, 500);
  EXPECT_EQ(transfer_starts_.size(), 11u);
  EXPECT_GE(seconds_between(transfer_starts_.front(), recorder_.errors[0].at),
            10 * kMinReconnectGap);
  EXPECT_EQ(consumer_->stats().reconnect_attempts, 10u);
  expect_no_further_transfer();
  EXPECT_EQ(recorder_.errors.size(), 1u);
  EXPECT_EQ(sim_->wait_for_requests(11, 5s).size(), 11u);
}

TEST_F(HostileDeviceTest, WrongCredentialsGetA401ThatIsRetried) {
  password_ = "wrong";
  start("frames inf", {"--auth", "digest", "--user", "admin"}, "right");
  connect();
  // The device's 401 page is a body, which counts as data: the retries go on.
  ASSERT_TRUE(run_until([&] { return transfer_starts_.size() >= 3; }, 15s));
  EXPECT_TRUE(recorder_.payloads.empty());
  EXPECT_TRUE(recorder_.errors.empty());
  EXPECT_EQ(consumer_->stats().last_completion_code, 401);
  const std::vector<SimRequest> requests = sim_->requests();
  ASSERT_FALSE(requests.empty());
  for (const SimRequest& request : requests) {
    EXPECT_EQ(request.status, 401);
    EXPECT_TRUE(request.user.empty());
  }
  // Credentials were offered, not just the first unauthenticated probe.
  EXPECT_EQ(requests.back().auth, "digest");
}

TEST_F(HostileDeviceTest, FailedTlsHandshakeIsReportedOnceTheAttemptsAreUsedUp) {
  const TempDir dir("wenvo-reliability-tls");
  const TestCertificates certs = make_test_certificates(dir.path());
  start("frames inf", {"--tls-cert", certs.server_cert, "--tls-key", certs.server_key});
  consumer_->set_use_tls(true);  // the private CA is not trusted: verification fails
  connect();
  ASSERT_TRUE(run_until([&] { return !recorder_.errors.empty(); }, 30s));
  EXPECT_TRUE(recorder_.payloads.empty());
  EXPECT_EQ(transfer_starts_.size(), 11u);
  EXPECT_LE(recorder_.errors[0].code, 0);
  EXPECT_NE(recorder_.errors[0].text.find("SSL"), std::string::npos) << recorder_.errors[0].text;
  EXPECT_TRUE(sim_->requests().empty()) << "no HTTP request may pass a failed handshake";
  expect_no_further_transfer();
}

TEST_F(HostileDeviceTest, ServerThatNeverAnswersKeepsTheConnectionWithoutReporting) {
  start("stall inf");
  connect();
  // Past the no-frames timeout and the connect timeout: the no-frames timer is armed only
  // by a frame, and the TCP connection was accepted.
  run_for(6500ms);
  EXPECT_TRUE(recorder_.payloads.empty());
  EXPECT_TRUE(recorder_.errors.empty());
  EXPECT_EQ(transfer_starts_.size(), 1u);
  consumer_->disconnect();
  run_for(100ms);
  const std::vector<SimRequest> requests = sim_->wait_for_requests(1, 10s);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].end, "client_closed");
}

// A listener whose connections the kernel accepts but nobody serves: the TLS handshake
// never completes, and the connect timeout ends each attempt.
TEST_F(HostileDeviceTest, TlsHandshakeThatNeverCompletesEndsAtTheConnectTimeout) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  Consumer consumer(loop_.get());
  consumer.set_host("127.0.0.1", ntohs(address.sin_port), "", "", "");
  consumer.set_use_tls(true);
  recorder_.attach(consumer);
  std::vector<SteadyClock::time_point> starts;
  consumer.connect();
  note_transfer_starts(starts, consumer.stats().transfers_started);
  ASSERT_TRUE(test::run_until(
      loop_.get(),
      [&] {
        note_transfer_starts(starts, consumer.stats().transfers_started);
        return starts.size() >= 2;
      },
      15s));
  // 3 s connect timeout, then the 1 s reconnection delay.
  const double gap = seconds_between(starts[0], starts[1]);
  EXPECT_GE(gap, 3.0 + kMinReconnectGap - 0.05);
  EXPECT_LT(gap, 8.0);
  EXPECT_TRUE(recorder_.payloads.empty());
  EXPECT_TRUE(recorder_.errors.empty());
  close(listener);
}

TEST_F(HostileDeviceTest, FloodInsideTheGracePeriodIsDelivered) {
  start("burst 60; frames 10 rate 0; silence");
  connect();
  ASSERT_TRUE(run_until([&] { return recorder_.payloads.size() >= 70; }, 10s));
  run_for(300ms);
  expect_stream(0, 70);
  EXPECT_EQ(recorder_.payloads.size(), 70u);
  EXPECT_TRUE(recorder_.errors.empty());
  EXPECT_EQ(consumer_->stats().floods_detected, 0u);
}

TEST_F(HostileDeviceTest, FloodAfterTheGracePeriodClosesTheConnection) {
  // 5 frames a second for 10.6 s, then a block of 40.
  start("stream 10.6 rate 5; burst 40; silence");
  connect();
  ASSERT_TRUE(run_until([&] { return !recorder_.errors.empty(); }, 30s));
  expect_one_error(kProtocolCode, kFloodText);
  EXPECT_GT(seconds_between(recorder_.payload_times[0], recorder_.errors[0].at), 10.0);
  // About 53 slow frames, then the block's frames fill the window up to 20 counted ones;
  // the slow frames already counted (those after the first 10 s) take their share.
  EXPECT_GE(recorder_.payloads.size(), 45u + 12u);
  EXPECT_LE(recorder_.payloads.size(), 55u + 20u);
  expect_stream(0, recorder_.payloads.size());
  EXPECT_EQ(consumer_->stats().floods_detected, 1u);
  expect_no_further_transfer();
}

TEST_F(HostileDeviceTest, BytesAfterAnInvalidFrameInTheSameDeliveryNeverArrive) {
  std::string block;
  test::append_frame(block, sim::make_payload(kSeed, 2, 48));
  test::append_frame(block, sim::make_payload(kSeed, 3, 48));
  block += std::string("\x02\x00\x00\x00\x0a\x05", 6);
  for (int i = 0; i < 3; ++i) test::append_frame(block, "after the invalid frame");
  // One raw step is handed over as one write.
  start("frames 2 rate 0; hex " + hex(block) + "; silence");
  connect();
  ASSERT_TRUE(run_until([&] { return !recorder_.errors.empty(); }, 10s));
  run_for(300ms);
  expect_one_error(kProtocolCode, kInvalidFrameText);
  EXPECT_EQ(recorder_.payloads.size(), 4u);
  expect_stream(0, 4);
  expect_no_further_transfer();
  EXPECT_EQ(consumer_->stats().frames_delivered, 4u);
}

// After an invalid frame nothing is armed; the application connects again from outside the
// callbacks, before the loop has run the cleanup of the refused transfer.
TEST_F(HostileDeviceTest, ConnectAgainRightAfterAnInvalidFrameStreams) {
  start("frames 2 rate 0; invalid; silence");
  connect();
  ASSERT_TRUE(run_until([&] { return recorder_.errors.size() == 1; }, 10s));
  consumer_->connect();
  ASSERT_TRUE(run_until([&] { return recorder_.errors.size() == 2; }, 10s));
  expect_stream(0, 2);
  expect_stream(2, 4);
  EXPECT_EQ(recorder_.payloads.size(), 4u);
  EXPECT_EQ(recorder_.errors[1].text, kInvalidFrameText);
}

}  // namespace
}  // namespace wenvo::test
