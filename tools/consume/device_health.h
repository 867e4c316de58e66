// SPDX-License-Identifier: MIT
// Whether the device is failing, and the last error the statistics show: the one place that
// decides both from the frames, the reports and the transfers that brought nothing.
#pragma once

#include <string>
#include <utility>

namespace wenvo::consume {

class DeviceHealth {
 public:
  // A frame arrived: whatever failed before has mended.
  void frame_arrived() {
    failure_pending_ = false;
    retrying_.clear();
  }
  // The library reported `error` ("CODE TEXT"): failing until a frame comes.
  void error_reported(std::string error) {
    last_error_ = std::move(error);
    failure_pending_ = true;
    retrying_.clear();
  }
  // A transfer ended without a frame and the library retries, not reported yet.
  void retrying(std::string why) { retrying_ = std::move(why); }

  // An error was reported and no frame followed, or the library retries after a transfer
  // that brought no frame (a wrong password, a device that is away or sends nothing).
  bool failing() const { return failure_pending_ || !retrying_.empty(); }

  // The error the status shows: while the library retries after a transfer that ended
  // without a frame, that failure; otherwise the last error report; empty when none.
  std::string shown_error() const {
    return retrying_.empty() ? last_error_ : retrying_ + " (retrying)";
  }

 private:
  std::string last_error_;
  bool failure_pending_ = false;  // an error was reported and no frame has come since
  // Since the last frame and the last report, a transfer ended without a frame and the
  // library retries: what went wrong; empty otherwise.
  std::string retrying_;
};

}  // namespace wenvo::consume
