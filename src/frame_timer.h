// SPDX-License-Identifier: MIT
// The no-frames timer: one time source that judges a stream silent, either because no first
// frame came within the first-frame timeout or because no frame came within the no-frames
// timeout of the last one. The header includes only sd-event (the source file loop_time.h);
// knows nothing of libcurl or of frames beyond their times.

#ifndef WENVO_SRC_FRAME_TIMER_H_
#define WENVO_SRC_FRAME_TIMER_H_

#include <systemd/sd-event.h>

#include <cassert>
#include <chrono>
#include <cstdint>

namespace wenvo {

class FrameTimer {
 public:
  // Told of a refused loop call (its name and errno). False when the caller is to stop what
  // it was doing: the application took over while the failure was reported.
  class Reporter {
   public:
    virtual bool loop_call_failed(const char* call, int error) = 0;

   protected:
    ~Reporter() = default;
  };

  FrameTimer() = default;
  ~FrameTimer() { close(); }
  FrameTimer(const FrameTimer&) = delete;
  FrameTimer& operator=(const FrameTimer&) = delete;

  // Adds the disabled time source to `event`, below the io sources in priority; throws
  // std::system_error naming the refused call. `event` must outlive the timer or close(),
  // `reporter` the timer. The calls below run between open() and close() only.
  void open(sd_event* event, sd_event_time_handler_t handler, void* userdata, Reporter& reporter);
  // Releases the source; a pending expiry never runs.
  void close();

  // The stream ended: disarmed, nothing awaited.
  void stop();
  // Paused: disarmed; whether a first frame is awaited is kept for resume().
  void suspend();

  // A new transfer: armed for `delay` from the loop's time of this pass, unless `delay` is
  // zero (off). Paused, it only remembers that a first frame is awaited.
  void arm_first_frame(std::chrono::microseconds delay, bool paused);
  // A delivery's frames are done, the last found at `frame_usec`: the first-frame timeout
  // is over, and the no-frames timeout runs from that frame. An armed source stays at its
  // earlier deadline: moving it on every delivery is what a large fleet pays for most, so
  // postponed() moves it when it comes due.
  void frames_found(std::uint64_t frame_usec, std::chrono::microseconds timeout, bool paused);
  // The source came due while no first frame was awaited: true, and armed again for the
  // last frame's deadline, when that lies ahead. A `last_frame_usec` of 0 is no frame yet.
  bool postponed(std::uint64_t last_frame_usec, std::chrono::microseconds timeout);
  // After a resume: the first-frame window starts over if a first frame was awaited, else
  // a streaming transfer gets a whole no-frames window.
  void resume(std::chrono::microseconds first_frame_timeout,
              std::chrono::microseconds frame_timeout, bool streaming);

  bool awaiting_first_frame() const { return awaiting_first_frame_; }
  sd_event_source* source() const { return source_; }

 private:
  // Arms the source for `usec` of CLOCK_MONOTONIC time; reports a refused step.
  void arm_at_deadline(std::uint64_t usec);
  // Tells the reporter of a refused loop call; false when the caller is to stop.
  bool report(const char* call, int error) {
    assert(reporter_ != nullptr && "a timer call before open()");
    return reporter_->loop_call_failed(call, error);
  }
  // The loop the source belongs to; null once closed.
  sd_event* event() const { return source_ ? sd_event_source_get_event(source_) : nullptr; }

  // What frames_found() reads, first; the rest only arming and failures read.
  //
  // Armed with the first-frame timeout: no frame since the set-up.
  bool awaiting_first_frame_ = false;
  // Armed at a deadline of this stream, no later than the last frame's.
  bool armed_ = false;
  Reporter* reporter_ = nullptr;
  sd_event_source* source_ = nullptr;
};

}  // namespace wenvo

#endif  // WENVO_SRC_FRAME_TIMER_H_
