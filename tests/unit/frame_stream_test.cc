// SPDX-License-Identifier: MIT
// The frame loop: reassembly, parsing, delivery, the no-frames timer and the bounds on frames.

#include <curl/curl.h>
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "consumer_impl.h"
#include "fault_injection.h"
#include "unit_support.h"

namespace wenvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A stream of frames and, for each frame, the payload it carries and its end offset.
struct Stream {
  Bytes bytes;
  std::vector<std::string> payloads;
  // Each entry is the offset just past a frame, its header included. The offsets ascend because
  // add() only appends, and frames_within() relies on that when it stops at the first larger one.
  std::vector<std::size_t> ends;

  // The expected payload is given by the caller rather than taken from the bytes, so the
  // expectation does not depend on any decoding. The end is recorded after the bytes are appended.
  Stream& add(const Bytes& frame_bytes, const std::string& payload) {
    bytes += frame_bytes;
    payloads.push_back(payload);
    ends.push_back(bytes.size());
    return *this;
  }
  // Counts a frame once its last byte lies before `offset`. With ends at 11 and 15, offset 14
  // gives one frame and offset 15 gives two.
  std::size_t frames_within(std::size_t offset) const {
    std::size_t n = 0;
    while (n < ends.size() && ends[n] <= offset) ++n;
    return n;
  }
  // This is where the first incomplete frame begins, and so where the bytes that must still be
  // buffered begin; it is 0 while no frame is complete.
  std::size_t last_end_within(std::size_t offset) const {
    const std::size_t n = frames_within(offset);
    return n == 0 ? 0 : ends[n - 1];
  }
};

// Two of the frames carry an empty payload in different ways: a body of no bytes at all, and an
// outer field that holds an empty inner message. Both must be delivered, not skipped.
Stream small_stream() {
  const std::string long_payload(130, 'L');  // two-byte varints
  Stream stream;
  stream.add(frame("abc"), "abc")
      .add(framed(""), "")
      .add(frame(long_payload), long_payload)
      .add(framed(hex({0x0a, 0x00})), "")
      .add(frame("xy"), "xy");
  return stream;
}

// A frame stream on its own, with a sink that keeps every payload and refusal.
class DirectStream final : public FrameSink {
 public:
  // Sets the flood limit and marks the arrival of data before the first feed, since no engine does
  // it here. No clock is set, so the stream uses its own.
  DirectStream() {
    stream_.start(kDefaultFloodLimit);
    stream_.note_data();
  }

  // Returns the number of bytes taken, or nothing when the stream refuses a frame; an empty
  // delivery gives 0, which is not the same as nothing.
  std::optional<std::size_t> feed(const Bytes& bytes) {
    return stream_.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  Bytes buffered() const { return Bytes(stream_.buffer().begin(), stream_.buffer().end()); }

  std::vector<std::string> payloads_;
  std::vector<FrameRefusal> refusals_;

 private:
  // The payload is copied because it may lie inside the chunk being fed, which does not outlive
  // the caller's loop step.
  Verdict delivered(const unsigned char* payload, std::size_t size,
                    FrameStream::Clock::time_point) override {
    payloads_.emplace_back(reinterpret_cast<const char*>(payload), size);
    return Verdict::kContinue;
  }
  void refused(FrameRefusal why) override { refusals_.push_back(why); }

  // The stream calls back into this object. As the last member it is built after the vectors that
  // the callbacks fill and destroyed before them.
  FrameStream stream_{*this};
};

// Feeds `stream` cut at `cuts` and checks, after every delivery, that exactly the frames
// complete so far were delivered and that only the bytes behind them wait in the buffer.
void expect_delivery_at_cuts(DirectStream& frames, const Stream& stream,
                             const std::vector<std::size_t>& cuts) {
  // One DirectStream serves many runs. Only the payloads are cleared: each complete run leaves the
  // buffer empty, so the next starts at a frame boundary, and a refusal in any run must keep
  // failing the check at the end.
  frames.payloads_.clear();
  std::size_t from = 0;
  std::vector<std::size_t> bounds = cuts;
  // The end of the stream closes the last chunk. A cut at 0 or at the very end therefore produces
  // an empty delivery, which must be harmless.
  bounds.push_back(stream.bytes.size());
  for (const std::size_t to : bounds) {
    const Bytes chunk = stream.bytes.substr(from, to - from);
    ASSERT_EQ(frames.feed(chunk), chunk.size());
    from = to;
    ASSERT_EQ(frames.payloads_.size(), stream.frames_within(to)) << "after byte " << to;
    // For a cut at byte 13 with the first frame ending at 11, one payload has been delivered and
    // the two bytes from 11 on must be waiting.
    ASSERT_EQ(frames.buffered(),
              stream.bytes.substr(stream.last_end_within(to), to - stream.last_end_within(to)))
        << "after byte " << to;
  }
  ASSERT_EQ(frames.payloads_, stream.payloads);
  ASSERT_TRUE(frames.refusals_.empty());
}

using FrameStreamTest = test::EngineTest;

TEST(FrameReassembly, EveryWayOfCuttingAStreamDeliversTheSameFrames) {
  DirectStream frames;
  const Stream stream = small_stream();
  const std::size_t size = stream.bytes.size();
  for (std::size_t i = 0; i <= size; ++i) {
    SCOPED_TRACE("cut at " + std::to_string(i));
    expect_delivery_at_cuts(frames, stream, {i});
    // A failed ASSERT leaves only the helper, not this test. Going on would feed the next run
    // behind a half-received frame and bury the first failure under others.
    if (HasFatalFailure()) return;
  }
  // With two cuts the middle chunk can lie wholly inside one frame, so that a header or a body is
  // put together from three deliveries.
  for (std::size_t i = 1; i < size; ++i) {
    for (std::size_t j = i + 1; j < size; ++j) {
      SCOPED_TRACE("cuts at " + std::to_string(i) + " and " + std::to_string(j));
      expect_delivery_at_cuts(frames, stream, {i, j});
      if (HasFatalFailure()) return;
    }
  }
  // Here every delivery but the last of a frame completes nothing, and each header arrives in four
  // parts.
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < size; ++i) every_byte.push_back(i);
  SCOPED_TRACE("byte by byte");
  expect_delivery_at_cuts(frames, stream, every_byte);
}

TEST_F(FrameStreamTest, SeveralFramesAndAPartialOnePerDelivery) {
  const Bytes f1 = frame("one"), f2 = frame("two"), f3 = frame("three"), f4 = frame("four"),
              f5 = frame("five");
  // The steps build on each other. The first leaves a header and two body bytes of f3, the second
  // leaves half of f5's header, the third completes that header but no frame, and the last
  // finishes f5 and leaves nothing.
  const struct {
    Bytes chunk;
    std::vector<std::string> delivered_so_far;
    Bytes buffered;
  } steps[] = {
      {f1 + f2 + f3.substr(0, 6), {"one", "two"}, f3.substr(0, 6)},
      {f3.substr(6) + f4 + f5.substr(0, 2), {"one", "two", "three", "four"}, f5.substr(0, 2)},
      {f5.substr(2, 3), {"one", "two", "three", "four"}, f5.substr(0, 5)},
      {f5.substr(5) + f1, {"one", "two", "three", "four", "five", "one"}, ""},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(harness_.feed(step.chunk), static_cast<ssize_t>(step.chunk.size()));
    EXPECT_EQ(harness_.payloads_, step.delivered_so_far);
    EXPECT_EQ(harness_.buffered(), step.buffered);
  }
  EXPECT_EQ(engine().stats().frames_delivered, 6u);
  // Only the payloads count, 22 bytes in all, without the headers and the envelope around them.
  EXPECT_EQ(engine().stats().payload_bytes, 3u + 3 + 5 + 4 + 4 + 3);
}

// frames_delivered and payload_bytes count what reached the application's callable.
TEST(FrameCounters, CountOnlyFramesThatReachedTheDataCallback) {
  // The two frames carry 2 and 1 bytes. A frame whose callback disconnects or throws has still
  // reached the application and is counted, while the one behind it is not delivered.
  const struct {
    const char* name;
    bool empty_callable;
    bool disconnects;
    bool throws;
    std::uint64_t frames, bytes;
  } cases[] = {
      {"every frame delivered", false, false, false, 2, 3},
      {"empty callable: the stream ends at the first frame", true, false, false, 0, 0},
      {"callback disconnects at the first frame", false, true, false, 1, 2},
      {"callback throws at the first frame", false, false, true, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fault::Reset reset;
    EngineHarness harness;
    ConsumerImpl& engine = harness.engine();
    if (c.empty_callable) {
      // A null callable cannot receive anything, so even the first frame must stay out of both
      // counters.
      engine.replace_data_callback(nullptr);
    } else if (c.disconnects || c.throws) {
      engine.replace_data_callback([&](const unsigned char*, size_t) {
        if (c.disconnects) engine.reset_connection();
        if (c.throws) throw std::runtime_error("no");
      });
    }
    // The callback's exception must not come out of the feed; if it did, the test would fail here
    // before the counters are compared.
    harness.feed(frame("ab") + frame("c"));
    EXPECT_EQ(engine.stats().frames_delivered, c.frames);
    EXPECT_EQ(engine.stats().payload_bytes, c.bytes);
  }
}

TEST(FrameReassembly, ZeroByteDeliveryChangesNothing) {
  DirectStream frames;
  EXPECT_EQ(frames.feed(""), 0u);
  // Three bytes are less than a header, so the empty delivery that follows meets a stream in the
  // middle of one.
  EXPECT_EQ(frames.feed(frame("a").substr(0, 3)), 3u);
  EXPECT_EQ(frames.feed(""), 0u);
  EXPECT_EQ(frames.buffered(), frame("a").substr(0, 3));
  EXPECT_THAT(frames.payloads_, IsEmpty());
}

TEST(FrameParsing, MessagesParseAsTheEnvelopeRules) {
  // A length of 200 needs the varint c8 01 (72 + 128). The inner message is then 1 + 2 + 200 = 203
  // bytes, written cb 01, and the whole message 1 + 2 + 203 = 206 bytes, which is the ce in the
  // frame header.
  const std::string two_hundred(200, '\x5a');
  // The payload is plain bytes with a length: a NUL must not end it, and nothing may check or
  // repair it as text.
  const Bytes raw_bytes = hex({0x00, 0xff, 0xfe, 0xc3, 0x28, 0x00, 0x80, 0xed, 0xa0, 0x80});
  // A tag holds the field number times 8 plus the wire type, so 0a is field 1 with a length (8 +
  // 2). Field 1 as a varint (08) is skipped like an unknown field and leaves the payload empty,
  // whereas 0f asks for wire type 7 and 02 for field 0, which make the frame invalid.
  const struct {
    const char* name;
    Bytes stream;
    std::optional<std::string> payload;  // nothing: invalid
  } cases[] = {
      {"payload abc", hex({0x07, 0, 0, 0, 0x0a, 0x05, 0x0a, 0x03, 0x61, 0x62, 0x63}), "abc"},
      {"empty body (zero-length frame)", le32(0), ""},
      {"empty inner message", framed(hex({0x0a, 0x00})), ""},
      {"field 1 as a varint", framed(hex({0x08, 0x01})), ""},
      {"unknown field 2", framed(hex({0x12, 0x03, 0x61, 0x62, 0x63})), ""},
      {"unknown field in the inner message", framed(hex({0x0a, 0x03, 0x12, 0x01, 0x7a})), ""},
      {"field 1 twice: the last payload wins",
       framed(hex({0x0a, 0x05, 0x0a, 0x03, 0x61, 0x62, 0x63, 0x0a, 0x04, 0x0a, 0x02, 0x78, 0x79})),
       "xy"},
      {"200-byte payload with two-byte varints",
       hex({0xce, 0, 0, 0, 0x0a, 0xcb, 0x01, 0x0a, 0xc8, 0x01}) + two_hundred, two_hundred},
      {"NUL and invalid UTF-8 bytes", frame(raw_bytes), raw_bytes},
      {"outer length past the end", framed(hex({0x0a, 0x05, 0x0a, 0x03, 0x61})), std::nullopt},
      {"inner length past the outer field", framed(hex({0x0a, 0x02, 0x0a, 0x05})), std::nullopt},
      {"tag without a length", framed(hex({0x0a})), std::nullopt},
      {"wire type 7", framed(hex({0x0f})), std::nullopt},
      {"field number 0", framed(hex({0x02, 0x00})), std::nullopt},
      {"varint longer than ten bytes",
       framed(hex({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fault::Reset reset;
    EngineHarness harness;
    ConsumerImpl& engine = harness.engine();
    // The extra frame shows whether the stream goes on: it must arrive after each valid message
    // and must not arrive after an invalid one.
    const Bytes stream = c.stream + frame("next");
    EXPECT_EQ(harness.feed(stream), static_cast<ssize_t>(stream.size()));
    // An empty string is a valid payload here; only a missing value means that the frame is
    // refused.
    if (c.payload) {
      EXPECT_THAT(harness.payloads_, ElementsAre(*c.payload, "next"));
      EXPECT_THAT(harness.errors_, IsEmpty());
      EXPECT_EQ(enabled_state(engine.TEST_frame_timeout_source()), SD_EVENT_ONESHOT);
    } else {
      // Reported, torn down, and nothing behind the invalid frame is delivered.
      EXPECT_THAT(harness.payloads_, IsEmpty());
      EXPECT_THAT(harness.errors_, ElementsAre(kInvalidFrame));
      EXPECT_FALSE(engine.TEST_transfer());
      EXPECT_TRUE(engine.TEST_receive_buffer().empty());
      EXPECT_FALSE(engine.TEST_first_data_time());
      EXPECT_EQ(engine.stats().invalid_frames, 1u);
      EXPECT_EQ(enabled_state(engine.TEST_frame_timeout_source()), SD_EVENT_OFF);
      EXPECT_EQ(enabled_state(engine.TEST_reconnect_timer_source()), SD_EVENT_OFF);
    }
  }
}

TEST(FrameBounds, OversizedHeadersAreRefusedBeforeAnythingIsBuffered) {
  constexpr std::size_t kDefault = kMaxParsableFrameSize;
  // The bound applies to the announced message length without the 4-byte header. The message of
  // frame("abc") is 7 bytes, so it passes a bound of 7, while a header that announces 7 is refused
  // under a bound of 6 before any body byte comes. Under a bound of 0 only the empty message
  // passes, as even frame("a") announces 5.
  const struct {
    const char* name;
    std::size_t max_frame_size;
    // Where a literal is split before "abc", the split is needed: a, b and c are hex digits and
    // would otherwise become part of the \xff escape.
    std::vector<Bytes> deliveries;
    std::vector<std::string> payloads;
    bool refused;
  } cases[] = {
      {"2^32-1 announced", kDefault, {le32(0xFFFFFFFF) + "abc"}, {}, true},
      {"2^31 announced", kDefault, {le32(0x80000000)}, {}, true},
      {"2^31-1 announced waits", kDefault, {le32(0x7FFFFFFF) + "abc"}, {}, false},
      {"header split over two deliveries",
       kDefault,
       {"\xff\xff",
        "\xff\xff"
        "abc"},
       {},
       true},
      {"behind a complete frame", kDefault, {frame("ok") + le32(0xFFFFFFFF)}, {"ok"}, true},
      {"after a frame completed from the buffer",
       kDefault,
       {frame("ok").substr(0, 5), frame("ok").substr(5) + le32(0xFFFFFFFF)},
       {"ok"},
       true},
      {"lowered bound: one byte more", 6, {le32(7)}, {}, true},
      {"lowered bound: exactly the bound", 7, {frame("abc")}, {"abc"}, false},
      {"bound 0 allows empty frames only", 0, {framed(""), frame("a")}, {""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fault::Reset reset;
    EngineHarness harness;
    ConsumerImpl& engine = harness.engine();
    engine.TEST_set_max_frame_size(c.max_frame_size);
    for (const Bytes& delivery : c.deliveries) {
      // The refused delivery is reported as taken in full as well; the refusal shows only in the
      // error, the counter and the dropped transfer.
      EXPECT_EQ(harness.feed(delivery), static_cast<ssize_t>(delivery.size()));
    }
    EXPECT_EQ(harness.payloads_, c.payloads);
    if (c.refused) {
      EXPECT_THAT(harness.errors_, ElementsAre(kInvalidFrame));
      EXPECT_FALSE(engine.TEST_transfer());
      EXPECT_TRUE(engine.TEST_receive_buffer().empty());
      EXPECT_LT(engine.TEST_receive_buffer().capacity(), 4096u) << "nothing large buffered";
      EXPECT_EQ(engine.stats().invalid_frames, 1u);
    } else {
      EXPECT_THAT(harness.errors_, IsEmpty());
      // A length of 2^31 - 1 is the largest that is accepted, so the stream just waits for the
      // rest and the connection stays up.
      EXPECT_TRUE(engine.TEST_transfer());
    }
  }
}

TEST(FrameBounds, FacadeCapsTheBoundAtTheParsableSize) {
  const fault::Reset reset;
  ConsumerHarness harness;
  // The largest possible bound must not switch the check off: the frame of 2^31 bytes announced
  // below is still refused.
  harness.consumer().set_max_frame_size(std::numeric_limits<std::size_t>::max());
  harness.connect_recording();
  ConsumerImpl* const engine = ConsumerHarness::engine_of_last_transfer();
  EngineHarness::feed_to(engine, le32(0x80000000) + "x");
  EXPECT_THAT(harness.errors_, ElementsAre(kInvalidFrame));

  harness.consumer().set_max_frame_size(5);
  // The refused frame ended the first transfer, so a new one is needed before more bytes count.
  // The same engine serves it, which keeps the pointer usable, and the errors of both connections
  // add up in the harness.
  harness.consumer().connect();
  EngineHarness::feed_to(engine, frame("a") + frame("ab"));  // messages of 5 and 6 bytes
  EXPECT_THAT(harness.payloads_, ElementsAre("a"));
  EXPECT_THAT(harness.errors_, ElementsAre(kInvalidFrame, kInvalidFrame));
}

TEST_F(FrameStreamTest, FirstFrameArmsTheNoFramesTimerFromItsOwnTime) {
  // Five bytes are the header and one byte of the body. Bytes alone must not arm the timer; a
  // complete frame does.
  EXPECT_EQ(harness_.feed(frame("a").substr(0, 5)), 5);
  EXPECT_EQ(enabled_state(engine().TEST_frame_timeout_source()), SD_EVENT_OFF);
  EXPECT_EQ(engine().stats().last_frame_usec, 0u);

  // The loop's time of its last pass lags behind, as after a long data callback: the
  // deadline follows the frame's own time, not the pass's.
  uint64_t loop_time = 0, due = 0;
  // sd_event_now() returns the time cached by the loop's latest iteration, so one pass without
  // waiting is run first to fix that time in the past.
  ASSERT_GE(sd_event_run(harness_.loop(), 0), 0);
  ASSERT_GE(sd_event_now(harness_.loop(), CLOCK_MONOTONIC, &loop_time), 0);
  usleep(50'000);
  // The readings before and after the feed bracket the frame's own time, which the test cannot
  // know exactly.
  const uint64_t before = monotonic_usec();
  harness_.feed(frame("a").substr(5));
  const uint64_t after = monotonic_usec();
  EXPECT_EQ(enabled_state(engine().TEST_frame_timeout_source()), SD_EVENT_ONESHOT);
  ASSERT_GE(sd_event_source_get_time(engine().TEST_frame_timeout_source(), &due), 0);
  constexpr uint64_t kTimeoutUsec = 5'000'000;  // the default no-frames timeout
  EXPECT_GE(due, before + kTimeoutUsec);
  EXPECT_LE(due, after + kTimeoutUsec);
  // This bound tells the two clocks apart: a deadline counted from the loop's cached time would be
  // at least 50 ms too early and fail here.
  EXPECT_GE(due, loop_time + kTimeoutUsec + 50'000);
  EXPECT_GE(engine().stats().last_frame_usec, before);
  EXPECT_LE(engine().stats().last_frame_usec, after);
}

// The no-frames timer may come due at a deadline set by an earlier frame: it then waits for
// the last frame's deadline, and warns only once that has passed.
TEST(FrameTimer, ComingDueWarnsOnlyTimeoutAfterTheLastFrame) {
  using Clock = ConsumerImpl::Clock;
  const struct {
    const char* name;
    // The shifted clocks are lambdas without captures that read the real clock and subtract a
    // fixed age, so a frame can look old without any waiting.
    ConsumerImpl::ClockNow clock;
    bool warned;
  } cases[] = {
      {"last frame just now", &Clock::now, false},
      {"last frame 1.2 s ago", [] { return Clock::now() - std::chrono::milliseconds(1200); }, true},
      {"last frame 0.9 s ago", [] { return Clock::now() - std::chrono::milliseconds(900); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fault::Reset reset;
    ConsumerHarness harness;
    std::vector<std::string> log;
    harness.consumer().set_log_callback([&](int, const char* line) { log.emplace_back(line); });
    // A timeout shorter than the few seconds a freshly booted clock may read.
    harness.consumer().set_frame_timeout(std::chrono::seconds(1));
    harness.connect_recording();
    ConsumerImpl* const engine = ConsumerHarness::engine_of_last_transfer();
    // Frame "a" arrives at the real time and "b" at the shifted one, and the deadline follows "b"
    // because it came last. With a timeout of 1 s, an age of 1.2 s puts the deadline 0.2 s in the
    // past, and an age of 0.9 s leaves 0.1 s.
    engine->TEST_set_clock(&Clock::now);
    EngineHarness::feed_to(engine, frame("a"));
    engine->TEST_set_clock(c.clock);
    EngineHarness::feed_to(engine, frame("b"));
    const uint64_t last_frame = engine->stats().last_frame_usec;

    sd_event_source* const timer = engine->TEST_frame_timeout_source();
    // The handler is called directly, as the loop would call it when the timer comes due, so the
    // outcome depends on the last frame's age and not on when the loop runs.
    ConsumerImpl::on_frame_timeout(timer, 0, engine);
    EXPECT_THAT(harness.payloads_, ElementsAre("a", "b"));
    EXPECT_THAT(harness.errors_, IsEmpty());
    if (c.warned) {
      EXPECT_THAT(log, ElementsAre("No frames received in 1 seconds, reconnecting."));
      // The second transfer has already been started when the handler returns.
      EXPECT_EQ(engine->stats().transfers_started, 2u);
      EXPECT_EQ(engine->stats().reconnect_attempts, 1u);
    } else {
      EXPECT_THAT(log, IsEmpty());
      EXPECT_EQ(engine->stats().transfers_started, 1u);
      EXPECT_TRUE(engine->TEST_transfer());
      uint64_t due = 0;
      ASSERT_GE(sd_event_source_get_time(timer, &due), 0);
      // The timer is moved to the exact deadline of the last frame, not to a full timeout counted
      // from now.
      EXPECT_EQ(due, last_frame + 1'000'000);
      EXPECT_EQ(enabled_state(timer), SD_EVENT_ONESHOT);
    }
  }
}

TEST(FrameTimer, RefusedWaitIsLoggedAndTheNextDeliveryArmsAgain) {
  const fault::Reset reset;
  ConsumerHarness harness;
  std::vector<std::string> log;
  harness.consumer().set_log_callback([&](int, const char* line) { log.emplace_back(line); });
  harness.connect_recording();
  ConsumerImpl* const engine = ConsumerHarness::engine_of_last_transfer();
  sd_event_source* const timer = engine->TEST_frame_timeout_source();
  EngineHarness::feed_to(engine, frame("a"));

  // The fault is set after frame "a", whose delivery arms the timer through the same function and
  // would otherwise use it up. The handler then finds a recent frame, tries to move the deadline
  // and fails.
  fault::fail_next("sd_event_source_set_time", -EINVAL);
  ConsumerImpl::on_frame_timeout(timer, 0, engine);
  EXPECT_THAT(log, ElementsAre(std::string("sd_event_source_set_time: ") + strerror(EINVAL)));
  EXPECT_EQ(enabled_state(timer), SD_EVENT_OFF);
  // Losing the timer is no reason to drop a working connection; the connection just goes without a
  // no-frames check until the next frame.
  EXPECT_TRUE(engine->TEST_transfer());

  // The injected failure covered a single call, so this delivery arms the timer normally and adds
  // no log line.
  EngineHarness::feed_to(engine, frame("b"));
  EXPECT_EQ(enabled_state(timer), SD_EVENT_ONESHOT);
  uint64_t due = 0;
  ASSERT_GE(sd_event_source_get_time(timer, &due), 0);
  EXPECT_EQ(due, engine->stats().last_frame_usec + 5'000'000);
  EXPECT_EQ(log.size(), 1u);
}

TEST(FrameTimer, RefusedRearmingIsLoggedAndDeliveryGoesOn) {
  // Setting the time and enabling the timer are separate calls, and a failure of the first does
  // not keep the second from being made: the timer ends up enabled when only the time is refused,
  // and off when enabling is refused.
  const struct {
    const char* function;
    // Restricts the fault to calls that enable the timer, so calls that turn it off still work.
    long selector;
    std::string log;
    int state;
  } cases[] = {
      {"sd_event_source_set_time", fault::kAnySelector,
       expected::warning_line(std::string("sd_event_source_set_time: ") + strerror(EINVAL)) + "\n",
       SD_EVENT_ONESHOT},
      {"sd_event_source_set_enabled", SD_EVENT_ONESHOT,
       expected::warning_line(std::string("sd_event_source_set_enabled: ") + strerror(EINVAL)) +
           "\n",
       SD_EVENT_OFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    const fault::Reset reset;
    EngineHarness harness;
    fault::fail_always(c.function, -EINVAL, c.selector);
    // The timer is re-armed once per delivery, after its last frame.
    const test::Output output = test::capture_output([&] {
      harness.feed(frame("a") + frame("b"));
      harness.feed(frame("c"));
    });
    // Two deliveries give two warnings although they carry three frames.
    EXPECT_EQ(output.err, c.log + c.log);
    EXPECT_EQ(output.out, "");
    EXPECT_THAT(harness.payloads_, ElementsAre("a", "b", "c"));
    EXPECT_EQ(enabled_state(harness.engine().TEST_frame_timeout_source()), c.state);
  }
}

TEST(DisconnectInsideDataCallback, StopsTheLoopWithFramesStillBuffered) {
  // The second layout cuts the first header after three bytes, so that frame is completed from the
  // receive buffer, the very buffer that the callback's reset empties while the frame loop is
  // still running.
  const Bytes f1 = frame("first"), f2 = frame("second"), f3 = frame("third");
  const struct {
    const char* name;
    std::vector<Bytes> deliveries;
  } layouts[] = {
      {"all in one delivery", {f1 + f2 + f3}},
      {"first frame completed from the buffer", {f1.substr(0, 3), f1.substr(3) + f2 + f3}},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fault::Reset reset;
    EngineHarness harness;
    ConsumerImpl& engine = harness.engine();
    engine.replace_data_callback([&](const unsigned char* data, size_t size) {
      // The payload is copied before the reset, because the data may lie in the buffer that the
      // reset clears.
      harness.payloads_.emplace_back(reinterpret_cast<const char*>(data), size);
      engine.reset_connection();
    });
    for (const Bytes& delivery : layout.deliveries) {
      EXPECT_EQ(harness.feed(delivery), static_cast<ssize_t>(delivery.size()));
    }
    EXPECT_THAT(harness.payloads_, ElementsAre("first"));
    EXPECT_THAT(harness.errors_, IsEmpty());
    EXPECT_TRUE(engine.TEST_receive_buffer().empty());
    // The loop must notice the reset when the callback returns; if it finished the delivery as
    // usual, it would arm the timer for a connection that is gone.
    EXPECT_EQ(enabled_state(engine.TEST_frame_timeout_source()), SD_EVENT_OFF);

    // What the torn-down transfer still delivers goes nowhere.
    harness.feed(f2);
    EXPECT_THAT(harness.payloads_, ElementsAre("first"));
    EXPECT_TRUE(engine.TEST_receive_buffer().empty());
  }
}

TEST_F(FrameStreamTest, FirstDeliveryAfterReconnectionsLogsTheNoticeOnce) {
  engine().TEST_set_reconnect_attempts(3);
  // The length is passed because the second byte is NUL and would end a plain literal. Two bytes
  // are only half a header, so the notice depends on data arriving and not on a complete frame.
  const test::Output first = test::capture_output([&] { harness_.feed(Bytes("\x09\x00", 2)); });
  EXPECT_EQ(first.err, expected::receiving_again_line(3) + "\n");
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(engine().TEST_reconnect_attempts(), 0);
  EXPECT_TRUE(engine().TEST_first_data_time());
  EXPECT_THAT(harness_.payloads_, IsEmpty());

  // These bytes complete a header that announces 9 bytes. The attempt counter is already back at
  // 0, so nothing more is logged.
  const test::Output second = test::capture_output([&] { harness_.feed(Bytes("\x00\x00", 2)); });
  EXPECT_EQ(second.err, "");

  engine().TEST_set_reconnect_attempts(1);
  // Even a delivery of no bytes counts as receiving again while the counter is above 0.
  const test::Output empty = test::capture_output([&] { harness_.feed(""); });
  EXPECT_EQ(empty.err, expected::receiving_again_line(1) + "\n");
}

TEST_F(FrameStreamTest, ErrorStatusBodyIsFramedLikeAnyBody) {
  engine().TEST_set_reconnect_attempts(2);
  // The fourth byte, 'm' (0x6d), is the top byte of the little-endian length. It is below 0x80, so
  // the length stays under 2^31 and the text is not refused as oversized.
  const Bytes body = "<html><body>403 Forbidden</body></html>\n";
  const test::Output output = test::capture_output([&] { harness_.feed(body); });
  EXPECT_EQ(output.err, expected::receiving_again_line(2) + "\n");
  EXPECT_EQ(engine().TEST_reconnect_attempts(), 0);
  EXPECT_TRUE(engine().TEST_first_data_time());
  // "<htm" announces a frame of 1836345404 bytes: parsable, so it waits. A frame that large
  // is decoded as it arrives, and its buffer keeps only the header.
  EXPECT_EQ(harness_.buffered(), body.substr(0, kFrameHeaderSize));
  EXPECT_THAT(harness_.payloads_, IsEmpty());
  EXPECT_THAT(harness_.errors_, IsEmpty());
}

TEST_F(FrameStreamTest, BytesWithoutACurrentTransferAreDiscarded) {
  engine().TEST_set_transfer(nullptr);
  // The nonzero counter would bring up the notice if these bytes were treated as a connection's
  // first data; it must stay at 3, with nothing logged.
  engine().TEST_set_reconnect_attempts(3);
  // Holds a complete frame and a lone header, so both ways of keeping late bytes, delivering and
  // buffering, would show.
  const Bytes stream = frame("late") + frame("later").substr(0, 4);
  ssize_t taken = 0;
  const test::Output output = test::capture_output([&] { taken = harness_.feed(stream); });
  // The full size is reported although nothing is kept, since libcurl treats a smaller count from
  // a write callback as an error.
  EXPECT_EQ(taken, static_cast<ssize_t>(stream.size()));
  EXPECT_EQ(output.err, "");
  EXPECT_THAT(harness_.payloads_, IsEmpty());
  EXPECT_TRUE(engine().TEST_receive_buffer().empty());
  EXPECT_EQ(engine().TEST_reconnect_attempts(), 3);
  EXPECT_FALSE(engine().TEST_first_data_time());
  EXPECT_EQ(engine().stats().frames_delivered, 0u);
}

}  // namespace
}  // namespace wenvo::test
