// SPDX-License-Identifier: MIT
#include "run_end.h"

#include <signal.h>

#include <cerrno>
#include <utility>

namespace wenvo::consume {

// Turns SIGINT and SIGTERM into calls from the event loop: block_stop_signals() has to run first,
// because sd_event_add_signal() refuses a signal that is not blocked; then start() adds the
// sources and on_signal() passes the reason to the stored callback.
int block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Not stop signals, but delivered the same way, so neither ends the program.
  sigaddset(&stop_signals, SIGHUP);
  sigaddset(&stop_signals, SIGUSR1);
  if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) return errno;
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

bool StopSignals::start(sd_event* event, std::function<void(const char* why)> on_stop) {
  on_stop_ = std::move(on_stop);
  for (const int signal_number : {SIGINT, SIGTERM}) {
    sd_event_source* source = nullptr;
    // `this` is the userdata that on_signal() casts back, so the object must outlive its sources.
    if (sd_event_add_signal(event, &source, signal_number, &on_signal, this) < 0) return false;
    sources_.emplace_back(source);
  }
  return true;
}

int StopSignals::on_signal(sd_event_source*, const signalfd_siginfo* info, void* userdata) {
  static_cast<StopSignals*>(userdata)->on_stop_(info->ssi_signo == SIGINT ? "interrupted"
                                                                          : "terminated");
  return 0;
}

}  // namespace wenvo::consume
