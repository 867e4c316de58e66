// SPDX-License-Identifier: MIT
#include "consumer_settings.h"

#include <cmath>
#include <stdexcept>

namespace wenvo::feed {

// Hands every field of the struct to the consumer's setters and turns a std::invalid_argument from
// one of them into a returned text; other exceptions pass through. set_host() has a try block of
// its own, so a refusal there comes back with `address` true and no later setter runs.
SettingsError apply_settings(const ConsumerSettings& s, Consumer& consumer) {
  try {
    consumer.set_host(s.host, s.port, s.user, s.password, s.serial);
  } catch (const std::invalid_argument& e) {
    return {e.what(), true};
  }
  try {
    consumer.set_use_tls(s.tls);
    consumer.set_verify_tls(s.verify_tls);
    consumer.set_ca_file(s.ca_file);
    consumer.set_ca_path(s.ca_path);
    consumer.set_cn(s.cn);
    consumer.set_max_frame_size(s.max_frame_size);
    consumer.set_flood_limit(s.flood_limit);
    consumer.set_frame_timeout(s.frame_timeout);
    consumer.set_first_frame_timeout(s.first_frame_timeout);
    consumer.set_connect_timeout(s.connect_timeout);
    consumer.set_reconnect_policy(s.reconnect_attempts, s.reconnect_delay);
    consumer.set_reconnect_backoff(s.reconnect_max_delay, s.reconnect_growth, s.reconnect_jitter);
    consumer.set_final_statuses(s.final_statuses);
    consumer.set_final_failure_kinds(s.final_kinds);
    consumer.set_auth_methods(s.auth);
  } catch (const std::invalid_argument& e) {
    return {e.what(), false};
  }
  return {};
}

// llround() rounds to the nearest instead of cutting off: 0.0026 is 2.6 ms and becomes 3.
std::chrono::milliseconds to_milliseconds(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace wenvo::feed
