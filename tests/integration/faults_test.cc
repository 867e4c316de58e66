// SPDX-License-Identifier: MIT
// Failures of the sd-event and libcurl calls around a real transfer, injected by the
// fault-injection layer: each leaves its exact log line, and the engine then either goes on
// or stays idle as intended, without ever reporting twice or leaving the loop.

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "integration_support.h"

namespace wenvo::test {
namespace {

// The engine counts attempts as an int.
constexpr int kMaxReconnectAttempts = static_cast<int>(kDefaultMaxReconnectAttempts);

using expected::error_line;
using expected::kEasyInitFailedLine;
using expected::kEasyInitText;
using expected::kErrorPrefix;
using expected::warning_line;

std::string einval() { return std::strerror(EINVAL); }

class FaultTest : public IntegrationTest {
 protected:
  void TearDown() override {
    fault::reset();
    IntegrationTest::TearDown();
  }

  // Drives the engine's transfer to its end by calling libcurl from the test, without the
  // loop, so that its completion message is still queued when the loop next runs.
  void finish_transfer_outside_the_loop(ConsumerImpl& engine) {
    const auto deadline = SteadyClock::now() + 10s;
    int running = 1;
    while (running > 0 && SteadyClock::now() < deadline) {
      curl_multi_socket_action(engine.TEST_bridge().multi(), CURL_SOCKET_TIMEOUT, 0, &running);
      std::vector<int> fds;
      for (const auto& [fd, source] : engine.TEST_bridge().sockets()) fds.push_back(fd);
      for (const int fd : fds) {
        curl_multi_socket_action(engine.TEST_bridge().multi(), fd,
                                 CURL_CSELECT_IN | CURL_CSELECT_OUT, &running);
      }
      if (running > 0) usleep(2000);
    }
    ASSERT_EQ(running, 0) << "the transfer did not end";
    ASSERT_EQ(engine.stats().last_completion_code, 0) << "the message must still be queued";
  }

  fault::Reset reset_;
};

// ---- Completion code ---------------------------------------------------------------------

struct InfoCase {
  const char* name;
  CURLINFO info;
  int code;
  std::string line;  // empty: no line at all
};
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class UnreadableInfoTest : public FaultTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(UnreadableInfoTest, GivesTheCompletionCode) {
  const RefusingPort refusing;
  ConsumerImpl& engine = make_engine(refusing.port());
  engine.TEST_set_reconnect_attempts(kMaxReconnectAttempts);  // report the first failure
  fault::fail_always("curl_easy_getinfo", CURLE_UNKNOWN_OPTION, GetParam().info);
  engine.connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 10s));
  EXPECT_EQ(recorder_.errors[0].code, GetParam().code);
  // libcurl's text for the refused connection, whatever happened to the code.
  EXPECT_NE(recorder_.errors[0].text.find(std::to_string(refusing.port())), std::string::npos)
      << recorder_.errors[0].text;
  if (GetParam().line.empty()) {
    EXPECT_EQ(log_->text(), "");
  } else {
    EXPECT_EQ(log_->count(GetParam().line), 1) << log_->text();
  }
  expect_no_further_transfer();
}

INSTANTIATE_TEST_SUITE_P(
    Infos, UnreadableInfoTest,
    ::testing::Values(InfoCase{"OsErrno", CURLINFO_OS_ERRNO, -5,
                               warning_line(std::string(expected::kOsErrnoUnreadable) +
                                            curl_easy_strerror(CURLE_UNKNOWN_OPTION))},
                      InfoCase{"ResponseCode", CURLINFO_RESPONSE_CODE, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Arming the timers -------------------------------------------------------------------

struct ArmCase {
  const char* name;
  const char* function;
  long selector;
  const char* call;  // as named in the log line
};
void PrintTo(const ArmCase& c, std::ostream* os) { *os << c.name; }

const ArmCase kArmCases[] = {
    {"Now", "sd_event_now", fault::kAnySelector, "sd_event_now"},
    {"SetTime", "sd_event_source_set_time", fault::kAnySelector, "sd_event_source_set_time"},
    {"Enable", "sd_event_source_set_enabled", SD_EVENT_ONESHOT, "sd_event_source_set_enabled"},
};

class ScheduleReconnectFailureTest : public FaultTest,
                                     public ::testing::WithParamInterface<ArmCase> {};

// The call fails for as long as the refused transfer takes to end, so the failure hits the
// arming of the reconnect timer (and perhaps libcurl's timer on the way).
TEST_P(ScheduleReconnectFailureTest, LeavesTheEngineIdleWithoutAReport) {
  const RefusingPort refusing;
  make_consumer(refusing.port()).connect();
  fault::fail_always(GetParam().function, -EINVAL, GetParam().selector);
  ASSERT_TRUE(run_until([&] { return stats().last_completion_code != 0; }, 10s));
  fault::reset();

  EXPECT_EQ(stats().last_completion_code, -ECONNREFUSED);
  EXPECT_EQ(log_->count(error_line(expected::kScheduleReconnectSignature,
                                   std::string(GetParam().call) + ": " + einval())),
            1)
      << log_->text();
  expect_no_further_transfer(2500ms);
  EXPECT_EQ(stats().transfers_started, 1u);
  EXPECT_EQ(error_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Calls, ScheduleReconnectFailureTest, ::testing::ValuesIn(kArmCases),
                         [](const auto& info) { return std::string(info.param.name); });

class TimerCallbackFailureTest : public FaultTest, public ::testing::WithParamInterface<ArmCase> {};

// The first arming of libcurl's timer is the one that connect() asks for.
TEST_P(TimerCallbackFailureTest, IsLoggedAndANewConnectRecovers) {
  start_sim(std::nullopt);
  make_consumer(sim_->port());
  fault::fail_next(GetParam().function, -EINVAL, 0, 1, GetParam().selector);
  consumer_->connect();
  EXPECT_EQ(fault::failures(GetParam().function), 1);
  EXPECT_EQ(log_->count(error_line(expected::kTimerCallbackSignature,
                                   std::string(GetParam().call) + ": " + einval())),
            1)
      << log_->text();

  run_for(500ms);
  consumer_->connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 3; }, 10s));
  EXPECT_EQ(error_count(), 0u);
  EXPECT_EQ(log_->count_prefix(kErrorPrefix), 1) << log_->text();
}

INSTANTIATE_TEST_SUITE_P(Calls, TimerCallbackFailureTest, ::testing::ValuesIn(kArmCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The bridge --------------------------------------------------------------------------

TEST_F(FaultTest, RefusedIoSourceIsLogged) {
  start_sim(std::nullopt);
  make_consumer(sim_->port());
  fault::fail_next("epoll_ctl", -ENOMEM, 0, 1, EPOLL_CTL_ADD);
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return fault::failures("epoll_ctl") == 1; }, 5s));
  EXPECT_EQ(log_->count(warning_line(std::string("epoll_ctl: ") + std::strerror(ENOMEM))), 1)
      << log_->text();
  // libcurl names the socket again when its interest changes, and then it is watched.
  ASSERT_TRUE(run_until([&] { return payload_count() >= 3; }, 10s));
  expect_stream(0, 3);
  EXPECT_EQ(error_count(), 0u);
}

// A failed curl_multi_socket_action() in either handler that drives libcurl: the completion
// it left queued is handled all the same.
struct ActionCase {
  const char* name;
  // Calls the handler as the loop would, for a transfer that has ended but is not yet read.
  void (*trigger)(ConsumerImpl& engine, sd_event* loop);
  long socket;  // the failing call's socket argument
  CURLMcode code;
  const char* signature;  // of the handler, which logs the failure
};
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

void expire_libcurl_timer(ConsumerImpl& engine, sd_event* loop) {
  std::uint64_t now = 0;
  ASSERT_GE(sd_event_now(loop, CLOCK_MONOTONIC, &now), 0);
  ASSERT_GE(sd_event_source_set_time(engine.TEST_bridge().timer_source(), now), 0);
  ASSERT_GE(sd_event_source_set_enabled(engine.TEST_bridge().timer_source(), SD_EVENT_ONESHOT), 0);
}

// A readable descriptor in the bridge's epoll set, as a socket libcurl watches would be; it
// stays open for the rest of the test.
void report_socket_readable(ConsumerImpl& engine, sd_event*) {
  static thread_local int readable = -1;
  if (readable < 0) readable = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(readable, 0) << strerror(errno);
  ASSERT_TRUE(engine.TEST_bridge().TEST_watch_input(readable)) << strerror(errno);
}

class FailedSocketActionTest : public FaultTest,
                               public ::testing::WithParamInterface<ActionCase> {};

TEST_P(FailedSocketActionTest, IsLoggedAndTheQueuedCompletionHandled) {
  const RefusingPort refusing;
  ConsumerImpl& engine = make_engine(refusing.port());
  engine.connect();
  finish_transfer_outside_the_loop(engine);

  fault::fail_next("curl_multi_socket_action", GetParam().code, 0, 1, GetParam().socket);
  ASSERT_NO_FATAL_FAILURE(GetParam().trigger(engine, loop_.get()));
  ASSERT_TRUE(run_until([&] { return engine.stats().last_completion_code != 0; }, 5s));

  EXPECT_EQ(fault::failures("curl_multi_socket_action"), 1);
  EXPECT_EQ(
      log_->count(error_line(GetParam().signature, std::string(expected::kSocketActionFailed) +
                                                       curl_multi_strerror(GetParam().code))),
      1)
      << log_->text();
  EXPECT_EQ(engine.stats().last_completion_code, -ECONNREFUSED);
  // Handled like any completion: a reconnection about 1 s later.
  ASSERT_TRUE(run_until([&] { return engine.stats().transfers_started >= 2; }, 5s));
  EXPECT_EQ(engine.stats().reconnect_attempts, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, FailedSocketActionTest,
    ::testing::Values(ActionCase{"TimerExpired", &expire_libcurl_timer, CURL_SOCKET_TIMEOUT,
                                 CURLM_INTERNAL_ERROR, expected::kTimerExpiredSignature},
                      ActionCase{"SocketActivity", &report_socket_readable, fault::kAnySelector,
                                 CURLM_BAD_SOCKET, expected::kSocketActivitySignature}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed action on one consumer's socket is that consumer's to log, not its neighbour's.
TEST_F(FaultTest, FailedActionOnASocketGoesToItsOwnerOnly) {
  start_sim("frames inf");
  ConsumerImpl& a = make_engine(sim_->port());
  ConsumerImpl b(loop_.get());
  b.replace_url(device_url("127.0.0.1", sim_->port()));
  b.TEST_set_credentials(kUser, kPassword);
  std::size_t b_frames = 0;
  b.replace_data_callback([&](const unsigned char*, std::size_t) { ++b_frames; });
  b.replace_error_callback([](int, const char*) {});
  std::vector<std::string> a_lines;
  std::vector<std::string> b_lines;
  a.replace_log_callback([&](int, const char* line) { a_lines.emplace_back(line); });
  b.replace_log_callback([&](int, const char* line) { b_lines.emplace_back(line); });
  a.connect();
  b.connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 2 && b_frames >= 2; }, 10s));

  // A's socket, found by its handle among those the loop's bridge watches.
  int a_socket = -1;
  ASSERT_TRUE(run_until(
      [&] {
        for (const auto& [fd, watched] : a.TEST_bridge().sockets()) {
          if (watched.easy == a.TEST_transfer()) a_socket = fd;
        }
        return a_socket >= 0;
      },
      5s));
  fault::fail_next("curl_multi_socket_action", CURLM_BAD_SOCKET, 0, 1, a_socket);
  ASSERT_TRUE(run_until([&] { return fault::failures("curl_multi_socket_action") == 1; }, 5s));

  const std::string line = std::string(expected::kSocketActivitySignature) + ": " +
                           expected::kSocketActionFailed + curl_multi_strerror(CURLM_BAD_SOCKET);
  EXPECT_EQ(std::count(a_lines.begin(), a_lines.end(), line), 1);
  EXPECT_EQ(std::count(b_lines.begin(), b_lines.end(), line), 0);
}

// ---- Re-arming the no-frames timer -------------------------------------------------------

// A timer that could not be switched on after a frame is switched on by the next one.
TEST_F(FaultTest, RefusedRearmingAfterAFrameKeepsTheStream) {
  start_sim(std::nullopt);
  make_consumer(sim_->port());
  recorder_.on_payload = [&](const std::string&) {
    // The next timer switched on is the no-frames timer, re-armed after this very frame.
    if (payload_count() == 1) {
      fault::fail_next("sd_event_source_set_enabled", -EINVAL, 0, 1, SD_EVENT_ONESHOT);
    }
  };
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return payload_count() >= 10; }, 10s));
  EXPECT_EQ(fault::failures("sd_event_source_set_enabled"), 1);
  EXPECT_EQ(log_->count(warning_line("sd_event_source_set_enabled: " + einval())), 1)
      << log_->text();
  EXPECT_EQ(log_->count_prefix(warning_line("No frames received")), 0) << log_->text();
  EXPECT_EQ(stats().transfers_started, 1u);
  expect_stream(0, 10);
}

// ---- Reconnections that cannot be set up -------------------------------------------------

struct RetryCase {
  const char* name;
  const char* scenario;
  double min_gap;  // seconds between the last frame of the first stream and the next frame
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class FailedReconnectionTest : public FaultTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(FailedReconnectionTest, CountsAsAnAttemptAndIsRetriedOneSecondLater) {
  start_sim(GetParam().scenario);
  make_consumer(sim_->port()).connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 2; }, 10s));
  fault::fail_next("curl_easy_init", 0);

  ASSERT_TRUE(run_until([&] { return payload_count() >= 3; }, 20s));
  EXPECT_EQ(fault::failures("curl_easy_init"), 1);
  EXPECT_EQ(log_->count(kEasyInitFailedLine), 1) << log_->text();
  EXPECT_EQ(log_->count(expected::reconnection_not_set_up_line(1, kEasyInitText)), 1)
      << log_->text();
  EXPECT_EQ(log_->count(expected::receiving_again_line(2)), 1) << log_->text();
  const double gap = seconds_between(recorder_.payload_times[1], recorder_.payload_times[2]);
  EXPECT_GE(gap, GetParam().min_gap);
  EXPECT_LE(gap, GetParam().min_gap + 4.0);
  EXPECT_EQ(stats().transfers_started, 2u);
  EXPECT_EQ(stats().reconnect_attempts, 2u);
  EXPECT_EQ(error_count(), 0u);
  expect_stream(2, 3);
}

INSTANTIATE_TEST_SUITE_P(Timers, FailedReconnectionTest,
                         ::testing::Values(
                             // Reconnect timer: 1 s after the end, the failure, 1 s more.
                             RetryCase{"AfterTheEnd", "frames 2; close\nframes inf", 1.8},
                             // No-frames timer: 5 s of silence, the failure, 1 s more.
                             RetryCase{"AfterSilence", "frames 2; silence\nframes inf", 5.8}),
                         [](const auto& info) { return std::string(info.param.name); });

// disconnect() or connect() from the log callback on either line of a reconnection that
// cannot be set up: the engine leaves the course to that call instead of re-arming its timer.
struct SetUpLineCase {
  const char* name;
  std::string line;  // as the log callback gets it
  bool connect;      // else disconnect
};
void PrintTo(const SetUpLineCase& c, std::ostream* os) { *os << c.name; }

class SetUpLineCallTest : public FaultTest, public ::testing::WithParamInterface<SetUpLineCase> {};

TEST_P(SetUpLineCallTest, TheApplicationsCallWins) {
  start_sim("frames 2; close\nframes inf");
  make_consumer(sim_->port());
  consumer_->set_reconnect_policy(3, 100ms);
  bool called = false;
  consumer_->set_log_callback([&](int, const char* line) {
    if (called || line != GetParam().line) return;
    called = true;
    if (GetParam().connect) {
      consumer_->connect();
    } else {
      consumer_->disconnect();
    }
  });
  consumer_->connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 2; }, 10s));
  fault::fail_next("curl_easy_init", 0);
  ASSERT_TRUE(run_until([&] { return called; }, 5s));
  run_for(1000ms);

  if (GetParam().connect) {
    // The one transfer the application asked for, and no retry of the failed one beside it.
    EXPECT_EQ(stats().transfers_started, 2u);
    EXPECT_GE(payload_count(), 4u);
    expect_stream(2, payload_count());
  } else {
    EXPECT_EQ(stats().transfers_started, 1u);
    EXPECT_EQ(stats().state, ConnectionState::kIdle);
    EXPECT_EQ(payload_count(), 2u);
  }
  EXPECT_EQ(error_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SetUpLineCallTest,
    ::testing::Values(
        SetUpLineCase{"EasyInitDisconnect", kEasyInitFailedLine + 3, false},
        SetUpLineCase{"EasyInitConnect", kEasyInitFailedLine + 3, true},
        SetUpLineCase{"NotSetUpDisconnect",
                      expected::reconnection_not_set_up_line(1, kEasyInitText).substr(3), false},
        SetUpLineCase{"NotSetUpConnect",
                      expected::reconnection_not_set_up_line(1, kEasyInitText).substr(3), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, ReconnectionThatCannotBeSetUpIsReportedOnceTheAttemptsAreUsedUp) {
  const RefusingPort refusing;
  ConsumerImpl& engine = make_engine(refusing.port());
  engine.TEST_set_reconnect_attempts(kMaxReconnectAttempts - 1);  // one reconnection left
  engine.connect();
  fault::fail_always("curl_easy_init", 0);

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 10s));
  EXPECT_EQ(recorder_.errors[0].code, expected::kSetupCode);
  EXPECT_EQ(recorder_.errors[0].text, kEasyInitText);
  EXPECT_EQ(log_->count(kEasyInitFailedLine), 1) << log_->text();
  EXPECT_EQ(log_->count_prefix(warning_line("Reconnection attempt")), 0) << log_->text();
  EXPECT_EQ(engine.TEST_reconnect_attempts(), kMaxReconnectAttempts);
  EXPECT_EQ(engine.stats().transfers_started, 1u);
  expect_no_further_transfer();
  EXPECT_EQ(error_count(), 1u);
}

// A connect() from inside libcurl sets up its transfer on a later pass of the loop, where no
// caller can catch a failure: it goes to the error callback instead.
TEST_F(FaultTest, DeferredSetUpThatFailsIsReportedAsMinus5) {
  start_sim("frames inf");
  make_consumer(sim_->port());
  recorder_.on_payload = [&](const std::string&) {
    if (payload_count() != 2) return;
    fault::fail_next("curl_easy_init", 0);
    consumer_->connect();  // must not throw here
  };
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 10s));
  EXPECT_EQ(recorder_.errors[0].code, kErrorSetup);
  EXPECT_EQ(recorder_.errors[0].text, kEasyInitText);
  EXPECT_EQ(log_->count(kEasyInitFailedLine), 1) << log_->text();
  EXPECT_EQ(payload_count(), 2u);
  EXPECT_EQ(stats().state, ConnectionState::kFailed);
  expect_no_further_transfer();

  // The application's own connect() afterwards works as ever.
  consumer_->connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 5; }, 10s));
  expect_stream(2, 5);
}

// ---- Reports without an error callback ---------------------------------------------------

struct NoCallbackCase {
  const char* name;
  const char* scenario;
  std::string line;
};
void PrintTo(const NoCallbackCase& c, std::ostream* os) { *os << c.name; }

class NoErrorCallbackTest : public FaultTest,
                            public ::testing::WithParamInterface<NoCallbackCase> {};

TEST_P(NoErrorCallbackTest, ReportGoesToTheLog) {
  start_sim(GetParam().scenario);
  make_consumer(sim_->port()).connect();
  consumer_->set_error_callback(nullptr);

  const std::string& line = GetParam().line;
  ASSERT_TRUE(run_until([&] { return log_->count(line) > 0; }, 10s)) << log_->text();
  EXPECT_EQ(stats().error_reports, 1u);
  expect_no_further_transfer();
  EXPECT_EQ(log_->count(line), 1);
  EXPECT_EQ(log_->count_prefix(kErrorPrefix), 1) << log_->text();
}

INSTANTIATE_TEST_SUITE_P(
    Reports, NoErrorCallbackTest,
    ::testing::Values(
        NoCallbackCase{"Forbidden", "status 403", expected::no_error_callback_line(403, "")},
        NoCallbackCase{"InvalidFrame", "frames 1; invalid; silence",
                       expected::no_error_callback_line(expected::kProtocolCode,
                                                        expected::kInvalidFrameText)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wenvo::test
