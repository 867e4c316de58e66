// SPDX-License-Identifier: MIT
// The command line's settings of the consumer, beyond the device address.
#pragma once

#include "options.h"
#include "wenvo/consumer.h"

namespace wenvo::consume {

// TLS, frame bounds, timeouts, the reconnect policy and backoff, final statuses and login
// methods from `options`; what the command line leaves out keeps the library's default.
void configure_consumer(const Options& options, wenvo::Consumer& consumer);

}  // namespace wenvo::consume
