// SPDX-License-Identifier: MIT
#include "device_metrics.h"

#include <utility>

namespace wenvo::feed {

// Keeps one device's labels and its failure tally and joins them with the stats passed to
// sample(). The tally is copied, so sampling does not reset it.
DeviceMetrics::DeviceMetrics(std::string device, std::string serial, const std::string& host,
                             int port)
    : device_(std::move(device)),
      serial_(std::move(serial)),
      host_(metrics::address_label(host, port)) {}

metrics::Sample DeviceMetrics::sample(const ConsumerStats& stats) const {
  metrics::Sample out(device_, stats);
  out.serial = serial_;
  out.host = host_;
  out.failures = failures_;
  return out;
}

}  // namespace wenvo::feed
