// SPDX-License-Identifier: MIT
#include "frame_timer.h"

#include <system_error>

#include "loop_time.h"

namespace wenvo {
namespace {

// Below the sockets and libcurl's timer, which keep SD_EVENT_PRIORITY_NORMAL.
constexpr int64_t kJudgingPriority = SD_EVENT_PRIORITY_NORMAL + 10;

}  // namespace

void FrameTimer::open(sd_event* event, sd_event_time_handler_t handler, void* userdata,
                      Reporter& reporter) {
  reporter_ = &reporter;
  switch_off_added(sd_event_add_time(event, &source_, CLOCK_MONOTONIC, 0, 1000, handler, userdata),
                   "sd_event_add_time", &source_);
  // A consumer is judged silent only once the loop has read what waits in its socket. After
  // a stall of the loop (a slow callback of any consumer on it, or of the application) the
  // no-frames and first-frame deadlines come due in the same pass as the bytes that
  // arrived meanwhile; the loop then runs every pending socket, and libcurl's timer that
  // finishes a read it cut short, before any of these deadlines.
  const int r = sd_event_source_set_priority(source_, kJudgingPriority);
  if (r < 0) throw std::system_error(-r, std::generic_category(), "sd_event_source_set_priority");
}

void FrameTimer::close() { source_ = sd_event_source_unref(source_); }

void FrameTimer::stop() {
  awaiting_first_frame_ = false;
  armed_ = false;
  const int r = sd_event_source_set_enabled(source_, SD_EVENT_OFF);
  if (r < 0) report("sd_event_source_set_enabled", -r);
}

void FrameTimer::suspend() {
  const int r = sd_event_source_set_enabled(source_, SD_EVENT_OFF);
  if (r < 0) report("sd_event_source_set_enabled", -r);
  armed_ = false;
}

void FrameTimer::arm_first_frame(std::chrono::microseconds delay, bool paused) {
  if (delay.count() == 0) return;
  armed_ = false;
  if (paused) {
    // Suspended: resume() arms it for the whole window.
    awaiting_first_frame_ = true;
    return;
  }
  if (const auto failure = arm_after(event(), source_, delay)) {
    report(failure->call, failure->error);
    return;
  }
  awaiting_first_frame_ = true;
}

void FrameTimer::frames_found(std::uint64_t frame_usec, std::chrono::microseconds timeout,
                              bool paused) {
  if (paused) {
    // Suspended: resume() arms the no-frames timer for the whole window.
    awaiting_first_frame_ = false;
    return;
  }
  if (timeout.count() == 0) {
    // Off; a first-frame timeout may still be armed.
    if (awaiting_first_frame_) sd_event_source_set_enabled(source_, SD_EVENT_OFF);
    awaiting_first_frame_ = false;
    return;
  }
  awaiting_first_frame_ = false;
  if (!armed_) arm_at_deadline(usec_after(frame_usec, timeout));
}

bool FrameTimer::postponed(std::uint64_t last_frame_usec, std::chrono::microseconds timeout) {
  // No frame yet: there is no later deadline to move to. Taken as a frame at the clock's
  // start, it would postpone the judgement on a clock that reads less than the timeout.
  if (last_frame_usec == 0) return false;
  // The loop's time of this pass is what it judged the source due by.
  const std::uint64_t now = loop_now_or_clock(event());
  const std::uint64_t due = usec_after(last_frame_usec, timeout);
  if (now >= due) return false;
  // Frames came after the source was armed: the timeout runs from the last of them.
  arm_at_deadline(due);
  if (!armed_) sd_event_source_set_enabled(source_, SD_EVENT_OFF);
  return true;
}

void FrameTimer::resume(std::chrono::microseconds first_frame_timeout,
                        std::chrono::microseconds frame_timeout, bool streaming) {
  if (awaiting_first_frame_) {
    awaiting_first_frame_ = false;
    arm_first_frame(first_frame_timeout, false);
    return;
  }
  if (frame_timeout.count() == 0 || !streaming) return;
  // When it comes due, postponed() moves it to the last frame's deadline if frames came
  // meanwhile.
  arm_at_deadline(usec_after(loop_now_or_clock(event()), frame_timeout));
}

void FrameTimer::arm_at_deadline(std::uint64_t usec) {
  int r = sd_event_source_set_time(source_, usec);
  if (r < 0 && !report("sd_event_source_set_time", -r)) return;
  const bool time_set = r >= 0;
  r = sd_event_source_set_enabled(source_, SD_EVENT_ONESHOT);
  if (r < 0 && !report("sd_event_source_set_enabled", -r)) return;
  // Armed at a deadline of this stream only when both calls took; else the next delivery
  // tries again.
  armed_ = time_set && r >= 0;
}

}  // namespace wenvo
