// SPDX-License-Identifier: MIT
// Running out of memory while buffering a partial frame. This executable links
// refuse_large_allocations.cc, which replaces the global operator new.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "consumer_impl.h"
#include "fault_injection.h"
#include "refuse_large_allocations.h"
#include "unit_support.h"

namespace wenvo::test {
namespace {

using ::testing::ElementsAre;

TEST(BufferMemory, FailedBufferingEndsTheStreamWithMinus12) {
  constexpr std::size_t kLarge = 1 << 20;
  // Decoded as it arrives: its payload's room is taken once its length is read, 10 bytes on.
  const Bytes big_partial = frame(Bytes(4 * kLarge, 'p')).substr(0, 2 * kLarge);
  // Assembled whole in the buffer.
  const Bytes whole_partial = frame(Bytes(kLarge - 10, 'p')).substr(0, 3 * kLarge / 4);
  const struct {
    const char* name;
    Bytes before;  // fed while allocations succeed
    Bytes refused;
    std::size_t refuse_from = kLarge;  // the smallest allocation refused
  } cases[] = {
      {"partial frame straight from the delivery", frame("ok"), big_partial},
      {"completing a frame that waits in the buffer", big_partial.substr(0, 10),
       big_partial.substr(10)},
      {"frame assembled in the buffer", frame("ok"), whole_partial},
      // The stream's first such frame makes its decoder.
      {"decoder of the first large frame", frame("ok"), big_partial, sizeof(EnvelopeDecoder)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fault::Reset reset;
    EngineHarness harness;
    ConsumerImpl& engine = harness.engine();
    harness.feed(c.before);
    ssize_t taken = 0;
    {
      const RefuseLargeAllocations refuse(c.refuse_from);
      taken = harness.feed(c.refused);
    }
    EXPECT_EQ(taken, static_cast<ssize_t>(c.refused.size()));
    EXPECT_THAT(harness.errors_, ElementsAre(ErrorReport{test::expected::kNoMemoryCode,
                                                         test::expected::kOutOfMemoryText}));
    EXPECT_FALSE(engine.TEST_transfer());
    EXPECT_TRUE(engine.TEST_receive_buffer().empty());
  }
}

// What one large frame made the buffer grow to goes with the connection, on the loop pass
// after the teardown; a buffer within the bound keeps its room for the next connection.
TEST(BufferMemory, TeardownReleasesCapacityAboveTheBound) {
  constexpr std::size_t kMiB = 1 << 20;
  const Bytes large(3 * kMiB, 'L');
  const Bytes small(kMiB / 4, 's');
  const struct {
    const char* name;
    Bytes payload;
    bool complete;  // the frame was delivered before the teardown
    bool released;
  } cases[] = {
      {"large frame still incomplete", large, false, true},
      {"large frame delivered", large, true, true},
      {"frame within the bound", small, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fault::Reset reset;
    EngineHarness harness;
    ConsumerImpl& engine = harness.engine();
    const Bytes stream = frame(c.payload);
    // Delivered in pieces, as libcurl does, so the frame is assembled in the buffer.
    const std::size_t end = c.complete ? stream.size() : stream.size() - 1;
    for (std::size_t offset = 0; offset < end; offset += 16 * 1024) {
      harness.feed(stream.substr(offset, std::min<std::size_t>(16 * 1024, end - offset)));
    }
    EXPECT_EQ(harness.payloads_.size(), c.complete ? 1u : 0u);
    const std::size_t grown = engine.TEST_held_capacity();
    EXPECT_GE(grown, c.payload.size());

    engine.reset_connection();
    ASSERT_GE(sd_event_run(harness.loop(), 0), 0);
    if (c.released) {
      EXPECT_LE(engine.TEST_held_capacity(), kKeptBufferCapacity);
    } else {
      EXPECT_EQ(engine.TEST_held_capacity(), grown);
    }
  }
}

// A teardown from inside the data callback leaves the payload of a large buffered frame
// readable until the callback returns.
TEST(BufferMemory, PayloadOutlivesADisconnectInItsCallback) {
  const fault::Reset reset;
  EngineHarness harness;
  ConsumerImpl& engine = harness.engine();
  const Bytes payload(3 << 20, 'P');
  std::size_t intact = 0;
  engine.replace_data_callback([&](const unsigned char* data, size_t size) {
    engine.reset_connection();
    intact =
        static_cast<std::size_t>(std::count(data, data + size, static_cast<unsigned char>('P')));
  });
  const Bytes stream = frame(payload);
  harness.feed(stream.substr(0, 100));
  harness.feed(stream.substr(100));
  EXPECT_EQ(intact, payload.size());
  ASSERT_GE(sd_event_run(harness.loop(), 0), 0);
  EXPECT_LE(engine.TEST_held_capacity(), kKeptBufferCapacity);
}

}  // namespace
}  // namespace wenvo::test
