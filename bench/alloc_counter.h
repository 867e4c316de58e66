// SPDX-License-Identifier: MIT
// Counts the calls of the global operator new in a benchmark binary, so a benchmark can
// show how many allocations a code path makes per frame. Linking alloc_counter.cc replaces
// operator new and delete for the whole process, shared libraries included.
#pragma once

#include <cstdint>

namespace wenvo::bench {

// Allocations made through any form of operator new since the process started.
std::uint64_t allocation_count();

}  // namespace wenvo::bench
