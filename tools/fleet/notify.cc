// SPDX-License-Identifier: MIT
#include "notify.h"

#include <systemd/sd-daemon.h>

namespace wenvo::fleet {

ServiceNotifier::ServiceNotifier() {
  std::uint64_t usec = 0;
  // 0: the variables stay set; the service manager gives them to this process alone.
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_usec_ = usec;
}

void ServiceNotifier::ready() { sd_notify(0, "READY=1"); }

void ServiceNotifier::reloading() { sd_notify(0, "RELOADING=1"); }

void ServiceNotifier::stopping() { sd_notify(0, "STOPPING=1"); }

void ServiceNotifier::status(const std::string& text) {
  if (text == last_status_) return;
  last_status_ = text;
  sd_notify(0, ("STATUS=" + text).c_str());
}

void ServiceNotifier::watchdog(std::uint64_t now_usec) {
  if (watchdog_usec_ == 0 || now_usec - last_ping_usec_ < watchdog_usec_ / 4) return;
  last_ping_usec_ = now_usec;
  sd_notify(0, "WATCHDOG=1");
}

}  // namespace wenvo::fleet
