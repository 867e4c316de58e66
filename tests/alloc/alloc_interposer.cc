// SPDX-License-Identifier: MIT
#include "alloc_interposer.h"

#include <errno.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
// Calling glibc's own entry points keeps the definitions below from recursing into themselves.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

// Plain atomics only: these run before any constructor and inside the allocator's callers.
std::atomic<bool> window_open{false};
std::atomic<pthread_t> window_thread{};
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> fail_at{0};
std::atomic<bool> failed{false};
std::atomic<std::int64_t> live{0};

// Counts an allocation of the window's thread; true when it is the one to fail.
bool fails_now() {
  if (!window_open.load(std::memory_order_relaxed)) return false;
  if (!pthread_equal(pthread_self(), window_thread.load(std::memory_order_relaxed))) return false;
  // fetch_add returns the old count, so numbering starts at 1: with fail_at 3 only the third
  // allocation fails, and 0 matches none.
  const std::uint64_t number = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
  if (number != fail_at.load(std::memory_order_relaxed)) return false;
  failed.store(true, std::memory_order_relaxed);
  errno = ENOMEM;
  return true;
}

void* counted(void* block) {
  // A null block is never freed as a live one, so counting it would upset the balance.
  if (block != nullptr) live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept { return fails_now() ? nullptr : counted(__libc_malloc(size)); }

void* calloc(size_t count, size_t size) noexcept {
  return fails_now() ? nullptr : counted(__libc_calloc(count, size));
}

void* realloc(void* block, size_t size) noexcept {
  // Null and zero size change how many blocks are live, so malloc and free do the counting; a
  // plain resize leaves the number as it was.
  if (block == nullptr) return malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  // A failed realloc leaves the block as it was.
  return fails_now() ? nullptr : __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) noexcept {
  return fails_now() ? nullptr : counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  // Checked before memalign, so a rejected alignment uses up no allocation number. 24 is a
  // multiple of 8, but 24 & 23 is 16, so it gets EINVAL.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* const block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void free(void* block) noexcept {
  if (block == nullptr) return;
  // Counted with or without a window, since a block may outlive the window it was allocated in.
  live.fetch_sub(1, std::memory_order_relaxed);
  __libc_free(block);
}

}  // extern "C"

namespace wenvo::alloc {

void open_window(std::uint64_t fail_number) {
  allocations.store(0);
  failed.store(false);
  fail_at.store(fail_number);
  window_thread.store(pthread_self());
  // Set last, so that this thread's next allocation is counted from zero.
  window_open.store(true);
}

WindowResult close_window() {
  window_open.store(false);
  return {allocations.load(), failed.load()};
}

std::int64_t live_blocks() { return live.load(); }

// Keeps the previous state, so a nested instance restores false and only the outermost reopens the
// window; the numbering then continues where it stopped.
Unwatched::Unwatched() : was_open_(window_open.exchange(false)) {}
Unwatched::~Unwatched() { window_open.store(was_open_); }

}  // namespace wenvo::alloc
