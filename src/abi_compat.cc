// SPDX-License-Identifier: MIT
// Exports that programs built against earlier releases of libwenvo-consumer.so.0 still call.
// Linked into the shared library only: the tests and everything else built in this tree use
// the current header's inline stats(), which has the same name.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wenvo/consumer.h"

namespace {

// ConsumerStats as release 0.1.0 declared it; its stats() returned it by value, so a program
// built then makes room for these bytes only.
struct ConsumerStatsOf010 {
  std::uint64_t fields[9];
};
static_assert(sizeof(ConsumerStatsOf010) ==
                  offsetof(wenvo::ConsumerStats, last_frame_usec) + sizeof(std::uint64_t),
              "ConsumerStats must begin with the fields of release 0.1.0");
static_assert(offsetof(wenvo::ConsumerStats, frames_delivered) == 0);

}  // namespace

// `ConsumerStats wenvo::Consumer::stats() const` of release 0.1.0, exported under its
// mangled name. A member function that returns a struct in memory takes the address of the
// result first and `this` second, as this function takes them.
extern "C" WENVO_CONSUMER_EXPORT ConsumerStatsOf010 wenvo_consumer_stats_of_0_1_0(
    const wenvo::Consumer* consumer) __asm__("_ZNK5wenvo8Consumer5statsEv");

extern "C" ConsumerStatsOf010 wenvo_consumer_stats_of_0_1_0(const wenvo::Consumer* consumer) {
  wenvo::ConsumerStats stats;
  consumer->copy_stats(&stats, sizeof stats);
  ConsumerStatsOf010 out;
  std::memcpy(&out, &stats, sizeof out);
  return out;
}
