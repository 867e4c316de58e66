// SPDX-License-Identifier: MIT
// SIGHUP and SIGUSR1 of wenvo-consume: the options read again from the command line and its
// config files, with what changed for the device applied at once, and the totals so far on
// request. Neither signal ends the run.
#pragma once

#include <systemd/sd-event.h>

#include <functional>
#include <string>
#include <vector>

#include "loop.h"
#include "options.h"
#include "terminal.h"
#include "wenvo/consumer.h"

namespace wenvo::consume {

// A source on the loop for SIGHUP and one for SIGUSR1 (both blocked by block_stop_signals()).
class ControlSignals {
 public:
  ControlSignals() = default;
  ControlSignals(const ControlSignals&) = delete;
  ControlSignals& operator=(const ControlSignals&) = delete;

  // Returns false when the loop refuses a source.
  bool start(sd_event* event, std::function<void()> on_reload, std::function<void()> on_stats);

 private:
  static int on_signal(sd_event_source* source, const signalfd_siginfo* info, void* userdata);

  std::function<void()> on_reload_;
  std::function<void()> on_stats_;
  std::vector<SourcePtr> sources_;
};

// Whether `a` and `b` reach the device the same way: its address, credentials (the file's
// name), TLS settings, limits and reconnection policy.
bool same_device(const Options& a, const Options& b);

// The names of the options other than the device's whose arguments differ between the
// expanded argument lists `before` and `after`, sorted, each once: these take effect at the
// next start only.
std::vector<std::string> changed_other_options(const std::vector<std::string>& before,
                                               const std::vector<std::string>& after);

// Reads the options again on SIGHUP and restarts the stream when the device's settings
// changed. Reading is safe on the loop thread: config and password files are opened without
// waiting and read to a bound.
class Reloader {
 public:
  using Say = std::function<void(Priority, const std::string&)>;

  // `command_line` is the program's arguments before --config was expanded; `options` the
  // run's (their device settings are replaced on a change); `password` the one in use.
  Reloader(std::vector<std::string> command_line, Options& options, std::string password,
           wenvo::Consumer& consumer, Say say);
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Reads the options again. A file that cannot be read, an option refused or a device
  // address refused leave everything as it was, with a warning.
  void reload();

 private:
  const std::vector<std::string> command_line_;
  std::vector<std::string> expanded_;  // the arguments in force, config files expanded
  Options& options_;
  std::string password_;
  wenvo::Consumer& consumer_;
  const Say say_;
};

}  // namespace wenvo::consume
