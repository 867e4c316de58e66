// SPDX-License-Identifier: MIT
// The command line's settings of the consumer, the device address with them.
#pragma once

#include <string>

#include "consumer_settings.h"
#include "options.h"

namespace wenvo::consume {

// The address, `password`, TLS, frame bounds, timeouts, the reconnect policy and backoff,
// final statuses and login methods from `options`; what the command line leaves out keeps
// the library's default.
feed::ConsumerSettings consumer_settings(const Options& options, const std::string& password);

}  // namespace wenvo::consume
