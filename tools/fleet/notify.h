// SPDX-License-Identifier: MIT
// The service manager's side of Type=notify: readiness, the status line, reloads and the
// watchdog. Without $NOTIFY_SOCKET (not started by systemd) every call does nothing.
#pragma once

#include <cstdint>
#include <string>

namespace wenvo::fleet {

class ServiceNotifier {
 public:
  ServiceNotifier();

  void ready();
  void reloading();
  void stopping();
  // STATUS=..., sent only when it differs from the last one.
  void status(const std::string& text);
  // The watchdog interval systemd asks for (WatchdogSec=), in microseconds; 0: none.
  std::uint64_t watchdog_usec() const { return watchdog_usec_; }
  // WATCHDOG=1, at most every quarter interval; the caller sends it only while every loop
  // thread beats, so a stalled loop stops the pings.
  void watchdog(std::uint64_t now_usec);

 private:
  std::uint64_t watchdog_usec_ = 0;
  std::uint64_t last_ping_usec_ = 0;
  std::string last_status_;
};

}  // namespace wenvo::fleet
