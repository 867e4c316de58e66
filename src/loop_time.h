// SPDX-License-Identifier: MIT
// Time on the loop's clock (CLOCK_MONOTONIC, in microseconds) and the arming of one-shot
// time sources. Includes only sd-event; knows nothing of the engine.

#ifndef WENVO_SRC_LOOP_TIME_H_
#define WENVO_SRC_LOOP_TIME_H_

#include <systemd/sd-event.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

namespace wenvo {

// CLOCK_MONOTONIC now, the clock of the loop's time sources and of std::chrono::steady_clock.
inline std::uint64_t monotonic_usec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// The loop's time of this pass, or the clock's when the loop cannot tell it.
inline std::uint64_t loop_now_or_clock(sd_event* event) {
  std::uint64_t now = 0;
  if (sd_event_now(event, CLOCK_MONOTONIC, &now) < 0) now = monotonic_usec();
  return now;
}

// The step that failed when a time source was to be armed: the sd-event call and its errno.
struct LoopCallFailure {
  const char* call;
  int error;
};

// `usec` later than `base`, saturated at the end of the loop's clock.
inline std::uint64_t usec_after(std::uint64_t base, std::chrono::microseconds delay) {
  const auto add = static_cast<std::uint64_t>(delay.count() > 0 ? delay.count() : 0);
  return add > UINT64_MAX - base ? UINT64_MAX : base + add;
}

// Arms `source` to run once at `usec` of CLOCK_MONOTONIC time.
inline std::optional<LoopCallFailure> arm_at(sd_event_source* source, std::uint64_t usec) {
  int r = sd_event_source_set_time(source, usec);
  if (r < 0) return LoopCallFailure{"sd_event_source_set_time", -r};
  r = sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
  if (r < 0) return LoopCallFailure{"sd_event_source_set_enabled", -r};
  return std::nullopt;
}

// Arms `source` to run once, `delay` after the loop's time of this pass.
inline std::optional<LoopCallFailure> arm_after(sd_event* event, sd_event_source* source,
                                                std::chrono::microseconds delay) {
  std::uint64_t now = 0;
  const int r = sd_event_now(event, CLOCK_MONOTONIC, &now);
  if (r < 0) return LoopCallFailure{"sd_event_now", -r};
  return arm_at(source, usec_after(now, delay));
}

// The source that `add` (the name of the sd_event_add_* call that returned `r`) has just
// stored in `*source`, switched off until it is armed; throws std::system_error naming the
// refused call. sd_event_add_*() makes a source enabled. `source` is read only here, after
// the call has stored it.
inline void switch_off_added(int r, const char* add, sd_event_source* const* source) {
  if (r < 0) throw std::system_error(-r, std::generic_category(), add);
  r = sd_event_source_set_enabled(*source, SD_EVENT_OFF);
  if (r < 0) throw std::system_error(-r, std::generic_category(), "sd_event_source_set_enabled");
}

// The longest delay the loop's clock holds: about 292 000 years, added to the loop's time it
// still fits its 64-bit microseconds.
inline constexpr std::chrono::microseconds kLongestLoopDelay = std::chrono::microseconds::max();

// `duration` (not negative) in the loop's microseconds; one too long for the loop's clock
// (milliseconds::max() as "never", say) is taken as the longest.
inline std::chrono::microseconds saturated_loop_delay(std::chrono::milliseconds duration) {
  if (duration >= std::chrono::duration_cast<std::chrono::milliseconds>(kLongestLoopDelay)) {
    return kLongestLoopDelay;
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(duration);
}

}  // namespace wenvo

#endif  // WENVO_SRC_LOOP_TIME_H_
