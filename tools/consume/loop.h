// SPDX-License-Identifier: MIT
// sd-event objects owned by smart pointers, and the clock conversions of the program.
#pragma once

#include <systemd/sd-event.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "clock.h"

namespace wenvo::consume {

inline constexpr std::uint64_t kUsecPerSec = 1'000'000;

struct EventUnref {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};
struct SourceUnref {
  void operator()(sd_event_source* source) const { sd_event_source_disable_unref(source); }
};
using EventPtr = std::unique_ptr<sd_event, EventUnref>;
using SourcePtr = std::unique_ptr<sd_event_source, SourceUnref>;

// Seconds from the command line, rounded to the nearest microsecond or millisecond.
std::uint64_t to_usec(double seconds);
std::chrono::milliseconds to_msec(double seconds);

// The wall clock now, for the "time" of JSON objects.
using tools::realtime_usec;

}  // namespace wenvo::consume
