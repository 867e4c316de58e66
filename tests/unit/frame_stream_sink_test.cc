// SPDX-License-Identifier: MIT
// The frame stream on its own, with a sink that records what it is told: reassembly across
// cuts, the size bound, the flood guard, and the sink's verdicts (pause, stop, a reset from
// inside the sink).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame_stream.h"
#include "reference_codec.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

FrameStream::Clock::time_point fake_time;
FrameStream::Clock::time_point fake_now() { return fake_time; }

// Records the payloads and refusals; `on_frame` decides the verdict for each frame, by its
// index among the delivered ones.
struct RecordingSink : FrameSink {
  std::vector<std::string> payloads;
  std::vector<FrameStream::Clock::time_point> found;  // of each payload
  std::vector<FrameRefusal> refusals;
  std::function<Verdict(std::size_t)> on_frame = [](std::size_t) { return Verdict::kContinue; };

  Verdict delivered(const unsigned char* payload, std::size_t size,
                    FrameStream::Clock::time_point at) override {
    payloads.emplace_back(reinterpret_cast<const char*>(payload), size);
    found.push_back(at);
    return on_frame(payloads.size() - 1);
  }
  void refused(FrameRefusal why) override { refusals.push_back(why); }
};

class FrameStreamPartTest : public ::testing::Test {
 protected:
  FrameStreamPartTest() { stream_.note_data(); }

  std::optional<std::size_t> feed(const Bytes& bytes) {
    return stream_.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  std::string buffered() const {
    return std::string(stream_.buffer().begin(), stream_.buffer().end());
  }

  RecordingSink sink_;
  FrameStream stream_{sink_};
};

TEST_F(FrameStreamPartTest, EveryCutDeliversTheSameFramesAndBuffersOnlyTheRest) {
  const std::string long_payload(130, 'L');
  const Bytes stream = frame("abc") + framed("") + frame(long_payload) + frame("xy");
  const std::vector<std::string> expected{"abc", "", long_payload, "xy"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    sink_.payloads.clear();
    EXPECT_EQ(feed(stream.substr(0, cut)), cut);
    EXPECT_EQ(feed(stream.substr(cut)), stream.size() - cut);
    EXPECT_EQ(sink_.payloads, expected);
    EXPECT_EQ(buffered(), "");
  }
  sink_.payloads.clear();
  for (const char byte : stream) ASSERT_EQ(feed(Bytes(1, byte)), 1u);
  EXPECT_EQ(sink_.payloads, expected);
  EXPECT_THAT(sink_.refusals, IsEmpty());
}

TEST_F(FrameStreamPartTest, AFrameWithinOneDeliveryIsHandedOverWhereItLies) {
  const Bytes bytes = frame("in place");
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* seen = nullptr;
  struct PointerSink : FrameSink {
    const unsigned char** seen;
    Verdict delivered(const unsigned char* payload, std::size_t,
                      FrameStream::Clock::time_point) override {
      *seen = payload;
      return Verdict::kContinue;
    }
    void refused(FrameRefusal) override { ADD_FAILURE() << "refused"; }
  } sink;
  sink.seen = &seen;
  FrameStream stream(sink);
  stream.note_data();
  ASSERT_EQ(stream.feed(begin, bytes.size()), bytes.size());
  EXPECT_GE(seen, begin);
  EXPECT_LT(seen, begin + bytes.size());
}

TEST_F(FrameStreamPartTest, RefusalsEndTheFeedAndDeliverNothingBehindThem) {
  const struct {
    const char* name;
    std::size_t max_frame_size;
    Bytes first;   // fed first, accepted
    Bytes second;  // fed next, refused
    FrameRefusal why;
    std::vector<std::string> delivered;
  } cases[] = {
      {"length above the bound",
       8,
       frame("ok"),
       le32(9) + Bytes(9, 'x') + frame("no"),
       FrameRefusal::kInvalid,
       {"ok"}},
      {"length above the bound, header across deliveries",
       8,
       frame("ok") + le32(9).substr(0, 2),
       le32(9).substr(2) + frame("no"),
       FrameRefusal::kInvalid,
       {"ok"}},
      {"envelope that does not decode",
       100,
       frame("ok"),
       framed(hex({0xff})) + frame("no"),
       FrameRefusal::kInvalid,
       {"ok"}},
      {"envelope across deliveries",
       100,
       frame("ok") + framed(hex({0xff})).substr(0, 3),
       framed(hex({0xff})).substr(3) + frame("no"),
       FrameRefusal::kInvalid,
       {"ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    FrameStream stream(sink);
    stream.note_data();
    stream.set_max_frame_size(c.max_frame_size);
    const auto* first = reinterpret_cast<const unsigned char*>(c.first.data());
    const auto* second = reinterpret_cast<const unsigned char*>(c.second.data());
    EXPECT_EQ(stream.feed(first, c.first.size()), c.first.size());
    EXPECT_EQ(stream.feed(second, c.second.size()), std::nullopt);
    EXPECT_THAT(sink.refusals, ElementsAre(c.why));
    EXPECT_EQ(sink.payloads, c.delivered);
  }
}

TEST_F(FrameStreamPartTest, TheFloodGuardRefusesTheFrameBeyondTheLimitAfterTheGrace) {
  fake_time = FrameStream::Clock::time_point{} + 1000h;
  stream_.set_clock(&fake_now);
  stream_.start(3);
  stream_.reset();
  stream_.note_data();
  // Within the grace period nothing is counted.
  Bytes burst;
  for (int i = 0; i < 10; ++i) burst += frame("g");
  EXPECT_EQ(feed(burst), burst.size());
  EXPECT_EQ(stream_.frame_times().size(), 0u);
  fake_time += kFloodGracePeriod + 1ms;
  EXPECT_EQ(feed(frame("1") + frame("2") + frame("3")), 3 * frame("1").size());
  EXPECT_THAT(sink_.refusals, IsEmpty());
  EXPECT_EQ(feed(frame("4") + frame("5")), std::nullopt);
  EXPECT_THAT(sink_.refusals, ElementsAre(FrameRefusal::kFlood));
  EXPECT_EQ(sink_.payloads.size(), 13u);

  // Off: any rate passes.
  RecordingSink sink;
  FrameStream unguarded(sink);
  unguarded.set_clock(&fake_now);
  unguarded.start(0);
  unguarded.note_data();
  fake_time += kFloodGracePeriod + 1ms;
  const auto* bytes = reinterpret_cast<const unsigned char*>(burst.data());
  EXPECT_EQ(unguarded.feed(bytes, burst.size()), burst.size());
  EXPECT_THAT(sink.refusals, IsEmpty());
}

// A clock that moves 1 ms on every reading and counts them.
int clock_reads = 0;
FrameStream::Clock::time_point counted_now() {
  ++clock_reads;
  fake_time += 1ms;
  return fake_time;
}

TEST_F(FrameStreamPartTest, ADeliveryReadsTheClockOnceAndItsFramesShareThatMoment) {
  const Bytes c = frame("c");
  const struct {
    const char* name;
    Bytes delivery;
    int reads;
    std::vector<std::string> delivered;
  } cases[] = {
      {"three whole frames", frame("a") + frame("b") + frame("b2"), 1, {"a", "b", "b2"}},
      {"part of a frame", c.substr(0, 6), 0, {}},
      {"the rest of it and two more", c.substr(6) + frame("d") + frame("e"), 1, {"c", "d", "e"}},
      {"one frame and the start of the next", frame("f") + c.substr(0, 2), 1, {"f"}},
  };
  fake_time = FrameStream::Clock::time_point{} + 1000h;
  stream_.set_clock(&counted_now);
  stream_.start(kDefaultFloodLimit);
  stream_.reset();
  stream_.note_data();
  FrameStream::Clock::time_point previous = fake_time;
  for (const auto& d : cases) {
    SCOPED_TRACE(d.name);
    sink_.payloads.clear();
    sink_.found.clear();
    clock_reads = 0;
    EXPECT_EQ(feed(d.delivery), d.delivery.size());
    EXPECT_EQ(clock_reads, d.reads);
    EXPECT_EQ(sink_.payloads, d.delivered);
    for (const auto at : sink_.found) {
      EXPECT_EQ(at, sink_.found.front());
      EXPECT_GT(at, previous);  // a later delivery's moment, never an earlier one's
    }
    if (!sink_.found.empty()) previous = sink_.found.front();
  }
  EXPECT_THAT(sink_.refusals, IsEmpty());
}

TEST_F(FrameStreamPartTest, APauseStopsBehindItsFrameAndKeepsNothingOfTheRest) {
  const Bytes f1 = frame("one"), f2 = frame("two"), f3 = frame("three");
  const struct {
    const char* name;
    Bytes before;  // fed first, with the sink going on
    Bytes paused_delivery;
    std::size_t pause_at;  // index of the frame, among all delivered, whose verdict pauses
    std::size_t taken;
  } cases[] = {
      {"within one delivery", "", f1 + f2 + f3, 1, f1.size() + f2.size()},
      {"at the last frame of the delivery", "", f1 + f2, 1, f1.size() + f2.size()},
      {"at a frame completed from the buffer", f1.substr(0, 5), f1.substr(5) + f2 + f3, 0,
       f1.size() - 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    sink.on_frame = [&](std::size_t index) {
      return index == c.pause_at ? FrameSink::Verdict::kPause : FrameSink::Verdict::kContinue;
    };
    FrameStream stream(sink);
    stream.note_data();
    const auto* before = reinterpret_cast<const unsigned char*>(c.before.data());
    const auto* paused = reinterpret_cast<const unsigned char*>(c.paused_delivery.data());
    EXPECT_EQ(stream.feed(before, c.before.size()), c.before.size());
    EXPECT_EQ(stream.feed(paused, c.paused_delivery.size()), c.taken);
    EXPECT_EQ(sink.payloads.size(), c.pause_at + 1);
    EXPECT_TRUE(stream.buffer().empty());
  }
}

TEST_F(FrameStreamPartTest, ASinkThatResetsTheStreamStopsItWithoutATrace) {
  sink_.on_frame = [&](std::size_t) {
    stream_.reset();
    return FrameSink::Verdict::kStop;
  };
  const Bytes f1 = frame("one");
  EXPECT_EQ(feed(f1.substr(0, 4)), 4u);
  EXPECT_EQ(feed(f1.substr(4) + frame("two") + frame("three").substr(0, 3)), std::nullopt);
  EXPECT_THAT(sink_.payloads, ElementsAre("one"));
  EXPECT_EQ(buffered(), "");
  EXPECT_FALSE(stream_.first_data_time().has_value());
  // The next stream starts clean.
  sink_.on_frame = [](std::size_t) { return FrameSink::Verdict::kContinue; };
  stream_.note_data();
  EXPECT_EQ(feed(frame("four")), frame("four").size());
  EXPECT_THAT(sink_.payloads, ElementsAre("one", "four"));
}

// A device that announces a large frame and trickles it makes the stream take room, but never
// past the announced frame and its header, and no growth moves more than half the frame:
// moving a buffer holds the old bytes and their copy at once, so a last small step from just
// below the frame's size took a 2^31 - 1 byte frame to 4 GiB. A frame above
// kStreamedFrameSize keeps only its header in the buffer and takes its payload's room once.
TEST_F(FrameStreamPartTest, TheStreamNeverHoldsRoomBeyondTheAnnouncedFrame) {
  const struct {
    const char* name;
    std::size_t payload;
    std::size_t piece;
  } cases[] = {
      {"just past the streamed size", kStreamedFrameSize + 1, 4096},
      {"odd size, odd pieces", 3'000'017, 65'537},
      {"just below the streamed size, assembled whole", kStreamedFrameSize - 10, 4096},
      {"one byte pieces", 5000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStream stream{sink_};
    stream.note_data();
    const Bytes bytes = frame(std::string(c.payload, 'p'));
    const std::size_t frame_size = bytes.size();  // the announced message and its header
    const bool streamed = frame_size - kFrameHeaderSize > kStreamedFrameSize;
    std::size_t fed = 0;
    std::size_t most = 0;
    std::size_t most_moved = 0;
    std::size_t most_buffered = 0;
    while (fed < bytes.size()) {
      const std::size_t n = std::min(c.piece, bytes.size() - fed);
      const std::size_t held = stream.buffer().size();
      const std::size_t room = stream.buffer().capacity();
      ASSERT_EQ(stream.feed(reinterpret_cast<const unsigned char*>(bytes.data()) + fed, n), n);
      fed += n;
      if (room != 0 && stream.buffer().capacity() != room) most_moved = std::max(most_moved, held);
      most = std::max(most, stream.held_capacity());
      most_buffered = std::max(most_buffered, stream.buffer().size());
    }
    EXPECT_LE(most, frame_size);
    EXPECT_GT(most, c.payload / 2) << "room for the payload";
    EXPECT_LE(2 * most_moved, frame_size);
    if (streamed) {
      EXPECT_EQ(most_buffered, kFrameHeaderSize) << "only the header waits in the buffer";
    } else {
      EXPECT_GT(most_buffered, c.payload) << "assembled in the buffer";
    }
    ASSERT_FALSE(sink_.payloads.empty());
    EXPECT_EQ(sink_.payloads.back(), std::string(c.payload, 'p'));
  }
  EXPECT_EQ(sink_.payloads.size(), 4u);
}

// Room taken for one frame goes once another frame needs room of the other kind: the stream
// never holds the buffer a frame assembled whole grew to beside a large frame's payload.
TEST_F(FrameStreamPartTest, RoomIsHeldForOneFrameAtATime) {
  const Bytes whole = frame(std::string(kStreamedFrameSize - 10, 'w'));
  const Bytes large = frame(std::string(3 * kStreamedFrameSize, 'l'));
  for (const Bytes* bytes : {&whole, &large, &whole}) {
    std::size_t most = 0;
    for (std::size_t fed = 0; fed < bytes->size(); fed += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, bytes->size() - fed);
      ASSERT_EQ(feed(bytes->substr(fed, n)), n);
      most = std::max(most, stream_.held_capacity());
    }
    EXPECT_LE(most, bytes->size());
  }
  EXPECT_EQ(sink_.payloads.size(), 3u);
}

// A large frame's skipped fields are not kept: a device that sends a 2^31 - 1 byte frame of
// unknown fields holds no room beyond its header, however many of its bytes have come.
TEST_F(FrameStreamPartTest, ALargeFrameOfUnknownFieldsHoldsNoRoom) {
  ASSERT_EQ(feed(le32(0x7FFFFFFF)), 4u);
  const Bytes filler(64 * 1024, 'x');  // field 15 = 120, again and again
  for (int i = 0; i < 64; ++i) ASSERT_EQ(feed(filler), filler.size());
  EXPECT_LE(stream_.held_capacity(), 64u);
  EXPECT_EQ(buffered(), le32(0x7FFFFFFF));
  EXPECT_TRUE(sink_.refusals.empty());
  EXPECT_TRUE(sink_.payloads.empty());
}

TEST_F(FrameStreamPartTest, AReleasedBufferKeepsAtMostTheKeptCapacity) {
  const struct {
    const char* name;
    std::size_t payload;
  } cases[] = {
      {"assembled in the buffer", kStreamedFrameSize - 10},
      {"decoded as it arrives", kStreamedFrameSize + 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Past the kept capacity with its header.
    const Bytes large = frame(std::string(c.payload, 'x'));
    EXPECT_EQ(feed(large.substr(0, 10)), 10u);
    EXPECT_EQ(feed(large.substr(10)), large.size() - 10);
    EXPECT_GT(stream_.held_capacity(), kKeptBufferCapacity);
    stream_.release_spare_capacity();
    EXPECT_LE(stream_.held_capacity(), kFrameHeaderSize);
  }
  EXPECT_EQ(sink_.payloads.size(), 2u);
}

}  // namespace
}  // namespace wenvo::test
