// SPDX-License-Identifier: MIT
// What an application sets beyond the device: the log sink, the limits and their checks,
// the version, and the flood limit taking effect with the next transfer.

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "consumer_impl.h"
#include "fault_injection.h"
#include "unit_support.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks what an application sets through the public Consumer interface by its effect on the
// engine behind it. The log tests connect without a network, fetch the engine of that transfer and
// call its timer callbacks directly, so that a log line appears on demand; then they compare where
// it landed, in the callback or on standard error. The limit tests set values first and connect
// afterwards, because a transfer keeps the limits it was started with.
#define STR_(x) #x
// Two steps, so that the argument is expanded before it becomes text: for a macro defined as 2
// this gives "2", while STR_ alone would give the macro's name.
#define STR(x) STR_(x)

TEST(Version, HeaderMacrosFollowTheProjectAndTheLibraryAgrees) {
  const std::string header = STR(WENVO_CONSUMER_VERSION_MAJOR) "." STR(
      WENVO_CONSUMER_VERSION_MINOR) "." STR(WENVO_CONSUMER_VERSION_PATCH);
  EXPECT_EQ(header, WENVO_PROJECT_VERSION);
  EXPECT_EQ(std::string(version()), header);
}

struct LogLine {
  int priority;
  std::string line;
  bool operator==(const LogLine& other) const {
    return priority == other.priority && line == other.line;
  }
};
// googletest finds this by argument-dependent lookup when a match fails; without it a failure
// would show raw bytes.
void PrintTo(const LogLine& l, std::ostream* os) {
  *os << "{" << l.priority << ", " << l.line << "}";
}

class LogCallbackTest : public ::testing::Test {
 protected:
  LogCallbackTest() {
    // The transfer must be set up first: engine_of_last_transfer() reads the pointer that
    // connect() handed to libcurl.
    harness_.connect_recording();
    engine_ = ConsumerHarness::engine_of_last_transfer();
  }
  void record_lines() {
    harness_.consumer().set_log_callback([this](int priority, const char* line) {
      lines_.push_back({priority, line});
    });
  }

  ConsumerHarness harness_;
  // Declared after harness_ and so destroyed before it: no planned fault is left when the consumer
  // is torn down.
  const fault::Reset reset_;
  ConsumerImpl* engine_ = nullptr;
  std::vector<LogLine> lines_;
};

TEST_F(LogCallbackTest, GetsEachPriorityAndTheTextWithoutPrefixOrLineEnd) {
  record_lines();
  const struct {
    const char* name;
    std::function<void()> provoke;
    LogLine expected;
  } cases[] = {
      // First, before any frame has come: judged silent whatever the clock reads.
      {"warning: no frames",
       [&] { ConsumerImpl::on_frame_timeout(nullptr, 0, engine_); },
       {kLogWarning, "No frames received in 5 seconds, reconnecting."}},
      {"info: data again",
       [&] {
         engine_->TEST_set_reconnect_attempts(3);
         EngineHarness::feed_to(engine_, frame("x"));
       },
       {kLogInfo, "Receiving data again after 3 reconnection attempts."}},
      {"error: loop clock",
       [&] {
         // The timer callback asks the loop for its time, and that call fails here. The expected
         // text holds a full function signature, so a change of parameters has to be followed
         // there.
         fault::fail_next("sd_event_now", -EINVAL);
         LoopBridge::timer_callback(nullptr, 0, &engine_->TEST_bridge());
       },
       {kLogError, std::string("static int wenvo::ConsumerImpl::timer_callback(CURLM*, long int, "
                               "void*): sd_event_now: ") +
                       std::strerror(EINVAL)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    const test::Output output = test::capture_output(c.provoke);
    EXPECT_THAT(lines_, ElementsAre(c.expected));
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(output.out, "");
  }
}

TEST_F(LogCallbackTest, StandardErrorTakesOverWhenTheCallbackIsGoneOrThrows) {
  // Standard error gets the priority as a numeric prefix, and a line end; the callback gets
  // neither.
  const std::string line = "<4>No frames received in 5 seconds, reconnecting.\n";
  // Without a callback, and after an empty one, lines go to stderr exactly as ever.
  EXPECT_EQ(test::capture_output([&] { ConsumerImpl::on_frame_timeout(nullptr, 0, engine_); }).err,
            line);
  record_lines();
  harness_.consumer().set_log_callback(nullptr);
  EXPECT_EQ(test::capture_output([&] { ConsumerImpl::on_frame_timeout(nullptr, 0, engine_); }).err,
            line);
  EXPECT_THAT(lines_, IsEmpty());

  // The exception must stay inside on_frame_timeout(), a handler that the loop calls from C code;
  // the line goes to standard error instead of being lost.
  harness_.consumer().set_log_callback([](int, const char*) { throw std::runtime_error("full"); });
  EXPECT_EQ(test::capture_output([&] { ConsumerImpl::on_frame_timeout(nullptr, 0, engine_); }).err,
            line);
}

TEST_F(LogCallbackTest, LinesOfTheDestructorGoToStandardError) {
  record_lines();
  // Disabling a timer fails during the destructor's teardown.
  fault::fail_next("sd_event_source_set_enabled", -EINVAL, 0, 1, SD_EVENT_OFF);
  const test::Output output = test::capture_output([&] { harness_.consumer_ptr().reset(); });
  EXPECT_THAT(lines_, IsEmpty());
  EXPECT_EQ(output.err,
            "<4>sd_event_source_set_enabled: " + std::string(std::strerror(EINVAL)) + "\n");
}

TEST_F(LogCallbackTest, ConnectFromTheLogCallbackIsDeferred) {
  Consumer& consumer = harness_.consumer();
  bool connected = false;
  consumer.set_log_callback([&](int, const char*) {
    // Connects on the first line only: further lines would otherwise each ask for another
    // connection.
    if (connected) return;
    connected = true;
    consumer.connect();
  });
  const std::uint64_t before = consumer.stats().transfers_started;
  ConsumerImpl::on_frame_timeout(nullptr, 0, engine_);
  // The application's call replaces the timeout's own new transfer: the one it asked for
  // follows on a later pass, and no other.
  EXPECT_EQ(consumer.stats().transfers_started, before);
  EXPECT_FALSE(engine_->TEST_transfer());
  EXPECT_TRUE(engine_->TEST_connect_pending());
  // At most five passes without waiting, ending as soon as the connect has run; if it never does,
  // the next check fails instead of the test hanging.
  for (int i = 0; i < 5 && engine_->TEST_connect_pending(); ++i) sd_event_run(harness_.loop(), 0);
  EXPECT_FALSE(engine_->TEST_connect_pending());
  EXPECT_EQ(consumer.stats().transfers_started, before + 1);
  EXPECT_TRUE(engine_->TEST_transfer());
}

// disconnect() writes a line when a timer cannot be switched off; the consumer goes away
// in the log callback, yet disconnect() finishes on a live engine.
TEST_F(LogCallbackTest, DestroyingTheConsumerFromTheLogCallbackInsideDisconnect) {
  int lines = 0;
  harness_.consumer().set_log_callback([&](int, const char*) {
    ++lines;
    // Destroys the consumer while its own disconnect() is still on the stack. The unique_ptr is
    // null at once, but the engine has to last until disconnect() returns.
    harness_.consumer_ptr().reset();
  });
  fault::fail_next("sd_event_source_set_enabled", -EINVAL, 0, 2, SD_EVENT_OFF);
  const test::Output output = test::capture_output([&] { harness_.consumer().disconnect(); });
  EXPECT_FALSE(harness_.consumer_ptr());
  EXPECT_EQ(lines, 1);
  // The second failure comes after the destruction was asked for: on stderr.
  EXPECT_EQ(output.err,
            "<4>sd_event_source_set_enabled: " + std::string(std::strerror(EINVAL)) + "\n");
  // The test now owns the loop alone; a reference left behind by the engine would keep it from
  // being freed.
  EXPECT_TRUE(test::freed_by_last_unref(harness_.take_loop()));
}

TEST(LimitChecks, RefusedValuesThrowAndKeepThePreviousSetting) {
  const fault::Reset reset;
  ConsumerHarness harness;
  Consumer& consumer = harness.consumer();
  consumer.set_frame_timeout(2500ms);
  consumer.set_reconnect_policy(4, 200ms);
  consumer.set_flood_limit(7);
  EXPECT_THROW(consumer.set_frame_timeout(-1ms), std::invalid_argument);
  EXPECT_THROW(consumer.set_first_frame_timeout(-1ms), std::invalid_argument);
  EXPECT_THROW(consumer.set_connect_timeout(-1ms), std::invalid_argument);
  // The 5 is acceptable and only the delay is refused, yet neither may be stored: the limits below
  // still read 4 attempts and 200 ms.
  EXPECT_THROW(consumer.set_reconnect_policy(5, -1ms), std::invalid_argument);
  EXPECT_THROW(consumer.set_flood_limit(kMaxFloodLimit + 1), std::invalid_argument);
  harness.connect_recording();
  const TransferLimits& limits = ConsumerHarness::engine_of_last_transfer()->TEST_active_limits();
  EXPECT_EQ(limits.frame_timeout.count(), 2'500'000);
  // No call for this limit or for the connect timeout was accepted, so both read as a new consumer
  // has them.
  EXPECT_EQ(limits.first_frame_timeout.count(), 0);
  EXPECT_EQ(limits.connect_timeout_ms, 3000);
  EXPECT_EQ(limits.max_attempts, 4);
  EXPECT_EQ(limits.reconnect_delay.count(), 200'000);
  EXPECT_EQ(limits.flood_limit, 7u);
  EXPECT_EQ(fault::last_value("curl_easy_setopt", CURLOPT_CONNECTTIMEOUT_MS), 3000u);
}

// The flood limit on the engine's fake clock, set through the public API.
ConsumerImpl::Clock::time_point fake_time;
// TEST_set_clock() is given a plain function, so the time it returns lives in a variable that the
// test moves by hand.
ConsumerImpl::Clock::time_point fake_now() { return fake_time; }

Bytes frames(int count) {
  Bytes bytes;
  for (int i = 0; i < count; ++i) bytes += frame("f");
  return bytes;
}

TEST(FloodLimit, TakesEffectWithTheNextTransfer) {
  const fault::Reset reset;
  ConsumerHarness harness;
  Consumer& consumer = harness.consumer();
  consumer.set_flood_limit(3);
  harness.connect_recording();
  // Raised while the transfer runs: this transfer keeps the limit of 3.
  consumer.set_flood_limit(100);

  const ConsumerImpl::Clock::time_point t0 = ConsumerImpl::Clock::time_point{} + 1000h;
  // The frame at t0 opens the grace period and is not counted. Eleven seconds later that period is
  // over, and ten frames arrive at one instant, which the guard counts.
  const auto stream_after_grace = [&] {
    ConsumerImpl* const engine = ConsumerHarness::engine_of_last_transfer();
    engine->TEST_set_clock(&fake_now);
    fake_time = t0;
    EngineHarness::feed_to(engine, frame("first"));
    fake_time = t0 + 11s;
    EngineHarness::feed_to(engine, frames(10));
  };
  stream_after_grace();
  // The uncounted first frame, then three within the limit of 3; the fourth of the ten trips the
  // guard, and the rest are not delivered.
  EXPECT_EQ(harness.payloads_.size(), 1u + 3u);
  EXPECT_THAT(harness.errors_, ElementsAre(ErrorReport{
                                   kErrorProtocol, "Frame flood detected, closing connection."}));

  harness.payloads_.clear();
  consumer.connect();
  stream_after_grace();
  EXPECT_EQ(harness.payloads_.size(), 1u + 10u);
  // errors_ is not cleared between the runs: its one entry is still the flood of the first
  // transfer.
  EXPECT_EQ(harness.errors_.size(), 1u);

  // 0: no guard at all.
  consumer.set_flood_limit(0);
  harness.payloads_.clear();
  consumer.connect();
  stream_after_grace();
  EXPECT_EQ(harness.payloads_.size(), 1u + 10u);
  EXPECT_EQ(harness.errors_.size(), 1u);
}

}  // namespace
}  // namespace wenvo::test
