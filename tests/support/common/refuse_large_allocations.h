// SPDX-License-Identifier: MIT
// Makes large allocations fail on purpose. refuse_large_allocations.cc replaces the global
// operator new of the executable it is linked into, so it goes only into test executables of
// their own.

#ifndef WENVO_TESTS_COMMON_REFUSE_LARGE_ALLOCATIONS_H_
#define WENVO_TESTS_COMMON_REFUSE_LARGE_ALLOCATIONS_H_

#include <cstddef>

namespace wenvo::test {

// While one exists, allocations of at least `from` bytes throw std::bad_alloc.
class RefuseLargeAllocations {
 public:
  explicit RefuseLargeAllocations(std::size_t from);
  ~RefuseLargeAllocations();
  RefuseLargeAllocations(const RefuseLargeAllocations&) = delete;
  RefuseLargeAllocations& operator=(const RefuseLargeAllocations&) = delete;
};

}  // namespace wenvo::test

#endif  // WENVO_TESTS_COMMON_REFUSE_LARGE_ALLOCATIONS_H_
