// Running out of memory while buffering a partial frame. This executable replaces the global
// operator new so that a test can make large allocations fail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "consumer_impl.h"
#include "fault_injection.h"
#include "unit_support.h"

namespace {

// Allocations of at least this many bytes throw std::bad_alloc.
std::atomic<std::size_t> refuse_from{std::numeric_limits<std::size_t>::max()};

}  // namespace

// The replacements pair malloc with free; GCC cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (size >= refuse_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* const p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace wenvo {
namespace {

using test::Bytes;
using test::EngineHarness;
using test::ErrorReport;
using test::frame;
using test::le32;
using ::testing::ElementsAre;

class RefuseLargeAllocations {
 public:
  explicit RefuseLargeAllocations(std::size_t from) { refuse_from = from; }
  ~RefuseLargeAllocations() { refuse_from = std::numeric_limits<std::size_t>::max(); }
};

TEST(BufferMemory, FailedBufferingEndsTheStreamWithMinus12) {
  constexpr std::size_t kLarge = 1 << 20;
  const Bytes big_partial = le32(4 * kLarge) + Bytes(2 * kLarge, 'p');
  const struct {
    const char* name;
    Bytes before;  // fed while allocations succeed
    Bytes refused;
  } cases[] = {
      {"partial frame straight from the delivery", frame("ok"), big_partial},
      {"completing a frame that waits in the buffer", big_partial.substr(0, 10),
       big_partial.substr(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fault::Reset reset;
    EngineHarness harness;
    ConsumerImpl& engine = harness.engine();
    harness.feed(c.before);
    ssize_t taken = 0;
    {
      const RefuseLargeAllocations refuse(kLarge);
      taken = harness.feed(c.refused);
    }
    EXPECT_EQ(taken, static_cast<ssize_t>(c.refused.size()));
    EXPECT_THAT(harness.errors_, ElementsAre(ErrorReport{test::expected::kNoMemoryCode,
                                                         test::expected::kOutOfMemoryText}));
    EXPECT_FALSE(engine.curl_);
    EXPECT_TRUE(engine.receive_buffer_.empty());
  }
}

}  // namespace
}  // namespace wenvo
