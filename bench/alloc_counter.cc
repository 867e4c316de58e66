// SPDX-License-Identifier: MIT
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Replaces the global operator new and delete with malloc and free, and counts requests in one
// process-wide total that a benchmark reads before and after a stretch of work and subtracts.
std::atomic<std::uint64_t> allocations{0};

void* counted_allocate(std::size_t size) {
  // Counted before malloc runs, so failed requests count too; relaxed order is enough because no
  // other data is published through the counter.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the throwing forms would report as bad_alloc.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

std::uint64_t wenvo::bench::allocation_count() {
  return allocations.load(std::memory_order_relaxed);
}

void* operator new(std::size_t size) {
  if (void* const p = counted_allocate(size)) return p;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
  if (void* const p = counted_allocate(size)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // Null goes back to the caller as the failure signal; an exception leaving a noexcept function
  // would end the process.
  return counted_allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocate(size);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The size is not needed: free finds the block from its pointer alone.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
