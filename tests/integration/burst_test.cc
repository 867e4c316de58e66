// SPDX-License-Identifier: MIT
// Bursts larger than one read, each followed by silence: with edge-triggered sockets every
// byte of a burst must still reach the application before the next one comes, because
// nothing else wakes the loop for that socket. Plain and TLS, with libcurl's default
// receive buffer and with a 1 KiB one (a hundred reads per action cover only 100 KiB, so
// the rest of every burst depends on libcurl's 0 ms timer).

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "fault_injection.h"
#include "integration_support.h"

namespace wenvo::test {
namespace {

// Two bursts of 300 frames of 8000 bytes (2.4 MB each), the second after 4 s of silence.
constexpr std::size_t kBurstFrames = 300;
constexpr char kScenario[] = "burst 300; stall 4; burst 300; stall 60";

struct BurstCase {
  const char* name;
  bool tls;
  long buffer_size;  // 0: libcurl's default
};
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class BurstTest : public IntegrationTest {
 protected:
  ConsumerImpl& connect_engine(const BurstCase& c) {
    std::vector<std::string> args = {"--payload-size", "8000"};
    if (c.tls) {
      certs_ = make_test_certificates(certs_dir_.path());
      args.insert(args.end(), {"--tls-cert", certs_.server_cert, "--tls-key", certs_.server_key});
    }
    start_sim(kScenario, args);
    ConsumerImpl& engine = make_engine(sim_->port());
    engine.TEST_set_tls(c.tls, false, "", "");
    engine.connect();
    // Read before the loop runs, when libcurl allocates the transfer's buffer.
    if (c.buffer_size != 0) {
      EXPECT_EQ(curl_easy_setopt(engine.TEST_transfer(), CURLOPT_BUFFERSIZE, c.buffer_size),
                CURLE_OK);
    }
    return engine;
  }

  // The whole first burst within 3 s of connecting, well inside the silence behind it.
  bool first_burst_arrives() {
    return run_until([&] { return payload_count() >= kBurstFrames; }, 3s);
  }

  TempDir certs_dir_{"wenvo-burst-certs"};
  TestCertificates certs_;
  const fault::Reset reset_;
};

class BurstCaseTest : public BurstTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(BurstCaseTest, EveryBurstArrivesWholeBeforeTheSilenceEnds) {
  connect_engine(GetParam());
  ASSERT_TRUE(first_burst_arrives()) << payload_count() << " frames";
  EXPECT_EQ(payload_count(), kBurstFrames);
  ASSERT_TRUE(run_until([&] { return payload_count() >= 2 * kBurstFrames; }, 7s))
      << payload_count() << " frames";
  run_for(200ms);
  expect_stream(0, 2 * kBurstFrames);
  EXPECT_EQ(payload_count(), 2 * kBurstFrames);
  EXPECT_EQ(stats().transfers_started, 1u);
  EXPECT_EQ(error_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Streams, BurstCaseTest,
                         ::testing::Values(BurstCase{"Plain", false, 0},
                                           BurstCase{"Plain1KiB", false, 1024},
                                           BurstCase{"Tls", true, 0},
                                           BurstCase{"Tls1KiB", true, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// The negative control: once libcurl's timer can no longer be armed, the bytes it left
// unread for a 0 ms timeout stay in the socket, and the check above sees the stall.
TEST_F(BurstTest, ADroppedZeroTimeoutStallsTheBurst) {
  recorder_.on_payload = [&](const std::string&) {
    if (payload_count() == 1)
      fault::fail_always("sd_event_source_set_enabled", -EINVAL, SD_EVENT_ONESHOT);
  };
  connect_engine({"Plain1KiB", false, 1024});
  EXPECT_FALSE(first_burst_arrives());
  EXPECT_GE(payload_count(), 1u);
  EXPECT_LT(payload_count(), kBurstFrames);
  fault::reset();
}

}  // namespace
}  // namespace wenvo::test
