// SPDX-License-Identifier: MIT
#include "consumer_setup.h"

namespace wenvo::consume {

// Starts from a default ConsumerSettings and lays the options over it. Plain options are copied as
// they are, while an optional one replaces the default when it was given. The password comes in as
// an argument of its own, not out of `options`.
feed::ConsumerSettings consumer_settings(const Options& options, const std::string& password) {
  using feed::to_milliseconds;
  feed::ConsumerSettings s;
  s.host = options.host;
  s.port = options.effective_port();
  s.user = options.user;
  s.password = password;
  s.serial = options.serial;
  s.tls = options.tls;
  s.verify_tls = options.verify_tls;
  s.ca_path = options.ca_path;
  s.ca_file = options.ca_file;
  s.cn = options.cn;
  s.max_frame_size = options.max_frame_size;
  s.first_frame_timeout = to_milliseconds(options.first_frame_timeout);
  // value_or() with the field itself keeps the default when the option is absent.
  s.flood_limit = options.flood_limit.value_or(s.flood_limit);
  // Optional durations need an if instead, since the value is converted to milliseconds before it
  // is stored.
  if (options.frame_timeout) s.frame_timeout = to_milliseconds(*options.frame_timeout);
  if (options.connect_timeout) s.connect_timeout = to_milliseconds(*options.connect_timeout);
  s.reconnect_attempts = options.reconnect_attempts.value_or(s.reconnect_attempts);
  if (options.reconnect_delay) s.reconnect_delay = to_milliseconds(*options.reconnect_delay);
  if (options.reconnect_max_delay) {
    s.reconnect_max_delay = to_milliseconds(*options.reconnect_max_delay);
  }
  s.reconnect_growth = options.reconnect_growth.value_or(s.reconnect_growth);
  s.reconnect_jitter = options.reconnect_jitter.value_or(s.reconnect_jitter);
  s.final_statuses = options.final_statuses;
  s.auth = options.auth;
  return s;
}

}  // namespace wenvo::consume
