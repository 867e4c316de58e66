// SPDX-License-Identifier: MIT
// The flood guard, on a clock that the tests drive.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "consumer_impl.h"
#include "fault_injection.h"
#include "frame_stream.h"
#include "unit_support.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Feeds frames to an engine, or to a bare frame stream, at chosen moments and checks when the
// flood guard steps in. All frames of a delivery carry the time in this one variable, which
// nothing advances by itself, so a test sets it before it feeds. Frames count only once more than
// 10 s have passed since the connection's first bytes; the 21st counted frame within one second is
// then refused, reported, and ends the transfer.
ConsumerImpl::Clock::time_point fake_time;
ConsumerImpl::Clock::time_point fake_now() { return fake_time; }

Bytes frames(int count, const std::string& payload = "f") {
  Bytes bytes;
  for (int i = 0; i < count; ++i) bytes += frame(payload);
  return bytes;
}

// An engine on the fake clock whose connection received its first bytes at t0.
class FloodGuardTest : public test::EngineTest {
 protected:
  // The time is set before the first feed, because those bytes start the grace period. The frame
  // "first" is delivered too, which is the leading 1 in the payload counts below.
  FloodGuardTest() {
    fake_time = t0_;
    engine().TEST_set_clock(&fake_now);
    harness_.feed(frame("first"));
  }
  void feed_at(ConsumerImpl::Clock::time_point at, const Bytes& bytes) {
    fake_time = at;
    // The engine reports a delivery as fully taken even when it refuses a frame in it or has no
    // transfer left, so this check also holds during and after a flood.
    EXPECT_EQ(harness_.feed(bytes), static_cast<ssize_t>(bytes.size()));
  }

  const ConsumerImpl::Clock::time_point t0_ = ConsumerImpl::Clock::time_point{} + 1000h;
};

TEST_F(FloodGuardTest, SpacingDecidesWhetherTheTwentyFirstCountedFrameTrips) {
  // The 21st frame comes 20 spacings after the first: 20 * 50 ms = 1000 ms and 20 * 49 ms = 980 ms
  // leave the first one counted, while 20 * 51 ms = 1020 ms lets it drop out.
  const struct {
    std::chrono::nanoseconds spacing;
    int frames_sent;
    std::size_t delivered;  // of the frames sent
    bool flood;
  } cases[] = {
      // The oldest counted frame is exactly 1 s old when the 21st arrives, and stays counted.
      {50ms, 21, 20, true},
      {51ms, 200, 200, false},
      {49ms, 21, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.spacing.count()) + " ns apart");
    const fault::Reset reset;
    EngineHarness harness;
    fake_time = t0_;
    harness.engine().TEST_set_clock(&fake_now);
    harness.feed(frame("first"));
    // One nanosecond past the grace period, so the first frame sent is already counted.
    const auto start = t0_ + 10s + 1ns;
    for (int i = 0; i < c.frames_sent; ++i) {
      fake_time = start + i * c.spacing;
      harness.feed(frame("f"));
    }
    EXPECT_EQ(harness.payloads_.size(), 1 + c.delivered);
    if (c.flood) {
      EXPECT_THAT(harness.errors_, ElementsAre(kFloodReport));
      EXPECT_FALSE(harness.engine().TEST_transfer());
      EXPECT_EQ(harness.engine().stats().floods_detected, 1u);
    } else {
      EXPECT_THAT(harness.errors_, IsEmpty());
      // At 51 ms apart, the frames of the last second are at most 969 ms old (19 * 51), which
      // makes 20 of them.
      EXPECT_LE(harness.engine().TEST_frame_times().size(), 20u);
    }
  }
}

TEST_F(FloodGuardTest, TwentyOneFramesInOneDeliveryTripOnTheLast) {
  // All 22 frames share one moment, so only their number matters: 20 pass, the 21st trips the
  // guard, and "behind" must not be delivered.
  const Bytes burst = frames(21) + frame("behind");
  feed_at(t0_ + 11s, burst);
  EXPECT_EQ(harness_.payloads_.size(), 1u + 20);
  EXPECT_THAT(harness_.errors_, ElementsAre(kFloodReport));

  // Torn down: nothing buffered, no window, no first-data time, nothing armed.
  EXPECT_FALSE(engine().TEST_transfer());
  EXPECT_TRUE(engine().TEST_receive_buffer().empty());
  EXPECT_TRUE(engine().TEST_frame_times().empty());
  EXPECT_FALSE(engine().TEST_first_data_time());
  EXPECT_EQ(enabled_state(engine().TEST_frame_timeout_source()), SD_EVENT_OFF);
  EXPECT_EQ(enabled_state(engine().TEST_reconnect_timer_source()), SD_EVENT_OFF);
  EXPECT_EQ(engine().stats().floods_detected, 1u);
  EXPECT_EQ(engine().stats().invalid_frames, 0u);

  // Later bytes of the same transfer reach nobody.
  feed_at(t0_ + 12s, frames(1));
  EXPECT_EQ(harness_.payloads_.size(), 21u);
  EXPECT_EQ(harness_.errors_.size(), 1u);
}

// The rule alone, on a frame stream without an engine.
class RecordingSink final : public FrameSink {
 public:
  // Copies the payload by its size, as the pointer may lead into the bytes of the delivery being
  // fed.
  Verdict delivered(const unsigned char* payload, std::size_t size,
                    FrameStream::Clock::time_point) override {
    payloads_.emplace_back(reinterpret_cast<const char*>(payload), size);
    return Verdict::kContinue;
  }
  void refused(FrameRefusal why) override { refusals_.push_back(why); }

  std::vector<std::string> payloads_;
  std::vector<FrameRefusal> refusals_;
};

TEST(FloodGuardStream, TwentyFramesInOneDeliveryPass) {
  RecordingSink sink;
  FrameStream stream(sink);
  stream.set_clock(&fake_now);
  stream.start(kDefaultFloodLimit);
  const auto t0 = FrameStream::Clock::time_point{} + 1000h;
  const auto feed_at = [&](FrameStream::Clock::time_point at, const Bytes& bytes) {
    fake_time = at;
    // A bare stream learns of arriving data only through this call, which has to come before the
    // feed; it is repeated for each delivery.
    stream.note_data();
    EXPECT_EQ(stream.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              bytes.size());
  };
  feed_at(t0, frame("first"));
  feed_at(t0 + 11s, frames(20));
  EXPECT_EQ(sink.payloads_.size(), 21u);
  EXPECT_THAT(sink.refusals_, IsEmpty());
  // Twenty recorded times show that the frames were counted, so the second note_data() did not
  // restart the grace period.
  EXPECT_EQ(stream.frame_times().size(), 20u);
}

TEST_F(FloodGuardTest, GraceLastsUpToAndIncludingTenSecondsAfterTheFirstBytes) {
  feed_at(t0_ + 10s, frames(50));
  EXPECT_EQ(harness_.payloads_.size(), 51u);
  EXPECT_TRUE(engine().TEST_frame_times().empty());
  EXPECT_THAT(harness_.errors_, IsEmpty());

  // The 50 frames of one nanosecond earlier were never counted, so 20 more still pass before the
  // 21st trips.
  feed_at(t0_ + 10s + 1ns, frames(21));
  EXPECT_EQ(harness_.payloads_.size(), 51u + 20);
  EXPECT_THAT(harness_.errors_, ElementsAre(kFloodReport));
}

TEST(FloodGuardGrace, StartsWithTheFirstBytesNotTheFirstFrame) {
  const fault::Reset reset;
  EngineHarness harness;
  const auto t0 = ConsumerImpl::Clock::time_point{} + 2000h;
  harness.engine().TEST_set_clock(&fake_now);
  fake_time = t0;
  const Bytes first = frame("first");
  // Two bytes are half of a header: data has arrived, but no frame. Were the grace period to start
  // with the frame completed at 9 s, it would last until 19 s and the burst below would pass.
  harness.feed(first.substr(0, 2));
  fake_time = t0 + 9s;
  harness.feed(first.substr(2));
  fake_time = t0 + 10s + 1ns;
  harness.feed(frames(21));
  EXPECT_EQ(harness.payloads_.size(), 1u + 20);
  EXPECT_THAT(harness.errors_, ElementsAre(kFloodReport));
}

TEST(FloodGuardGrace, EveryConnectionGetsItsOwnGrace) {
  const fault::Reset reset;
  EngineHarness harness;
  ConsumerImpl& engine = harness.engine();
  const auto t0 = ConsumerImpl::Clock::time_point{} + 3000h;
  engine.TEST_set_clock(&fake_now);
  fake_time = t0;
  harness.feed(frame("old connection"));
  fake_time = t0 + 11s;
  // Nineteen frames stay below the limit but leave their times in the window.
  harness.feed(frames(19));

  // The reset has to forget both the first-data time and the counted frames, or the 40 frames sent
  // below would trip the guard. The new handle is needed because bytes without a current transfer
  // are discarded.
  engine.reset_connection();
  engine.TEST_set_transfer(CurlEasyPtr(curl_easy_init()));
  fake_time = t0 + 12s;
  harness.feed(frames(40));
  EXPECT_EQ(harness.payloads_.size(), 1u + 19 + 40);
  EXPECT_THAT(harness.errors_, IsEmpty());
}

}  // namespace
}  // namespace wenvo::test
