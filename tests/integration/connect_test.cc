// SPDX-License-Identifier: MIT
// The request as the device sees it: URL, authentication and TLS, checked against the
// simulator's request log, and the payload bytes compared with what the curl command-line
// client reads from the same simulator.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "integration_support.h"
#include "reference_codec.h"

namespace wenvo::test {
namespace {

// The engine counts attempts as an int.
constexpr int kMaxReconnectAttempts = static_cast<int>(kDefaultMaxReconnectAttempts);

using expected::kStreamPath;

// The request that played scenario line 1 (a 401 challenge round trip comes before it).
std::optional<SimRequest> stream_request(const std::vector<SimRequest>& requests) {
  for (const SimRequest& request : requests) {
    if (request.line == 1) return request;
  }
  return std::nullopt;
}

// Runs until `count` payloads arrived, then drops the consumer so that the simulator logs
// the request, and returns it.
class RequestTest : public IntegrationTest {
 protected:
  std::optional<SimRequest> stream_and_log(std::size_t count = 3) {
    consumer_->connect();
    EXPECT_TRUE(run_until([&] { return payload_count() >= count; }, 20s));
    EXPECT_EQ(error_count(), 0u);
    consumer_.reset();
    const auto deadline = SteadyClock::now() + 10s;
    std::optional<SimRequest> request;
    while (!(request = stream_request(sim_->requests())) && SteadyClock::now() < deadline) {
      usleep(20'000);
    }
    return request;
  }
};

struct UrlCase {
  const char* name;
  std::string serial;
  std::vector<std::string> sim_args;
  std::string query;
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class UrlTest : public RequestTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(UrlTest, DeviceSeesThePathAndTheSerialQuery) {
  start_sim(std::nullopt, GetParam().sim_args);
  make_consumer(sim_->port(), GetParam().serial);

  const auto request = stream_and_log();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->path, kStreamPath);
  EXPECT_EQ(request->query, GetParam().query);
  EXPECT_EQ(request->status, 200);
  EXPECT_FALSE(request->tls);
  EXPECT_EQ(request->client.rfind("127.0.0.1:", 0), 0u) << request->client;
  expect_stream(0, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Serials, UrlTest,
    ::testing::Values(
        UrlCase{"NoSerialNoQuery", "", {}, ""},
        UrlCase{"Serial", "X1", {"--serial", "X1"}, "serno=X1"},
        // The serial goes into the query as it is, not encoded.
        UrlCase{"SerialUnencoded", "X1&mode=raw", {"--serial", "X1"}, "serno=X1&mode=raw"},
        // Byte for byte: escapes keep their case.
        UrlCase{
            "SerialByteForByte", "AB%2F=x&y+z~!$'()*,;:@/?", {}, "serno=AB%2F=x&y+z~!$'()*,;:@/?"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AuthCase {
  const char* name;
  std::vector<std::string> sim_args;
  const char* presented;  // scheme the simulator saw on the stream request
};
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class AuthTest : public RequestTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AuthTest, AuthenticatesWithTheSchemeOffered) {
  start_sim(std::nullopt, GetParam().sim_args);
  make_consumer(sim_->port());

  const auto request = stream_and_log();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->user, kUser);
  EXPECT_EQ(request->auth, GetParam().presented);
  EXPECT_EQ(request->status, 200);
  expect_stream(0, 3);
}

INSTANTIATE_TEST_SUITE_P(Schemes, AuthTest,
                         ::testing::Values(AuthCase{"Digest", {"--auth", "digest"}, "digest"},
                                           AuthCase{
                                               "DigestSha256",
                                               {"--auth", "digest", "--digest-algorithm", "sha256"},
                                               "digest"},
                                           AuthCase{"Basic", {"--auth", "basic"}, "basic"},
                                           // Offered both, the safer one is picked.
                                           AuthCase{"AnyPicksDigest", {"--auth", "any"}, "digest"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- TLS ---------------------------------------------------------------------------------

struct TlsCase {
  const char* name;
  bool verify;
  bool ca_dir;  // point set_ca_path at the private CA's directory
  std::string cn;
  bool handshake_ok;
  const char* text_part;  // in libcurl's text when the handshake fails
};
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class TlsFixture : public IntegrationTest {
 protected:
  void start_tls_sim(const std::string& scenario = "frames inf") {
    certs_ = make_test_certificates(certs_dir_.path());
    start_sim(scenario, {"--tls-cert", certs_.server_cert, "--tls-key", certs_.server_key});
  }

  TempDir certs_dir_{"wenvo-integration-certs"};
  TestCertificates certs_;
};

class TlsTest : public TlsFixture, public ::testing::WithParamInterface<TlsCase> {};

// Driven through the engine with the attempts already used up, so that a failed handshake
// is reported at once with libcurl's text instead of after ten reconnections.
TEST_P(TlsTest, HandshakeFollowsTheVerificationSettings) {
  const TlsCase& c = GetParam();
  start_tls_sim();
  ConsumerImpl& engine = make_engine(sim_->port());
  // Without a CA directory: libcurl's default store; without verification the directory
  // given is not even looked at.
  engine.TEST_set_tls(true, c.verify,
                      c.ca_dir   ? certs_.ca_dir
                      : c.verify ? ""
                                 : "/nonexistent-ca-dir",
                      c.cn);
  engine.TEST_set_reconnect_attempts(kMaxReconnectAttempts);
  engine.connect();

  if (c.handshake_ok) {
    ASSERT_TRUE(run_until([&] { return payload_count() >= 3; }, 20s));
    EXPECT_EQ(error_count(), 0u);
    expect_stream(0, 3);
    engine_.reset();
    const auto requests = sim_->wait_for_requests(1, 10s);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].tls);
    EXPECT_EQ(requests[0].path, kStreamPath);
  } else {
    ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 20s));
    EXPECT_EQ(payload_count(), 0u);
    EXPECT_LE(recorder_.errors[0].code, 0);
    EXPECT_NE(recorder_.errors[0].text.find(c.text_part), std::string::npos)
        << recorder_.errors[0].text;
    EXPECT_EQ(engine.stats().transfers_started, 1u);
    // The handshake failed, so no HTTP request ever reached the simulator.
    EXPECT_EQ(sim_->requests().size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TlsTest,
    ::testing::Values(
        TlsCase{"VerifiedWithCaDirectory", true, true, "", true, ""},
        TlsCase{"NameCheckMatches", true, true, "localhost", true, ""},
        TlsCase{"NameCheckMatchesAnAddress", true, true, "127.0.0.1", true, ""},
        TlsCase{"NameCheckMismatch", true, true, "other.example", false, "SSL certificate problem"},
        TlsCase{"DefaultStoreRefusesPrivateCa", true, false, "", false, "SSL certificate problem"},
        TlsCase{"VerificationOffIgnoresNameAndCa", false, false, "other.example", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A name set after a transfer ended applies to the reconnection, even though libcurl could
// reuse the connection that was checked against the old name.
TEST_F(TlsFixture, NameChangedBeforeAReconnectionIsChecked) {
  start_tls_sim("frames 2; close\nframes inf");
  Consumer& consumer = make_consumer(sim_->port());
  consumer.set_use_tls(true);
  consumer.set_ca_path(certs_.ca_dir);
  consumer.set_cn("localhost");
  consumer.connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 2; }, 20s));

  consumer.set_cn("other.example");
  ASSERT_TRUE(run_until([&] { return stats().transfers_started >= 3; }, 20s));
  EXPECT_EQ(payload_count(), 2u);
  EXPECT_EQ(sim_->requests().size(), 1u) << "the second request must not reach the device";
}

// ---- Same bytes as curl ------------------------------------------------------------------

TEST_F(RequestTest, PayloadsEqualWhatTheCurlClientReceives) {
  constexpr std::size_t kFrames = 40;
  // Sizes from empty to several chunks long, sent as fast as the socket takes them.
  start_sim(std::nullopt, {"--auth", "digest", "--frames", std::to_string(kFrames), "--rate", "0",
                           "--payload-size", "0-70000"});

  const CommandResult curl =
      run_command({WENVO_CURL, "--silent", "--show-error", "--no-buffer", "--digest", "--user",
                   std::string(kUser) + ":" + kPassword, sim_->stream_url()},
                  30s);
  ASSERT_EQ(curl.exit_code, 0) << curl.err;
  std::vector<std::string> expected;
  test::FrameDecoder decoder;
  ASSERT_EQ(decoder.feed(curl.out, expected), "");
  ASSERT_EQ(expected.size(), kFrames);
  ASSERT_EQ(decoder.buffered(), 0u);

  make_consumer(sim_->port()).connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= kFrames; }, 30s));
  consumer_.reset();
  ASSERT_EQ(payload_count(), kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    std::string got = recorder_.payloads[i];
    std::string want = expected[i];
    ASSERT_EQ(got.size(), want.size()) << "payload " << i;
    // Bytes 8 to 15 of a long payload carry its send time, which differs between requests.
    if (got.size() >= 16) {
      got.replace(8, 8, 8, '\0');
      want.replace(8, 8, 8, '\0');
    }
    EXPECT_TRUE(got == want) << "payload " << i << " differs";
    EXPECT_EQ(sim::verify_payload(kSeed, i, recorder_.payloads[i]), "") << "payload " << i;
  }
  EXPECT_EQ(error_count(), 0u);
}

}  // namespace
}  // namespace wenvo::test
