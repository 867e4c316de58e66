// SPDX-License-Identifier: MIT
// The last line of a group host's fencing. The coordinator stops a device before its lease
// can lapse, but that takes the device's loop thread to run the stop and the coordinator to
// get there; a loop stalled in a callback (or starved) does neither, and the coordinator
// waits for it. This watchdog waits for neither: it keeps each running device's deadline on
// a thread of its own, and once one passes with the device still running it calls the
// overdue action, which ends the process (see GroupCoordinator). The kernel then closes every
// socket at once, before any other host can take the lease. Closing only the stalled loop's
// streams from here would not be safe: their descriptors belong to that loop, which may close
// them at any moment and have their numbers reused by another connection.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace wenvo::fleet {

class LeaseFence {
 public:
  // Called once, on the fence's thread, with the device's name and the seconds past its
  // deadline; the fence checks nothing after it.
  using Overdue = std::function<void(const std::string& device, double late)>;
  explicit LeaseFence(Overdue overdue);
  ~LeaseFence();
  LeaseFence(const LeaseFence&) = delete;
  LeaseFence& operator=(const LeaseFence&) = delete;

  // Before the device starts or while it runs: it must be stopped by `deadline` (monotonic
  // seconds).
  void arm(const std::string& key, const std::string& name, double deadline);
  // A later deadline for a device armed already; nothing for one that is not.
  void extend(const std::string& key, double deadline);
  // Once the devices not in `running` have stopped: their deadlines go.
  void keep_only(const std::set<std::string>& running);

 private:
  struct Armed {
    std::string name;
    double deadline = 0;
  };
  void run();

  const Overdue overdue_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::map<std::string, Armed> armed_;  // by device key
  std::thread thread_;
};

}  // namespace wenvo::fleet
