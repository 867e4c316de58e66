// SPDX-License-Identifier: MIT
// The simulator binary as a client sees it: requests made with the curl command-line client,
// bodies cut into frames and checked byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_sim.h"
#include "payload.h"
#include "reference_codec.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;

// Runs the simulator as a separate process and judges it from outside, by what curl receives and
// by the request log. A typical test starts a simulator with options or a scenario, fetches the
// stream, splits the body into frames and recomputes each payload from seed and sequence number.
// It then waits for the log entry, since a request is logged when it finishes, and compares
// status, frame count and ending with what the client saw. Timing checks rely mainly on lower
// bounds, because a busy machine can delay a frame but cannot make it early.
constexpr int kCurlPartialFile = 18;  // transfer ended before the chunked body did
constexpr int kCurlTimeout = 28;
constexpr int kCurlBadCertificate = 60;

// What one curl run produced. The exit code tells how the transfer ended and the HTTP code what
// the server answered, and the two are independent: a 401 with a complete body still exits with 0,
// while a cut stream has status 200 and a failing exit code.
struct Fetch {
  int curl_exit = -1;
  int http_code = 0;
  std::string body;
  std::string headers;
  double seconds = 0;
  std::string err;
};

// Reads a whole file in binary mode. A file that does not exist gives an empty string, which lets
// fetch handle transfers without any output and lets the shutdown test poll a file that curl has
// yet to create.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// GETs `url` with curl; `extra` goes after the defaults, so it may override them.
Fetch fetch(const std::string& url, const std::vector<std::string>& extra = {}) {
  // Each call gets its own directory, since the digest test runs many fetches in parallel and they
  // would otherwise overwrite each other's output.
  const TempDir out("wenvo-curl");
  // Body and headers go to files, which leaves the status code written by -w as the sole content
  // of standard output.
  std::vector<std::string> argv = {"curl",       "-sS",
                                   "--max-time", "60",
                                   "-o",         out.path() + "/body",
                                   "-D",         out.path() + "/headers",
                                   "-w",         "%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  const auto start = std::chrono::steady_clock::now();
  // The 90 seconds exceed curl's own limit of 60, so a hanging transfer ends with curl's timeout
  // code and not by force.
  const CommandResult r = run_command(argv, 90s);
  Fetch f;
  // The time includes starting the curl process, so it can be longer than the transfer itself.
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.curl_exit = r.exit_code;
  // Without a response curl prints 000, which becomes 0.
  f.http_code = std::atoi(r.out.c_str());
  f.err = r.err;
  f.body = slurp(out.path() + "/body");
  f.headers = slurp(out.path() + "/headers");
  return f;
}

// Leading complete frames of a body and whatever follows them.
struct Split {
  std::vector<std::string> payloads;
  std::string rest;
};

// Uses the largest possible frame limit, so that even a length prefix of ffffffff is not over it.
// The message returned by feed is dropped on purpose: bytes that do not form a frame stay in rest,
// where the tests compare them.
Split split_frames(const std::string& body) {
  Split s;
  FrameDecoder decoder(std::numeric_limits<std::uint32_t>::max());
  decoder.feed(body, s.payloads);
  s.rest = decoder.pending();
  return s;
}

// Checks that payloads are frames first_seq, first_seq+1, ... of `seed` with sizes in range.
void expect_payloads(const std::vector<std::string>& payloads, std::uint64_t seed,
                     std::size_t min_size, std::size_t max_size, std::uint64_t first_seq = 0) {
  // An empty list passes without a single check, so callers also have to check the number of
  // frames.
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::uint64_t seq = first_seq + i;
    SCOPED_TRACE("frame " + std::to_string(seq));
    EXPECT_EQ(payloads[i].size(), sim::payload_size(seed, seq, min_size, max_size));
    EXPECT_EQ(sim::verify_payload(seed, seq, payloads[i]), "");
  }
}

std::string hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (const char c : bytes) {
    // Without the cast a byte such as ff could be a negative char, which prints as ffffffff and
    // would be cut to fit the buffer. Two digits and the terminating zero fit in b.
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
    out += b;
  }
  return out;
}

TEST(DeviceSim, StreamsDeterministicPayloadsAndLogsTheRequest) {
  // A range starting at 0 allows empty payloads too, and the seed differs from the value 1 that
  // other tests expect by default.
  DeviceSim sim({"--frames", "40", "--rate", "0", "--seed", "7", "--payload-size", "0-300"});
  const Fetch f = fetch(sim.stream_url());
  ASSERT_EQ(f.curl_exit, 0) << f.err;
  EXPECT_EQ(f.http_code, 200);
  EXPECT_NE(f.headers.find("Content-Type: application/octet-stream"), std::string::npos);
  const Split s = split_frames(f.body);
  ASSERT_EQ(s.payloads.size(), 40u);
  EXPECT_EQ(s.rest, "");
  expect_payloads(s.payloads, 7, 0, 300);

  const auto log = sim.wait_for_requests(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].number, 1u);
  // Without a scenario the log still numbers accepted requests, starting from 1.
  EXPECT_EQ(log[0].line, 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/kovi-cgi/radar/protobuf.cgi");
  EXPECT_EQ(log[0].query, "");
  EXPECT_EQ(log[0].auth, "none");
  EXPECT_FALSE(log[0].tls);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].frames, 40u);
  // The logged byte count equals the body after curl has removed the chunked encoding, so it
  // includes neither headers nor chunk framing.
  EXPECT_EQ(log[0].bytes, f.body.size());
  EXPECT_EQ(log[0].end, "completed");
}

TEST(DeviceSim, PacesFramesAndStampsTheSendTime) {
  DeviceSim sim({"--frames", "6", "--rate", "20", "--payload-size", "32"});
  const Fetch f = fetch(sim.stream_url());
  ASSERT_EQ(f.curl_exit, 0) << f.err;
  const Split s = split_frames(f.body);
  ASSERT_EQ(s.payloads.size(), 6u);
  expect_payloads(s.payloads, 1, 32, 32);
  // The nominal time is 250 ms; the lower threshold leaves 50 ms of slack.
  EXPECT_GE(f.seconds, 0.2);  // five intervals of 50 ms
  // Frame k never leaves before k intervals after frame 0, however late the server runs.
  const auto t0 = static_cast<double>(sim::payload_sent_ns(s.payloads[0]));
  for (std::size_t k = 1; k < s.payloads.size(); ++k) {
    const double ms = (static_cast<double>(sim::payload_sent_ns(s.payloads[k])) - t0) / 1e6;
    // Allows 3 ms of tolerance: frame 3, for example, must be stamped at least 147 ms after frame
    // 0. There is no upper bound, as lateness is allowed.
    EXPECT_GE(ms, 50.0 * static_cast<double>(k) - 3) << "frame " << k;
  }
}

// With --phase in every stream sends on one schedule, whenever it was requested; with
// spread, stream k sits at its own fixed offset of the interval. Sending late only ever
// delays a frame, so a stream's phase is taken from its least delayed frame.
TEST(DeviceSim, PhaseSetsWhenStreamsSend) {
  constexpr double kIntervalMs = 200;  // --rate 5
  struct Case {
    const char* phase;
    double second_minus_first;  // fraction of the interval; streams 1 and 2
  };
  // Offsets of streams 1 and 2 under spread: 0.618 and 0.236 of the interval.
  const std::vector<Case> cases = {{"in", 0.0}, {"spread", -0.382}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    DeviceSim sim({"--frames", "5", "--rate", "5", "--payload-size", "32", "--phase", c.phase});
    std::vector<std::vector<double>> sent_ms;
    // Both streams come from the same simulator, one after the other, because the offset under
    // spread depends on the stream's number.
    for (int stream = 0; stream < 2; ++stream) {
      const Fetch f = fetch(sim.stream_url());
      ASSERT_EQ(f.curl_exit, 0) << f.err;
      const Split s = split_frames(f.body);
      ASSERT_EQ(s.payloads.size(), 5u);
      sent_ms.emplace_back();
      for (const std::string& payload : s.payloads) {
        sent_ms.back().push_back(static_cast<double>(sim::payload_sent_ns(payload)) / 1e6);
      }
    }
    // Phases measured from half an interval before the first stream's first frame.
    const double origin = sent_ms[0][0] - kIntervalMs / 2;
    // Reduces each send time to its position within the interval and keeps the smallest. The
    // origin puts the first stream's first frame at 100 of 200 ms, well away from the wrap: a
    // frame 10 ms late reads as 110 and loses to 100. Under spread the second stream is expected
    // near 100 - 76.4 = 23.6 ms.
    const auto phase_of = [&](const std::vector<double>& times) {
      double least = kIntervalMs;
      for (const double t : times) least = std::min(least, std::fmod(t - origin, kIntervalMs));
      return least;
    };
    const double difference = phase_of(sent_ms[1]) - phase_of(sent_ms[0]);
    // The tolerance of 30 ms is well below the 76.4 ms between the two expected results, so one
    // mode cannot pass for the other.
    EXPECT_NEAR(difference, c.second_minus_first * kIntervalMs, 30);
  }
}

TEST(DeviceSim, AuthenticatesAsConfigured) {
  struct Case {
    const char* mode;
    std::vector<std::string> curl;
    int status;
    const char* scheme;  // as presented in the last request
    const char* user;
  };
  // Curl's --digest first sends a request without credentials and answers the challenge in a
  // second one. Against a server that offers just Basic there is nothing to answer, so that case
  // ends with scheme none. With --anyauth curl picks the stronger of the two offers, hence digest.
  const std::vector<Case> cases = {
      {"basic", {"--basic", "-u", "admin:s3cret"}, 200, "basic", "admin"},
      {"basic", {"--basic", "-u", "admin:wrong"}, 401, "basic", ""},
      {"basic", {"--basic", "-u", "mallory:s3cret"}, 401, "basic", ""},
      {"basic", {}, 401, "none", ""},
      {"basic", {"--digest", "-u", "admin:s3cret"}, 401, "none", ""},
      {"digest", {"--digest", "-u", "admin:s3cret"}, 200, "digest", "admin"},
      {"digest", {"--digest", "-u", "admin:wrong"}, 401, "digest", ""},
      {"digest", {"--basic", "-u", "admin:s3cret"}, 401, "basic", ""},
      {"any", {"--anyauth", "-u", "admin:s3cret"}, 200, "digest", "admin"},
      {"any", {"--basic", "-u", "admin:s3cret"}, 200, "basic", "admin"},
      {"any", {"--digest", "-u", "admin:wrong"}, 401, "digest", ""},
      {"none", {}, 200, "none", ""},
  };
  for (const Case& c : cases) {
    std::string curl_args;
    for (const auto& a : c.curl) curl_args += " " + a;
    SCOPED_TRACE(std::string(c.mode) + ":" + curl_args);
    DeviceSim::Options options;
    options.args = {"--auth", c.mode, "--user", "admin", "--frames", "2", "--rate", "0"};
    // The password goes through its own field because the simulator refuses one among its
    // arguments.
    options.password = "s3cret";
    DeviceSim sim(options);
    const Fetch f = fetch(sim.stream_url(), c.curl);
    // Curl treats a 401 as a finished transfer unless told to fail on it, so refusals exit with 0
    // as well.
    EXPECT_EQ(f.curl_exit, 0) << f.err;
    EXPECT_EQ(f.http_code, c.status);
    const auto log = sim.wait_for_requests(1);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().status, c.status);
    EXPECT_EQ(log.back().auth, c.scheme);
    EXPECT_EQ(log.back().user, c.user);
    if (c.status == 200) {
      EXPECT_EQ(split_frames(f.body).payloads.size(), 2u);
      EXPECT_EQ(log.back().line, 1u);
    } else {
      EXPECT_NE(f.headers.find("WWW-Authenticate:"), std::string::npos);
      EXPECT_EQ(log.back().line, 0u);
    }
  }
}

TEST(DeviceSim, DigestAdmitsClientsChallengedTogether) {
  for (const char* algorithm : {"md5", "sha256"}) {
    SCOPED_TRACE(algorithm);
    DeviceSim::Options options;
    options.args = {"--auth", "digest", "--digest-algorithm", algorithm, "--frames", "1"};
    options.password = "pw";
    DeviceSim sim(options);
    // The vector has its full size before any thread starts. Each thread writes to its own
    // element, and no element moves while they run.
    std::vector<Fetch> results(24);
    std::vector<std::thread> clients;
    for (Fetch& r : results) {
      clients.emplace_back([&] {
        r = fetch(sim.stream_url("A1"), {"--digest", "-u", "admin:pw"});
      });
    }
    // All clients must be joined before their results are read.
    for (std::thread& t : clients) t.join();
    for (const Fetch& r : results) EXPECT_EQ(r.http_code, 200) << r.err;
  }
}

TEST(DeviceSim, AnyOffersBothChallenges) {
  DeviceSim::Options options;
  options.args = {"--auth", "any", "--realm", "radar"};
  options.password = "pw";
  DeviceSim sim(options);
  // Sent without credentials, so the response is the bare challenge; each scheme must come in a
  // header line of its own.
  const Fetch f = fetch(sim.stream_url());
  EXPECT_EQ(f.http_code, 401);
  EXPECT_NE(f.headers.find("WWW-Authenticate: Basic realm=\"radar\""), std::string::npos)
      << f.headers;
  EXPECT_NE(f.headers.find("WWW-Authenticate: Digest realm=\"radar\""), std::string::npos)
      << f.headers;
}

TEST(DeviceSim, ScenarioPlaysOneLinePerRequestAndRepeatsTheLast) {
  DeviceSim::Options options;
  // Four lines serve five requests, which makes the last one repeat the busy answer.
  options.scenario = "status 403\nframes 3; close\nframes 1; cut\nstatus 503 body busy\n";
  options.args = {"--rate", "0", "--payload-size", "100"};
  DeviceSim sim(options);

  const Fetch first = fetch(sim.stream_url());
  EXPECT_EQ(first.http_code, 403);

  const Fetch second = fetch(sim.stream_url());
  EXPECT_EQ(second.curl_exit, 0) << second.err;
  EXPECT_EQ(second.http_code, 200);
  const Split s2 = split_frames(second.body);
  EXPECT_EQ(s2.payloads.size(), 3u);
  EXPECT_EQ(s2.rest, "");
  expect_payloads(s2.payloads, 1, 100, 100);

  const Fetch third = fetch(sim.stream_url());
  // A cut leaves the chunked body without its end, which curl reports as a partial file although
  // the status was 200.
  EXPECT_EQ(third.curl_exit, kCurlPartialFile) << third.err;
  const Split s3 = split_frames(third.body);
  ASSERT_EQ(s3.payloads.size(), 1u);
  expect_payloads(s3.payloads, 1, 100, 100);
  // The cut frame: its length prefix and half of its bytes.
  const std::size_t frame_size = test::encode_frame(std::string(100, 'x')).size();
  // Just the encoded length matters here, so filler bytes stand for the real payload. The prefix
  // is sent whole and the remainder is halved, rounding down.
  EXPECT_EQ(s3.rest.size(), 4 + (frame_size - 4) / 2);
  // The prefix still announces the full frame, so a client goes on waiting for bytes that never
  // come.
  EXPECT_EQ(s3.rest.substr(0, 4), test::encode_frame(std::string(100, 'x')).substr(0, 4));

  for (int i = 0; i < 2; ++i) {
    const Fetch later = fetch(sim.stream_url());
    EXPECT_EQ(later.http_code, 503);
    EXPECT_EQ(later.body, "busy");
  }

  const auto log = sim.wait_for_requests(5);
  ASSERT_EQ(log.size(), 5u);
  const std::vector<int> statuses = {403, 200, 200, 503, 503};
  const std::vector<std::string> ends = {"completed", "completed", "aborted", "completed",
                                         "completed"};
  // The third request counts 1 frame: the one that was cut does not count as sent.
  const std::vector<std::uint64_t> frames = {0, 3, 1, 0, 0};
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    // The line number keeps rising past the end of the scenario, so the fifth request logs 5
    // although there are four lines.
    EXPECT_EQ(log[i].line, i + 1);
    EXPECT_EQ(log[i].status, statuses[i]);
    EXPECT_EQ(log[i].end, ends[i]);
    EXPECT_EQ(log[i].frames, frames[i]);
  }
}

TEST(DeviceSim, ScenarioStepsPutTheirBytesOnTheWire) {
  struct Case {
    const char* script;
    int curl_exit;
    std::size_t frames;  // leading well-formed frames, sequence numbers from 0
    std::string rest_hex;
    const char* end;
    double min_seconds;
  };
  // In the drip case two frames take at least 0.3 seconds at 10 ms a pause. That needs about 30
  // pauses, so the frames must go out in small pieces and not with one pause each.
  const std::vector<Case> cases = {
      {"frames 2; invalid", 0, 2, "020000000a05", "completed", 0},
      {"frames 1; huge", 0, 1, "ffffffff0a050a03", "completed", 0},
      {"burst 3; hex 01 02 03; close", 0, 3, "010203", "completed", 0},
      {"frames 2; abort", kCurlPartialFile, 2, "", "aborted", 0},
      {"abort", 52, 0, "", "aborted", 0},  // no response at all: curl's "empty reply"
      {"reset", 56, 0, "", "aborted", 0},  // a TCP reset: curl's "recv failure"
      {"stall 0.5; frames 1", 0, 1, "", "completed", 0.5},
      {"frames 1; drip 2 10; frames 1", 0, 4, "", "completed", 0.3},
      {"header X-Device sim; frames 1 rate 0", 0, 1, "", "completed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    DeviceSim::Options options;
    options.scenario = c.script;
    options.args = {"--payload-size", "8", "--rate", "0"};
    DeviceSim sim(options);
    const Fetch f = fetch(sim.stream_url());
    EXPECT_EQ(f.curl_exit, c.curl_exit) << f.err;
    const Split s = split_frames(f.body);
    EXPECT_EQ(s.payloads.size(), c.frames);
    // Sequence numbers run on from step to step: frames 1, drip 2 and frames 1 together give 0 to
    // 3.
    expect_payloads(s.payloads, 1, 8, 8);
    EXPECT_EQ(hex(s.rest), c.rest_hex);
    EXPECT_GE(f.seconds, c.min_seconds);
    const auto log = sim.wait_for_requests(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].end, c.end);
    EXPECT_EQ(log[0].frames, c.frames);
    // This holds for broken responses too; after abort or reset with nothing sent both sides are
    // 0.
    EXPECT_EQ(log[0].bytes, f.body.size());
  }
}

TEST(DeviceSim, GarbageIsNotAFrame) {
  DeviceSim::Options options;
  options.scenario = "frames 1; garbage 64";
  options.args = {"--rate", "0"};
  DeviceSim sim(options);
  const Fetch f = fetch(sim.stream_url());
  ASSERT_EQ(f.curl_exit, 0) << f.err;
  // Unlike split_frames, this decoder has a limit of 1048576 bytes and its message is checked,
  // because the point is that garbage gets reported.
  test::FrameDecoder decoder(1 << 20);
  std::vector<std::string> payloads;
  EXPECT_NE(decoder.feed(f.body, payloads), "");
  // The good frame ahead of the garbage must still be delivered.
  EXPECT_EQ(payloads.size(), 1u);
}

TEST(DeviceSim, NoticesAClientThatLeaves) {
  // While streaming, and while stalled (when the server is not writing).
  for (const char* script : {"frames inf rate 20", "frames 1; silence"}) {
    SCOPED_TRACE(script);
    DeviceSim::Options options;
    options.scenario = script;
    DeviceSim sim(options);
    // The second --max-time replaces the default of 60, so curl hangs up after one second.
    const Fetch f = fetch(sim.stream_url(), {"--max-time", "1"});
    EXPECT_EQ(f.curl_exit, kCurlTimeout);
    // Nothing tells the simulator that the client has gone except the connection itself, so the
    // entry appears once it notices the close.
    const auto log = sim.wait_for_requests(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].end, "client_closed");
    EXPECT_GE(log[0].frames, 1u);
  }
}

TEST(DeviceSim, SecondsEndsEachResponse) {
  DeviceSim sim({"--seconds", "0.5", "--rate", "20"});
  const Fetch f = fetch(sim.stream_url());
  EXPECT_EQ(f.curl_exit, 0) << f.err;
  EXPECT_GE(f.seconds, 0.5);
  const std::size_t frames = split_frames(f.body).payloads.size();
  EXPECT_GE(frames, 5u);
  // At 20 frames a second, half a second holds 10 or 11 frames. The upper bound leaves room for
  // one more, the lower one for a slow machine.
  EXPECT_LE(frames, 12u);
}

TEST(DeviceSim, SerialAndPathSelectTheStream) {
  DeviceSim sim({"--serial", "AB-12", "--frames", "1"});
  struct Case {
    std::string url;
    int status;
  };
  // With a serial configured, a wrong, missing or empty one is refused, and so is the right serial
  // on another path.
  const std::vector<Case> cases = {
      {sim.stream_url("AB-12"), 200},
      {sim.stream_url("AB-13"), 404},
      {sim.stream_url(), 404},
      {sim.stream_url(""), 404},
      {sim.base_url() + "/kovi-cgi/radar/other.cgi?serno=AB-12", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(fetch(c.url).http_code, c.status);
  }
  const auto log = sim.wait_for_requests(cases.size());
  ASSERT_EQ(log.size(), cases.size());
  EXPECT_EQ(log[0].query, "serno=AB-12");
  EXPECT_EQ(log[0].line, 1u);
  // Entries follow the order of the fetches, which run one at a time, so index 1 is the request
  // for AB-13.
  EXPECT_EQ(log[1].line, 0u);  // rejected requests do not use up scenario lines
}

TEST(DeviceSim, ServesHttpsWithAGeneratedCertificate) {
  const TempDir tmp("wenvo-tls");
  const TestCertificates certs = make_test_certificates(tmp.path());
  DeviceSim::Options options;
  options.args = {"--tls-cert", certs.server_cert, "--tls-key", certs.server_key, "--frames",
                  "3",          "--rate",          "0",         "--auth",         "digest"};
  options.password = "pw";
  DeviceSim sim(options);
  const std::string port = std::to_string(sim.port());
  const std::string path = "/kovi-cgi/radar/protobuf.cgi";
  struct Case {
    std::string url;
    std::vector<std::string> trust;
    int curl_exit;
  };
  // The certificate has to be valid for both the host name and the address, and its issuer is
  // found once through a file and once through a directory. The last case names no issuer, so curl
  // gives up during the handshake.
  const std::vector<Case> cases = {
      {"https://localhost:" + port + path, {"--cacert", certs.ca_cert}, 0},
      {"https://127.0.0.1:" + port + path, {"--capath", certs.ca_dir}, 0},
      {"https://localhost:" + port + path, {}, kCurlBadCertificate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.trust.empty() ? "" : " " + c.trust[0]));
    std::vector<std::string> args = {"--digest", "-u", "admin:pw"};
    args.insert(args.end(), c.trust.begin(), c.trust.end());
    const Fetch f = fetch(c.url, args);
    EXPECT_EQ(f.curl_exit, c.curl_exit) << f.err;
    if (c.curl_exit == 0) {
      EXPECT_EQ(f.http_code, 200);
      const Split s = split_frames(f.body);
      EXPECT_EQ(s.payloads.size(), 3u);
      // No seed or payload size was given, so these are the defaults: seed 1 and 256 bytes.
      expect_payloads(s.payloads, 1, 256, 256);
    }
  }
  // Each of the two accepted cases makes a request without credentials and then one with them, 2 x
  // 2 = 4. Where curl rejects the certificate it sends no request.
  const auto log = sim.wait_for_requests(4);  // two digest round trips
  ASSERT_GE(log.size(), 4u);
  EXPECT_TRUE(log.back().tls);
  EXPECT_EQ(log.back().user, "admin");
}

TEST(DeviceSim, ShutsDownCleanlyWithStreamsOpen) {
  DeviceSim::Options options;
  // The single frame shows that the response has begun; the silence then keeps it open until the
  // simulator is stopped.
  options.scenario = "frames 1 rate 0; silence";
  DeviceSim sim(options);
  CommandResult client;
  const TempDir out("wenvo-curl");
  const std::string body = out.path() + "/body";
  // Curl runs in a thread because it returns just when the stream ends, which stop brings about
  // below. The -N option turns off output buffering, so the first frame reaches the file at once
  // and the polling loop can see it.
  std::thread reader([&] {
    client =
        run_command({"curl", "-sS", "-N", "--max-time", "60", "-o", body, sim.stream_url()}, 90s);
  });
  // Wait until the first frame has arrived, so the stream is suspended in its silence.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The deadline keeps a stream that never starts from blocking the test; the check after the loop
  // then reports it.
  while (slurp(body).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(slurp(body).empty());
  EXPECT_EQ(sim.stop(), 0) << sim.stderr_text();
  // The thread writes client, so it must be joined before the exit code is read.
  reader.join();
  // Shutdown ends the connection without the final chunk, so the client can tell the stream was
  // broken off.
  EXPECT_EQ(client.exit_code, kCurlPartialFile) << client.err;
  // The process has already exited, so the log is complete and needs no waiting.
  const auto log = sim.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].end, "shutdown");
}

TEST(DeviceSim, ExitCodesForBadUsageAndRuntimeFailures) {
  const TempDir tmp("wenvo-usage");
  const std::string bad_scenario = tmp.write_file("bad", "frames 1\nframes many\n");
  // Holds a port for the whole test, so that the last case fails when it tries to bind the same
  // one.
  DeviceSim running;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  // Exit code 2 stands for bad usage, including an invalid scenario file, and 1 for failures met
  // at run time, such as a missing password file or a port in use.
  const std::vector<Case> cases = {
      {{"--help"}, 0, ""},
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"--rate", "5", "--bogus"}, 2, "unknown option --bogus"},
      {{"--rate"}, 2, "option --rate needs a value"},
      {{"-p", "65536"}, 2, "option -p: '65536' is not a port number"},
      {{"--loop=yes"}, 2, "option --loop takes no value"},
      {{"--auth", "basic"}, 2, "--password-file"},
      {{"--password", "x"}, 2, "never from the command line"},
      {{"--scenario", bad_scenario}, 2, "line 2"},
      {{"--auth", "basic", "--password-file", tmp.path() + "/missing"}, 1, "cannot open"},
      {{"--port", std::to_string(running.port())}, 1, "cannot start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {DeviceSim::binary_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandResult r = run_command(argv, 30s);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // An empty message is found in any text, so the --help case places no demand on standard
    // error.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.exit_code == 0) {
      // Help goes to standard output and has to describe the scenario steps as well as the
      // options.
      EXPECT_NE(r.out.find("status CODE"), std::string::npos);
    }
  }
  // The versions of the program and of the libraries it loaded.
  const CommandResult version = run_command({DeviceSim::binary_path(), "--version"}, 30s);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(
      std::regex_match(version.out, std::regex("wenvo-device-sim [0-9.]+\nlibmicrohttpd [0-9.]+\n"
                                               "OpenSSL [0-9][^\n]*\n")))
      << version.out;
  // The short option must print exactly the same text as the long one.
  EXPECT_EQ(run_command({DeviceSim::binary_path(), "-V"}, 30s).out, version.out);
}

}  // namespace
}  // namespace wenvo::test
