// SPDX-License-Identifier: MIT
#include "consumer_setup.h"

#include "loop.h"

namespace wenvo::consume {

void configure_consumer(const Options& options, wenvo::Consumer& consumer) {
  consumer.set_use_tls(options.tls);
  consumer.set_verify_tls(options.verify_tls);
  consumer.set_ca_path(options.ca_path);
  consumer.set_ca_file(options.ca_file);
  consumer.set_cn(options.cn);
  consumer.set_max_frame_size(options.max_frame_size);
  consumer.set_first_frame_timeout(to_msec(options.first_frame_timeout));
  if (options.flood_limit) consumer.set_flood_limit(*options.flood_limit);
  if (options.frame_timeout) consumer.set_frame_timeout(to_msec(*options.frame_timeout));
  if (options.connect_timeout) consumer.set_connect_timeout(to_msec(*options.connect_timeout));
  if (options.reconnect_attempts || options.reconnect_delay) {
    consumer.set_reconnect_policy(
        options.reconnect_attempts.value_or(kDefaultMaxReconnectAttempts),
        options.reconnect_delay ? to_msec(*options.reconnect_delay) : kDefaultReconnectDelay);
  }
  if (options.reconnect_max_delay || options.reconnect_growth || options.reconnect_jitter) {
    consumer.set_reconnect_backoff(options.reconnect_max_delay
                                       ? to_msec(*options.reconnect_max_delay)
                                       : kDefaultMaxReconnectDelay,
                                   options.reconnect_growth.value_or(kDefaultReconnectGrowth),
                                   options.reconnect_jitter.value_or(kDefaultReconnectJitter));
  }
  consumer.set_final_statuses(options.final_statuses);
  consumer.set_auth_methods(options.auth);
}

}  // namespace wenvo::consume
