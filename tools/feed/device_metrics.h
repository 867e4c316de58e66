// SPDX-License-Identifier: MIT
// One device's part of a metrics file: the labels that tell it from every other device in a
// textfile directory, and its failed attempts by kind, counted from its state changes. Each
// program writes its file on its own schedule from these samples.
#pragma once

#include <string>

#include "metrics.h"
#include "wenvo/consumer.h"

namespace wenvo::feed {

class DeviceMetrics {
 public:
  // `device`: the value of the device label (empty: none); `host` and `port` as configured.
  DeviceMetrics(std::string device, std::string serial, const std::string& host, int port);

  // Counts the failure that caused `change`, for wenvo_failures_total.
  void count(const StateChange& change) { failures_.count(change); }

  // The device's sample with `stats`, its consumer's stats now.
  metrics::Sample sample(const ConsumerStats& stats) const;

 private:
  std::string device_;
  std::string serial_;
  std::string host_;  // "HOST:PORT"
  metrics::FailureTally failures_;
};

}  // namespace wenvo::feed
