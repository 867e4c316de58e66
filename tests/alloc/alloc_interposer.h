// SPDX-License-Identifier: MIT
// Allocation failure injection for the allocation-failure sweep.
//
// Linking alloc_interposer.cc into a test executable defines malloc, calloc, realloc,
// memalign, posix_memalign and aligned_alloc in it; every library in the process (libcurl,
// libsystemd, protobuf, libstdc++'s operator new) then allocates through them, and they
// forward to glibc's own allocator. While a window is open on the thread that opened it,
// they count that thread's allocations and make the n-th one fail as the allocator would
// (nullptr, errno ENOMEM; operator new then throws std::bad_alloc). Outside a window, and on
// other threads, they only keep the count of live blocks. Not for a sanitizer build, whose
// runtime defines these functions itself.

#ifndef WENVO_TESTS_ALLOC_ALLOC_INTERPOSER_H_
#define WENVO_TESTS_ALLOC_ALLOC_INTERPOSER_H_

#include <cstdint>

namespace wenvo::alloc {

// Opens a window on the calling thread in which allocation number `fail_at` (from 1) fails;
// 0 fails none and only counts.
void open_window(std::uint64_t fail_at);

struct WindowResult {
  std::uint64_t allocations = 0;  // allocations the window saw, the failed one included
  bool failed = false;            // whether allocation number fail_at happened (and failed)
};
WindowResult close_window();

// Blocks allocated and not yet freed, process-wide, since the program started.
std::int64_t live_blocks();

// Suspends the window while the test's own code runs (its callbacks, its bookkeeping).
class Unwatched {
 public:
  Unwatched();
  ~Unwatched();
  Unwatched(const Unwatched&) = delete;
  Unwatched& operator=(const Unwatched&) = delete;

 private:
  bool was_open_;
};

}  // namespace wenvo::alloc

#endif  // WENVO_TESTS_ALLOC_ALLOC_INTERPOSER_H_
