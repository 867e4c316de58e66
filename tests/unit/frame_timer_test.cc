// SPDX-License-Identifier: MIT
// The no-frames timer on its own: a loop that is never run, looked at through its source.

#include <gtest/gtest.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_timer.h"
#include "loop.h"
#include "loop_time.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

int never(sd_event_source*, uint64_t, void*) { return 0; }

class FrameTimerTest : public ::testing::Test, protected FrameTimer::Reporter {
 protected:
  void SetUp() override { timer_.open(loop_.get(), &never, nullptr, *this); }

  bool loop_call_failed(const char* call, int) override {
    failures_.emplace_back(call);
    return true;
  }
  int enabled() const {
    int state = -1;
    EXPECT_GE(sd_event_source_get_enabled(timer_.source(), &state), 0);
    return state;
  }
  std::uint64_t due() const {
    std::uint64_t usec = 0;
    EXPECT_GE(sd_event_source_get_time(timer_.source(), &usec), 0);
    return usec;
  }

  test::LoopPtr loop_ = test::new_loop();
  std::vector<std::string> failures_;
  FrameTimer timer_;
};

TEST_F(FrameTimerTest, JudgesBelowTheIoSources) {
  int64_t priority = 0;
  ASSERT_GE(sd_event_source_get_priority(timer_.source(), &priority), 0);
  EXPECT_GT(priority, SD_EVENT_PRIORITY_NORMAL);
  EXPECT_EQ(enabled(), SD_EVENT_OFF);
}

TEST_F(FrameTimerTest, FirstFrameWindowIsArmedUnlessOffOrPaused) {
  timer_.arm_first_frame(0us, false);
  EXPECT_EQ(enabled(), SD_EVENT_OFF);
  EXPECT_FALSE(timer_.awaiting_first_frame());

  timer_.arm_first_frame(2s, true);
  EXPECT_EQ(enabled(), SD_EVENT_OFF);
  EXPECT_TRUE(timer_.awaiting_first_frame());

  const std::uint64_t before = monotonic_usec();
  timer_.resume(2s, 5s, false);
  EXPECT_EQ(enabled(), SD_EVENT_ONESHOT);
  EXPECT_GE(due(), before + 2'000'000 - 1'000'000);  // the loop's time may lag the clock
  EXPECT_TRUE(timer_.awaiting_first_frame());
  timer_.stop();
  EXPECT_EQ(enabled(), SD_EVENT_OFF);
  EXPECT_TRUE(failures_.empty());
}

TEST_F(FrameTimerTest, StaysAtItsDeadlineUntilDueThenMovesToTheLastFrames) {
  // Every time is taken from the clock: a machine, or a time namespace, may have been up for
  // only a few seconds.
  const std::uint64_t first = monotonic_usec();
  timer_.frames_found(first, 5s, false);
  EXPECT_EQ(enabled(), SD_EVENT_ONESHOT);
  EXPECT_EQ(due(), first + 5'000'000);

  // Later frames leave the armed source where it is.
  timer_.frames_found(first + 3'000'000, 5s, false);
  EXPECT_EQ(due(), first + 5'000'000);

  // Come due with a later frame ahead: moved to that frame's deadline.
  const std::uint64_t recent = monotonic_usec();
  EXPECT_TRUE(timer_.postponed(recent, 5s));
  EXPECT_EQ(due(), recent + 5'000'000);
  // Come due with the last frame's deadline behind the loop's time: judged silent.
  const std::uint64_t stale = monotonic_usec() - 2'000;
  EXPECT_FALSE(timer_.postponed(stale, 1ms));
  // Come due before any frame: judged silent, however little the clock reads.
  EXPECT_FALSE(timer_.postponed(0, 5s));

  // Off: a delivery disarms a first-frame window and arms nothing.
  timer_.stop();
  timer_.arm_first_frame(2s, false);
  timer_.frames_found(first, 0us, false);
  EXPECT_EQ(enabled(), SD_EVENT_OFF);
  EXPECT_FALSE(timer_.awaiting_first_frame());
  EXPECT_TRUE(failures_.empty());
}

}  // namespace
}  // namespace wenvo::test
