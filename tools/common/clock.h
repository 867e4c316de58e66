// SPDX-License-Identifier: MIT
// The clocks the tools read, in the units they use them in: CLOCK_REALTIME for times that leave
// the process (JSON "time", message headers, recordings), CLOCK_MONOTONIC for intervals.
#pragma once

#include <time.h>

#include <cstdint>

namespace wenvo::tools {

inline std::uint64_t clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

inline std::uint64_t realtime_ns() { return clock_ns(CLOCK_REALTIME); }
inline std::uint64_t realtime_usec() { return realtime_ns() / 1000u; }
inline std::uint64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }
inline std::uint64_t monotonic_usec() { return monotonic_ns() / 1000u; }
inline double monotonic_seconds() { return static_cast<double>(monotonic_ns()) / 1e9; }

}  // namespace wenvo::tools
