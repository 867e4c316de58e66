// SPDX-License-Identifier: MIT
// How a run ends: the stop signals through the loop, and the exit status the first stop
// decides.
#pragma once

#include <systemd/sd-event.h>

#include <functional>
#include <utility>
#include <vector>

#include "loop.h"
#include "options.h"

namespace wenvo::consume {

// Blocks SIGINT and SIGTERM (and SIGHUP and SIGUSR1, see reload.h), which sd-event then
// delivers through a signalfd, and ignores
// SIGPIPE, so that a closed output pipe shows as EPIPE from write(). Call before any thread
// starts. Returns 0 or the errno of sigprocmask().
int block_stop_signals();

// A source on the loop for each stop signal.
class StopSignals {
 public:
  StopSignals() = default;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Calls `on_stop` with "interrupted" (SIGINT) or "terminated" (SIGTERM) from the loop.
  // Returns false when the loop refuses a source.
  bool start(sd_event* event, std::function<void(const char* why)> on_stop);

 private:
  static int on_signal(sd_event_source* source, const signalfd_siginfo* info, void* userdata);

  std::function<void(const char* why)> on_stop_;
  std::vector<SourcePtr> sources_;
};

// The first stop decides the exit status and leaves the loop; a later one (a signal after an
// error) does not undo it.
class RunEnd {
 public:
  // `before_exit` runs once, at the first stop, before the loop is told to leave.
  RunEnd(sd_event* event, std::function<void()> before_exit)
      : event_(event), before_exit_(std::move(before_exit)) {}

  bool stopped() const { return stopped_; }
  void stop(int status) {
    if (stopped_) return;
    stopped_ = true;
    exit_status_ = status;
    if (before_exit_) before_exit_();
    sd_event_exit(event_, status);
  }
  // Once the loop has returned and the broker could not acknowledge everything: a clean
  // end becomes a failed one.
  void publishing_failed() {
    if (exit_status_ == kExitDone) exit_status_ = kExitFailed;
  }
  int exit_status() const { return exit_status_; }

 private:
  sd_event* const event_;
  const std::function<void()> before_exit_;
  bool stopped_ = false;
  int exit_status_ = kExitDone;
};

}  // namespace wenvo::consume
