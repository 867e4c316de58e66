// SPDX-License-Identifier: MIT
// Pause and resume in the frame loop: what a pause hands back to libcurl and takes again when
// libcurl offers it anew, and the timers and flood guard around a pause. The
// tests play libcurl's part: bytes go straight to the write callback, and a resume's deferred
// pass runs when the harness loop is dispatched.

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-event.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "consumer_impl.h"
#include "fault_injection.h"
#include "unit_support.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const ssize_t kPauseReturn = static_cast<ssize_t>(CURL_WRITEFUNC_PAUSE);

// Runs the harness loop's pending work (a resume's deferred pass) without waiting.
void run_pending(sd_event* loop) {
  for (int i = 0; i < 4; ++i) sd_event_run(loop, 0);
}

Bytes frames(const std::vector<std::string>& payloads) {
  Bytes bytes;
  for (const std::string& payload : payloads) bytes += frame(payload);
  return bytes;
}

class PauseTest : public EngineTest {
 protected:
  // The data callback records, then pauses at the payload `at`.
  void pause_at(const std::string& at) {
    engine().replace_data_callback(
        [this, at, record = harness_.recorder_.data_callback()](const unsigned char* d, size_t n) {
          record(d, n);
          if (harness_.payloads_.back() == at) engine().pause_from_application();
        });
  }
};

TEST_F(PauseTest, DataCallbackPauseHandsTheRestBackAndResumeDeliversItInOrder) {
  pause_at("a");
  const Bytes d = frame("dddd");
  // a, b, c and half of d in one delivery: only a is delivered, the rest goes back to libcurl,
  // which keeps the whole delivery and stops reading.
  const Bytes first = frames({"a", "b", "c"}) + d.substr(0, 5);
  EXPECT_EQ(harness_.feed(first), kPauseReturn);
  EXPECT_THAT(harness_.payloads_, ElementsAre("a"));
  EXPECT_EQ(engine().TEST_redelivered_bytes(), frame("a").size());
  EXPECT_TRUE(engine().stats().paused);
  run_pending(harness_.loop());
  EXPECT_THAT(harness_.payloads_, ElementsAre("a"));

  engine().resume_from_application();
  EXPECT_FALSE(engine().stats().paused);
  run_pending(harness_.loop());
  // Nothing from inside resume() or its pass: the bytes come back from libcurl.
  EXPECT_THAT(harness_.payloads_, ElementsAre("a"));

  // libcurl offers the delivery again from its first byte, here cut into two: the part a
  // took is skipped.
  EXPECT_EQ(harness_.feed(first.substr(0, 3)), 3);
  EXPECT_EQ(harness_.feed(first.substr(3)), static_cast<ssize_t>(first.size() - 3));
  EXPECT_THAT(harness_.payloads_, ElementsAre("a", "b", "c"));
  EXPECT_EQ(harness_.buffered(), d.substr(0, 5));
  EXPECT_EQ(engine().TEST_redelivered_bytes(), 0u);

  harness_.feed(d.substr(5) + frame("e"));
  EXPECT_THAT(harness_.payloads_, ElementsAre("a", "b", "c", "dddd", "e"));
  EXPECT_THAT(harness_.errors_, IsEmpty());
}

TEST_F(PauseTest, PauseThatCompletesABufferedFrameHandsBackTheBytesBehindIt) {
  pause_at("aaaa");
  const Bytes a = frame("aaaa");
  harness_.feed(a.substr(0, 3));
  const Bytes rest = a.substr(3) + frame("b");
  EXPECT_EQ(harness_.feed(rest), kPauseReturn);
  EXPECT_EQ(engine().TEST_redelivered_bytes(), a.size() - 3);
  EXPECT_EQ(harness_.buffered(), "");
  engine().resume_from_application();
  run_pending(harness_.loop());
  harness_.feed(rest);
  EXPECT_THAT(harness_.payloads_, ElementsAre("aaaa", "b"));
}

TEST_F(PauseTest, PausedAgainInTheRedeliveryHandsBackTheSameDeliveryAgain) {
  pause_at("a");
  const Bytes bytes = frames({"a", "b", "c", "d"});
  EXPECT_EQ(harness_.feed(bytes), kPauseReturn);
  engine().resume_from_application();
  run_pending(harness_.loop());
  pause_at("b");
  EXPECT_EQ(harness_.feed(bytes), kPauseReturn);
  EXPECT_THAT(harness_.payloads_, ElementsAre("a", "b"));
  EXPECT_EQ(engine().TEST_redelivered_bytes(), frames({"a", "b"}).size());

  engine().resume_from_application();
  run_pending(harness_.loop());
  EXPECT_EQ(harness_.feed(bytes), static_cast<ssize_t>(bytes.size()));
  EXPECT_THAT(harness_.payloads_, ElementsAre("a", "b", "c", "d"));
}

TEST_F(PauseTest, RepeatedCallsAreNoOpsAndALateRepauseWins) {
  // Resume of a running consumer, pause of a paused one.
  engine().resume_from_application();
  EXPECT_FALSE(engine().stats().paused);
  engine().pause_from_application();
  engine().pause_from_application();
  EXPECT_TRUE(engine().stats().paused);
  EXPECT_EQ(harness_.feed(frame("a")), kPauseReturn);

  // Resumed and paused again before the loop's next pass: nothing is delivered.
  engine().resume_from_application();
  engine().pause_from_application();
  run_pending(harness_.loop());
  EXPECT_EQ(harness_.feed(frame("a")), kPauseReturn);
  EXPECT_THAT(harness_.payloads_, IsEmpty());

  // One resume undoes any number of pauses.
  engine().resume_from_application();
  run_pending(harness_.loop());
  harness_.feed(frame("a"));
  EXPECT_THAT(harness_.payloads_, ElementsAre("a"));
}

TEST_F(PauseTest, TeardownForgetsWhatWasHandedBackButThePauseStays) {
  pause_at("a");
  EXPECT_EQ(harness_.feed(frames({"a", "b"})), kPauseReturn);
  engine().reset_connection();
  EXPECT_EQ(engine().TEST_redelivered_bytes(), 0u);
  EXPECT_TRUE(engine().stats().paused);

  // The next transfer starts paused, and its bytes are its own from the first.
  engine().TEST_set_transfer(CurlEasyPtr(curl_easy_init()));
  EXPECT_EQ(harness_.feed(frame("x")), kPauseReturn);
  engine().resume_from_application();
  run_pending(harness_.loop());
  harness_.feed(frame("x"));
  EXPECT_THAT(harness_.payloads_, ElementsAre("a", "x"));
}

TEST_F(PauseTest, LogCallbackPauseBeforeFramingHandsBackTheWholeDelivery) {
  int notices = 0;
  engine().replace_log_callback([&](int, const char*) {
    ++notices;
    engine().pause_from_application();
  });
  engine().TEST_set_reconnect_attempts(2);
  const Bytes bytes = frames({"a", "b"});
  // The notice "Receiving data again after 2 reconnection attempts." comes before framing.
  EXPECT_EQ(harness_.feed(bytes), kPauseReturn);
  EXPECT_THAT(harness_.payloads_, IsEmpty());
  EXPECT_EQ(engine().TEST_redelivered_bytes(), 0u);

  engine().resume_from_application();
  run_pending(harness_.loop());
  harness_.feed(bytes);
  EXPECT_THAT(harness_.payloads_, ElementsAre("a", "b"));
  EXPECT_EQ(notices, 1);
}

// A data callback that pauses and then ends the stream or destroys the consumer: nothing is
// left to hand back, and the engine is not touched once it is released. A destroyed one
// refuses the bytes, so that libcurl ends the transfer instead of handing it more.
TEST_F(PauseTest, TeardownOrDestroyNextToThePauseHandsNothingBack) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "disconnect");
    EngineHarness harness;
    ConsumerImpl* const engine = &harness.engine();
    engine->replace_data_callback([&harness, engine, destroy](const unsigned char*, size_t) {
      engine->pause_from_application();
      if (destroy) {
        ConsumerImpl::destroy(std::move(harness.engine_ptr()));
      } else {
        engine->reset_connection();
      }
    });
    const Bytes bytes = frames({"a", "b"});
    EXPECT_EQ(EngineHarness::feed_to(engine, bytes),
              destroy ? 0 : static_cast<ssize_t>(bytes.size()));
    if (!destroy) {
      EXPECT_EQ(engine->TEST_redelivered_bytes(), 0u);
    }
  }
}

ConsumerImpl::Clock::time_point fake_time;
ConsumerImpl::Clock::time_point fake_now() { return fake_time; }

TEST_F(PauseTest, ResumeRestartsTheFloodGuardSoTheBacklogIsNotAFlood) {
  // 30 frames found at one instant after the grace period: a flood without a pause between.
  const auto t0 = ConsumerImpl::Clock::time_point{} + 1000h;
  std::vector<std::string> backlog(30, "f");
  {
    EngineHarness control;
    control.engine().TEST_set_clock(&fake_now);
    fake_time = t0;
    control.feed(frame("first"));
    fake_time = t0 + 11s;
    control.feed(frames(backlog));
    EXPECT_EQ(control.errors_.size(), 1u);
    EXPECT_EQ(control.payloads_.size(), 1u + 20u);
  }

  engine().TEST_set_clock(&fake_now);
  fake_time = t0;
  harness_.feed(frame("first"));
  fake_time = t0 + 11s;
  harness_.feed(frames({"counted", "counted"}));
  ASSERT_EQ(engine().TEST_frame_times().size(), 2u);
  engine().pause_from_application();
  fake_time = t0 + 20s;
  engine().resume_from_application();
  run_pending(harness_.loop());
  EXPECT_TRUE(engine().TEST_frame_times().empty());
  EXPECT_EQ(engine().TEST_first_data_time(), t0 + 20s);
  harness_.feed(frames(backlog));
  EXPECT_THAT(harness_.errors_, IsEmpty());
  EXPECT_EQ(harness_.payloads_.size(), 3u + 30u);

  // The guard counts again once the new grace period is over.
  fake_time = t0 + 31s;
  harness_.feed(frames({"counted"}));
  EXPECT_EQ(engine().TEST_frame_times().size(), 1u);
}

uint64_t loop_now(sd_event* loop) {
  uint64_t now = 0;
  EXPECT_GE(sd_event_now(loop, CLOCK_MONOTONIC, &now), 0);
  return now;
}

TEST_F(PauseTest, NoFramesTimerIsSuspendedAndRestartsItsWindowOnResume) {
  sd_event_source* const timer = engine().TEST_frame_timeout_source();
  harness_.feed(frame("a"));
  ASSERT_EQ(enabled_state(timer), SD_EVENT_ONESHOT);
  engine().pause_from_application();
  EXPECT_EQ(enabled_state(timer), SD_EVENT_OFF);
  // A frame delivered after the pause (paused from its own callback) does not arm it either.
  pause_at("b");
  engine().resume_from_application();
  run_pending(harness_.loop());
  EXPECT_EQ(harness_.feed(frames({"b", "c"})), kPauseReturn);
  EXPECT_EQ(enabled_state(timer), SD_EVENT_OFF);

  engine().resume_from_application();
  run_pending(harness_.loop());
  harness_.feed(frames({"b", "c"}));
  EXPECT_THAT(harness_.payloads_, ElementsAre("a", "b", "c"));
  ASSERT_EQ(enabled_state(timer), SD_EVENT_ONESHOT);
  uint64_t deadline = 0;
  ASSERT_GE(sd_event_source_get_time(timer, &deadline), 0);
  // The whole window from the resume.
  const uint64_t window = std::chrono::microseconds(kDefaultFrameTimeout).count();
  EXPECT_GE(deadline + 50'000, loop_now(harness_.loop()) + window);
}

}  // namespace
}  // namespace wenvo::test
