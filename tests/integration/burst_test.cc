// SPDX-License-Identifier: MIT
// Bursts larger than one read, each followed by silence: with edge-triggered sockets every
// byte of a burst must still reach the application before the next one comes, because
// nothing else wakes the loop for that socket. Plain and TLS, with libcurl's default
// receive buffer and with a 1 KiB one (a hundred reads per action cover only 100 KiB, so
// the rest of every burst depends on libcurl's 0 ms timer).

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "fault_injection.h"
#include "integration_support.h"

namespace wenvo::test {
namespace {

// Two bursts of 300 frames of 8000 bytes (2.4 MB each), the second after 4 s of silence.
constexpr std::size_t kBurstFrames = 300;
constexpr char kScenario[] = "burst 300; stall 4; burst 300; stall 60";
constexpr std::size_t kPayloadSize = 8000;

struct BurstCase {
  const char* name;
  bool tls;
  long buffer_size;  // 0: libcurl's default
};
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class BurstTest : public IntegrationTest {
 protected:
  ConsumerImpl& connect_engine(const BurstCase& c, const char* scenario = kScenario) {
    std::vector<std::string> args = {"--payload-size", std::to_string(kPayloadSize)};
    if (c.tls) {
      certs_ = make_test_certificates(certs_dir_.path());
      args.insert(args.end(), {"--tls-cert", certs_.server_cert, "--tls-key", certs_.server_key});
    }
    start_sim(scenario, args);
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
// unread for a 0 ms timeout stay in the socket, and the check above sees the stall. The
// loop stops once the request is out and resumes when the whole burst waits in the socket:
// its one readiness is then the only one, however slowly this process reads.

// 320 KB: over the two rounds of a hundred 1 KiB reads one socket action makes (libcurl
// runs an expired 0 ms timeout once more within the same call).
constexpr std::size_t kSmallBurstFrames = 40;
constexpr int kReceiveBuffer = 2 << 20;

struct Probe {
  curl_socket_t fd = CURL_SOCKET_BAD;
  int receive_buffer = 0;  // as the kernel set it
  bool request_sent = false;
};

// Raising the limit needs CAP_NET_ADMIN (as in CI); without it the kernel's cap holds.
int enlarge_receive_buffer(void* data, curl_socket_t fd, curlsocktype) {
  auto* const probe = static_cast<Probe*>(data);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  socklen_t length = sizeof probe->receive_buffer;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &probe->receive_buffer, &length);
  probe->fd = fd;
  return CURL_SOCKOPT_OK;
}

// Called right before libcurl sends the request, in the same action.
int note_request(void* probe, char*, char*, int, int) {
  static_cast<Probe*>(probe)->request_sent = true;
  return CURL_PREREQFUNC_OK;
}

// Waits until `fd` holds at least `bytes` unread bytes; false after `timeout`.
bool wait_for_queued(int fd, std::size_t bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int queued = 0;
    if (ioctl(fd, SIOCINQ, &queued) == 0 && static_cast<std::size_t>(queued) >= bytes) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(BurstTest, ADroppedZeroTimeoutStallsTheBurst) {
  recorder_.on_payload = [&](const std::string&) {
    if (payload_count() == 1)
      fault::fail_always("sd_event_source_set_enabled", -EINVAL, SD_EVENT_ONESHOT);
  };
  const std::string scenario = "burst " + std::to_string(kSmallBurstFrames) + "; stall 60";
  ConsumerImpl& engine = connect_engine({"Plain1KiB", false, 1024}, scenario.c_str());
  Probe probe;
  CURL* const transfer = engine.TEST_transfer();
  EXPECT_EQ(curl_easy_setopt(transfer, CURLOPT_SOCKOPTFUNCTION, enlarge_receive_buffer), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(transfer, CURLOPT_SOCKOPTDATA, &probe), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(transfer, CURLOPT_PREREQFUNCTION, note_request), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(transfer, CURLOPT_PREREQDATA, &probe), CURLE_OK);
  ASSERT_TRUE(run_until([&] { return probe.request_sent; }, 5s));
  // The kernel counts its overhead in the buffer: half of it is what data may fill.
  if (static_cast<std::size_t>(probe.receive_buffer) < 4 * kSmallBurstFrames * kPayloadSize)
    GTEST_SKIP() << "receive buffer capped at " << probe.receive_buffer << " bytes";
  ASSERT_TRUE(wait_for_queued(probe.fd, kSmallBurstFrames * kPayloadSize, 10s));

  EXPECT_FALSE(run_until([&] { return payload_count() >= kSmallBurstFrames; }, 3s));
  EXPECT_GE(payload_count(), 1u);
  EXPECT_LT(payload_count(), kSmallBurstFrames);
  fault::reset();
}

}  // namespace
}  // namespace wenvo::test
