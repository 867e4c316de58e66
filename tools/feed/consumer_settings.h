// SPDX-License-Identifier: MIT
// Everything one device's consumer is told before it connects, as a plain struct: wenvo-consume
// fills it from its options, wenvo-fleet from its inventory, and both apply it the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "wenvo/consumer.h"

namespace wenvo::feed {

// What both programs choose over the library's defaults where they are not told otherwise.
// 64 MiB rather than 2^31 - 1: a frame is buffered whole while it arrives, so one device
// announcing a huge frame and trickling it holds that much memory.
inline constexpr std::size_t kToolMaxFrameSize = std::size_t{64} << 20;
// Seconds a device may accept a stream and send nothing.
inline constexpr double kToolFirstFrameTimeout = 10;
// Reported at once: a refused login and an unknown serial do not mend by retrying.
inline const std::vector<int> kToolFinalStatuses = {401, 403, 404};

// Each field starts at the library's own default, so that what a program leaves alone behaves
// as the library would; applying a struct sets every field, so that a value dropped from the
// configuration goes back to its default.
struct ConsumerSettings {
  std::string host;
  int port = 80;
  std::string user;  // empty: no authentication
  std::string password;
  std::string serial;
  bool tls = false;
  bool verify_tls = true;
  std::string ca_file;
  std::string ca_path;
  std::string cn;
  std::size_t max_frame_size = std::numeric_limits<std::int32_t>::max();
  std::size_t flood_limit = kDefaultFloodLimit;  // 0: no flood guard
  // 0 switches a timeout off.
  std::chrono::milliseconds frame_timeout = kDefaultFrameTimeout;
  std::chrono::milliseconds first_frame_timeout = kDefaultFirstFrameTimeout;
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  unsigned reconnect_attempts = kDefaultMaxReconnectAttempts;  // 0: without end
  std::chrono::milliseconds reconnect_delay = kDefaultReconnectDelay;
  std::chrono::milliseconds reconnect_max_delay = kDefaultMaxReconnectDelay;  // 0: no cap
  double reconnect_growth = kDefaultReconnectGrowth;
  double reconnect_jitter = kDefaultReconnectJitter;
  std::vector<int> final_statuses = {kDefaultFinalStatus};
  std::vector<FailureKind> final_kinds;
  AuthMethods auth = AuthMethods::kAny;
};

// A value the library refused, with the setter's text; `address` when it was the device's
// address or credentials (set_host()), which the programs report apart.
struct SettingsError {
  std::string text;  // empty: every value was taken
  bool address = false;
  bool ok() const { return text.empty(); }
};

// Applies `settings` to `consumer`, the address first. Stops at the first refused value; the
// values before it are applied already.
SettingsError apply_settings(const ConsumerSettings& settings, Consumer& consumer);

// Seconds as a program reads them, to the nearest millisecond.
std::chrono::milliseconds to_milliseconds(double seconds);

}  // namespace wenvo::feed
