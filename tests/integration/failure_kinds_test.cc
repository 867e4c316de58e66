// SPDX-License-Identifier: MIT
// What an application sees of each kind of failure, against the simulator in real time: the
// warning per failed attempt, the kind and code kept as the last failure, whether the
// failure is retried or final, and the state change records with their causes. Also the
// allowed authentication methods and the teardowns inside libcurl that log nothing.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "integration_support.h"

namespace wenvo {

inline void PrintTo(FailureKind kind, std::ostream* os) { *os << failure_kind_name(kind); }

}  // namespace wenvo

namespace wenvo::test {
namespace {

using State = ConnectionState;
constexpr char kTransferFailed[] = "<4>Transfer failed: ";

// The state change records a consumer hands over, kept whole.
struct ChangeLog {
  std::vector<StateChange> changes;
  StateChangeCallback callback() {
    return [this](const StateChange& change) { changes.push_back(change); };
  }
  std::vector<State> states() const {
    std::vector<State> out;
    for (const StateChange& change : changes) out.push_back(change.state);
    return out;
  }
};

enum class Target { kSim, kRefusedPort, kInvalidName };
enum class Tls { kOff, kUntrusted, kToPlainPort };

struct CauseCase {
  const char* name = "";
  std::optional<std::string> scenario;
  std::vector<std::string> sim_args;
  Target target = Target::kSim;
  Tls tls = Tls::kOff;
  std::string serial;
  std::string password = "pw-Zq81xRk";
  bool final_login_statuses = false;     // set_final_statuses({401, 403, 404}), as the CLI does
  bool out_of_descriptors = false;       // every descriptor taken from connect() on
  std::vector<FailureKind> final_kinds;  // set_final_failure_kinds()
  FailureKind kind = FailureKind::kNone;
  std::optional<int> code;     // the report's code, where it is fixed
  const char* text_part = "";  // in the last failure's text
  bool final = false;          // reported at once, no reconnection attempts
};
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Takes every free descriptor under a soft limit lowered to just above those open now, so
// the next socket() fails with EMFILE; gives them and the limit back when it goes.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorShortage() {
    for (const int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

class FailureCauseTest : public IntegrationTest, public ::testing::WithParamInterface<CauseCase> {
 protected:
  // The simulator and the consumer the case describes.
  Consumer& set_up(const CauseCase& c, const RefusingPort& refused) {
    std::vector<std::string> sim_args = c.sim_args;
    if (c.tls == Tls::kUntrusted) {
      const TestCertificates certs = make_test_certificates(certs_dir_.path());
      sim_args.insert(sim_args.end(),
                      {"--tls-cert", certs.server_cert, "--tls-key", certs.server_key});
    }
    start_sim(c.scenario, sim_args);
    Consumer& consumer = make_consumer(
        c.target == Target::kRefusedPort ? refused.port() : sim_->port(), c.serial, c.password);
    if (c.target == Target::kInvalidName) {
      // RFC 6761: never resolves.
      consumer.set_host("no-such-device.invalid", sim_->port(), kUser, c.password, c.serial);
    }
    if (c.tls != Tls::kOff) consumer.set_use_tls(true);
    // A CA that signed nothing the device shows.
    if (c.tls == Tls::kUntrusted) {
      consumer.set_ca_file(make_test_certificates(other_dir_.path()).ca_cert);
    }
    if (c.final_login_statuses) consumer.set_final_statuses({401, 403, 404});
    if (!c.final_kinds.empty()) consumer.set_final_failure_kinds(c.final_kinds);
    consumer.set_reconnect_policy(2, 50ms);
    consumer.set_first_frame_timeout(300ms);
    return consumer;
  }

  // One warning per retried attempt, naming the reason and the next attempt; none for the
  // failure that was reported.
  void expect_warnings(const CauseCase& c, const Failure& last) {
    const bool timed_out = c.kind == FailureKind::kNoFrames;
    EXPECT_EQ(log_->count_prefix(kTransferFailed), c.final || timed_out ? 0 : 2);
    if (timed_out) {
      EXPECT_EQ(log_->count("<4>No frames received in 0.3 seconds, reconnecting."),
                c.final ? 0 : 2);
    }
    if (c.final || timed_out) return;
    // The reason of each attempt as libcurl put it then (a TLS error may read differently
    // from one attempt to the next), the delay and the next attempt.
    std::vector<std::string> warnings;
    for (const std::string& line : log_->lines()) {
      if (line.rfind(kTransferFailed, 0) == 0) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 2u);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const std::string& line = warnings[attempt - 1];
      const std::string tail =
          "; reconnecting in 0.05 s (attempt " + std::to_string(attempt) + " of 2).";
      ASSERT_GT(line.size(), tail.size() + sizeof kTransferFailed);
      EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
      if (c.kind != FailureKind::kTls) {
        EXPECT_EQ(line, std::string(kTransferFailed) + last.text + tail);
      }
    }
  }

  // The records: each cause where it belongs, the attempt, the counters of the moment.
  static void expect_records(const CauseCase& c, const std::vector<StateChange>& changes) {
    const bool timed_out = c.kind == FailureKind::kNoFrames;
    unsigned transfers_seen = 0;
    for (const StateChange& change : changes) {
      EXPECT_EQ(change.stats.state, change.state);
      const bool caused = change.state == State::kWaitingToReconnect ||
                          change.state == State::kFailed ||
                          (timed_out && change.state == State::kConnecting && change.attempt > 0);
      EXPECT_EQ(change.failure.kind, caused ? c.kind : FailureKind::kNone)
          << connection_state_name(change.state) << " attempt " << change.attempt;
      if (change.state == State::kConnecting) {
        EXPECT_EQ(change.attempt, transfers_seen);
        // Recorded before the transfer of a reconnection was counted, or just after.
        EXPECT_LE(change.stats.transfers_started, transfers_seen + 1u);
        ++transfers_seen;
      }
    }
  }

  // connecting, then per retried attempt waiting (or, for a timeout, nothing) and connecting,
  // then failed.
  static std::vector<State> expected_states(const CauseCase& c) {
    const bool timed_out = c.kind == FailureKind::kNoFrames;
    std::vector<State> expected{State::kConnecting};
    for (int attempt = 1; attempt <= (c.final ? 0 : 2); ++attempt) {
      if (!timed_out) expected.push_back(State::kWaitingToReconnect);
      expected.push_back(State::kConnecting);
    }
    expected.push_back(State::kFailed);
    return expected;
  }

  TempDir certs_dir_{"wenvo-kinds-certs"};
  TempDir other_dir_{"wenvo-kinds-other"};
};

// Two reconnection attempts, 50 ms apart: a retried failure makes three transfers, two
// warnings and the records connecting, waiting, connecting, waiting, connecting, failed.
TEST_P(FailureCauseTest, IsSortedWarnedAndRecorded) {
  const CauseCase& c = GetParam();
  const RefusingPort refused;
  Consumer& consumer = set_up(c, refused);
  ChangeLog log;
  consumer.set_state_change_callback(log.callback());
  std::optional<DescriptorShortage> shortage;
  if (c.out_of_descriptors) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
    shortage.emplace();
  }
  consumer.connect();

  ASSERT_TRUE(run_until(
      [&] {
        return error_count() >= 1 && !log.changes.empty() &&
               log.changes.back().state == State::kFailed;
      },
      30s));
  const int transfers = c.final ? 1 : 3;
  EXPECT_EQ(stats().transfers_started, static_cast<std::uint64_t>(transfers));
  const Failure& last = stats().last_failure;
  EXPECT_EQ(last.kind, c.kind);
  EXPECT_EQ(last.code, recorder_.errors[0].code);
  if (c.code) {
    EXPECT_EQ(recorder_.errors[0].code, *c.code);
  }
  EXPECT_NE(std::string(last.text).find(c.text_part), std::string::npos) << last.text;
  expect_warnings(c, last);

  ASSERT_EQ(log.states(), expected_states(c));
  expect_records(c, log.changes);
  const StateChange& failed = log.changes.back();
  EXPECT_EQ(failed.attempt, c.final ? 0u : 2u);
  EXPECT_EQ(failed.stats.error_reports, 1u);
  EXPECT_EQ(failed.stats.transfers_started, static_cast<std::uint64_t>(transfers));
  EXPECT_EQ(failed.failure.code, recorder_.errors[0].code);
  EXPECT_STREQ(failed.failure.text, last.text);
  EXPECT_EQ(log_->count_prefix("<3>"), 0);
}

// A case of `kind`; `tweak` sets what sets it apart.
CauseCase cause(const char* name, FailureKind kind, std::optional<int> code, const char* text_part,
                bool final, const std::function<void(CauseCase&)>& tweak) {
  CauseCase c;
  c.name = name;
  c.kind = kind;
  c.code = code;
  c.text_part = text_part;
  c.final = final;
  tweak(c);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailureCauseTest,
    ::testing::Values(
        cause("WrongPassword", FailureKind::kHttpStatus, 401, "HTTP status 401", false,
              [](CauseCase& c) {
                c.sim_args = {"--auth", "digest"};
                c.password = "wrong";
              }),
        cause("WrongPasswordFinal", FailureKind::kHttpStatus, 401, "HTTP status 401", true,
              [](CauseCase& c) {
                c.sim_args = {"--auth", "digest"};
                c.password = "wrong";
                c.final_login_statuses = true;
              }),
        cause("WrongSerialFinal", FailureKind::kHttpStatus, 404, "HTTP status 404", true,
              [](CauseCase& c) {
                c.sim_args = {"--serial", "X1"};
                c.serial = "X2";
                c.final_login_statuses = true;
              }),
        cause("Forbidden", FailureKind::kHttpStatus, 403, "HTTP status 403", true,
              [](CauseCase& c) { c.scenario = "status 403"; }),
        cause("RefusedPort", FailureKind::kConnect, -ECONNREFUSED, "onnect", false,
              [](CauseCase& c) { c.target = Target::kRefusedPort; }),
        cause("UnresolvableName", FailureKind::kResolve, std::nullopt, "no-such-device.invalid",
              false, [](CauseCase& c) { c.target = Target::kInvalidName; }),
        cause("TlsVerificationFails", FailureKind::kTls, std::nullopt, "certificate", false,
              [](CauseCase& c) { c.tls = Tls::kUntrusted; }),
        // Marked final, the same failures end at the first transfer; the other kinds listed
        // change nothing.
        cause("TlsVerificationFailsFinal", FailureKind::kTls, std::nullopt, "certificate", true,
              [](CauseCase& c) {
                c.tls = Tls::kUntrusted;
                c.final_kinds = {FailureKind::kTls, FailureKind::kNone};
              }),
        cause("RefusedPortFinal", FailureKind::kConnect, -ECONNREFUSED, "onnect", true,
              [](CauseCase& c) {
                c.target = Target::kRefusedPort;
                c.final_kinds = {FailureKind::kConnect};
              }),
        cause("WrongPasswordFinalKind", FailureKind::kHttpStatus, 401, "HTTP status 401", true,
              [](CauseCase& c) {
                c.sim_args = {"--auth", "digest"};
                c.password = "wrong";
                c.final_kinds = {FailureKind::kHttpStatus};
              }),
        cause("RefusedPortOtherKindsFinal", FailureKind::kConnect, -ECONNREFUSED, "onnect", false,
              [](CauseCase& c) {
                c.target = Target::kRefusedPort;
                c.final_kinds = {FailureKind::kTls, FailureKind::kHttpStatus};
              }),
        cause("HeadersThenSilenceFinal", FailureKind::kNoFrames, kErrorNoFrames,
              "No frames received in 0.3 seconds", true,
              [](CauseCase& c) {
                c.scenario = "begin; silence";
                c.final_kinds = {FailureKind::kNoFrames};
              }),
        cause("TlsToAPlainPort", FailureKind::kTls, std::nullopt, "", false,
              [](CauseCase& c) { c.tls = Tls::kToPlainPort; }),
        // libcurl reports no error number for a socket it could not open.
        cause("OutOfDescriptors", FailureKind::kSetup, -EMFILE,
              "Could not open a socket: Too many open files", false,
              [](CauseCase& c) { c.out_of_descriptors = true; }),
        cause("HeadersThenSilence", FailureKind::kNoFrames, kErrorNoFrames,
              "No frames received in 0.3 seconds", false,
              [](CauseCase& c) { c.scenario = "begin; silence"; })),
    [](const auto& info) { return std::string(info.param.name); });

// A stream that ends after frames is no failed attempt: no warning, but its record says why
// the consumer waits.
TEST_F(IntegrationTest, StreamThatEndsIsRecordedWithoutAWarning) {
  start_sim("frames 2; close\nframes inf");
  Consumer& consumer = make_consumer(sim_->port());
  consumer.set_reconnect_policy(2, 50ms);
  ChangeLog log;
  consumer.set_state_change_callback(log.callback());
  consumer.connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 4; }, 20s));
  EXPECT_EQ(log_->count_prefix(kTransferFailed), 0);
  ASSERT_GE(log.changes.size(), 4u);
  EXPECT_EQ(log.states(),
            (std::vector<State>{State::kConnecting, State::kStreaming, State::kWaitingToReconnect,
                                State::kConnecting, State::kStreaming}));
  EXPECT_EQ(log.changes[2].failure.kind, FailureKind::kClosed);
  EXPECT_EQ(log.changes[2].failure.code, 200);
  EXPECT_STREQ(log.changes[2].failure.text, "The device ended the stream (HTTP status 200)");
  EXPECT_EQ(log.changes[1].stats.frames_delivered, 1u);
  EXPECT_EQ(log.changes[3].attempt, 1u);
  EXPECT_EQ(log.changes[4].attempt, 0u);  // stream data starts the count again
  EXPECT_EQ(stats().last_failure.kind, FailureKind::kClosed);
}

// The state callback runs in place: its captures last from one change to the next, in
// either form.
TEST_F(IntegrationTest, StateCallbacksRunInPlace) {
  start_sim("frames 1; close\nstatus 403");
  Consumer& consumer = make_consumer(sim_->port());
  consumer.set_reconnect_policy(2, 50ms);
  std::vector<int> counts;
  consumer.set_state_callback([&counts, calls = 0](State) mutable { counts.push_back(++calls); });
  consumer.connect();
  ASSERT_TRUE(run_until([&] { return counts.size() >= 5; }, 20s));
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4, 5}));

  std::vector<int> record_counts;
  consumer.set_state_change_callback([&record_counts, calls = 0](const StateChange&) mutable {
    record_counts.push_back(++calls);
  });
  consumer.disconnect();
  consumer.connect();
  ASSERT_TRUE(run_until([&] { return record_counts.size() >= 3; }, 20s));
  EXPECT_EQ(record_counts, (std::vector<int>{1, 2, 3}));
}

// ---- Authentication methods --------------------------------------------------------------

struct AuthMethodCase {
  const char* name;
  const char* offered;  // the simulator's --auth
  AuthMethods allowed;
  const char* presented;  // what the simulator saw on the request that streamed; null: none
};
void PrintTo(const AuthMethodCase& c, std::ostream* os) { *os << c.name; }

class AuthMethodTest : public IntegrationTest,
                       public ::testing::WithParamInterface<AuthMethodCase> {};

// A device that offers only a method that is not allowed gets no credentials in it: the
// attempt fails with its 401.
TEST_P(AuthMethodTest, OnlyTheAllowedMethodIsUsed) {
  const AuthMethodCase& c = GetParam();
  start_sim(std::nullopt, {"--auth", c.offered});
  Consumer& consumer = make_consumer(sim_->port());
  consumer.set_auth_methods(c.allowed);
  consumer.set_final_statuses({401});
  consumer.connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 2 || error_count() >= 1; }, 20s));
  if (c.presented) {
    EXPECT_EQ(error_count(), 0u);
    const std::size_t ended = sim_->requests().size();
    consumer.disconnect();
    const std::vector<SimRequest> done = sim_->wait_for_requests(ended + 1, 5s);
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back().status, 200);
    EXPECT_EQ(done.back().auth, c.presented);
    return;
  }
  const std::vector<SimRequest> requests = sim_->wait_for_requests(1, 5s);
  ASSERT_EQ(error_count(), 1u);
  EXPECT_EQ(recorder_.errors[0].code, 401);
  EXPECT_EQ(stats().last_failure.kind, FailureKind::kHttpStatus);
  for (const SimRequest& request : requests) {
    EXPECT_NE(request.auth, c.offered) << "credentials sent in a refused method";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, AuthMethodTest,
    ::testing::Values(
        AuthMethodCase{"DigestOnlyRefusesBasic", "basic", AuthMethods::kDigest, nullptr},
        AuthMethodCase{"DigestOnlyTakesDigest", "digest", AuthMethods::kDigest, "digest"},
        AuthMethodCase{"BasicOnlyRefusesDigest", "digest", AuthMethods::kBasic, nullptr},
        AuthMethodCase{"BasicOnlyPicksBasicOfBoth", "any", AuthMethods::kBasic, "basic"},
        AuthMethodCase{"AnyPicksDigestOfBoth", "any", AuthMethods::kAny, "digest"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Teardowns inside libcurl ------------------------------------------------------------

struct TeardownCase {
  const char* name;
  const char* scenario;
  // Called once from the data callback (with the payload count) or from the error report.
  std::function<void(Consumer&)> from_data;
  std::function<void(Consumer&)> from_report;
  bool streams_again;  // a new transfer delivers frames afterwards
};
void PrintTo(const TeardownCase& c, std::ostream* os) { *os << c.name; }

class TeardownTest : public IntegrationTest, public ::testing::WithParamInterface<TeardownCase> {};

// The documented calls that tear a transfer down inside libcurl's callbacks leave no line:
// the handle is parked for the deferred cleanup without the removal libcurl refuses there.
TEST_P(TeardownTest, InsideLibcurlLogsNothing) {
  const TeardownCase& c = GetParam();
  start_sim(c.scenario);
  Consumer& consumer = make_consumer(sim_->port());
  bool called = false;
  recorder_.on_payload = [&](const std::string&) {
    if (c.from_data && !called) {
      called = true;
      c.from_data(*consumer_);
    }
  };
  recorder_.on_error = [&](int, const std::string&) {
    if (c.from_report && !called) {
      called = true;
      c.from_report(*consumer_);
    }
  };
  consumer.connect();
  ASSERT_TRUE(run_until([&] { return called; }, 20s));
  if (c.streams_again) {
    ASSERT_TRUE(
        run_until([&] { return stats().transfers_started >= 2 && payload_count() >= 3; }, 20s));
  } else {
    run_for(300ms);
    EXPECT_EQ(stats().state, State::kIdle);
  }
  EXPECT_EQ(log_->text().find("curl_multi_remove_handle"), std::string::npos) << log_->text();
  EXPECT_EQ(log_->count_prefix("<4>"), 0) << log_->text();
  EXPECT_EQ(log_->count_prefix("<3>"), 0) << log_->text();
}

INSTANTIATE_TEST_SUITE_P(
    Actions, TeardownTest,
    ::testing::Values(TeardownCase{"DisconnectFromData", "frames inf",
                                   [](Consumer& c) { c.disconnect(); }, nullptr, false},
                      TeardownCase{"ConnectFromData", "frames 1; silence\nframes inf",
                                   [](Consumer& c) { c.connect(); }, nullptr, true},
                      TeardownCase{"ConnectAfterInvalidFrame",
                                   "frames 1; invalid; silence\nframes inf", nullptr,
                                   [](Consumer& c) { c.connect(); }, true},
                      TeardownCase{"ConnectAfterHugeFrame", "frames 1; huge; silence\nframes inf",
                                   nullptr, [](Consumer& c) { c.connect(); }, true},
                      TeardownCase{"DisconnectAfterInvalidFrame", "frames 1; invalid; silence",
                                   nullptr, [](Consumer& c) { c.disconnect(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wenvo::test
