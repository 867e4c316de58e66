// SPDX-License-Identifier: MIT
#include "refuse_large_allocations.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
// Starts without a limit and is constant-initialized, so allocations made during static
// initialization already see a usable value. Atomic because operator new can run in several
// threads at once.
std::atomic<std::size_t> refuse_from{kNoLimit};

}  // namespace

// The replacements pair malloc with free; GCC cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (size >= refuse_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhausted memory here, while operator new has
  // to return a non-null pointer for size 0.
  if (void* const p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace wenvo::test {

RefuseLargeAllocations::RefuseLargeAllocations(std::size_t from) { refuse_from = from; }
RefuseLargeAllocations::~RefuseLargeAllocations() { refuse_from = kNoLimit; }

}  // namespace wenvo::test
