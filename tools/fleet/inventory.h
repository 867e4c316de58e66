// SPDX-License-Identifier: MIT
// The device inventory: a TOML file with one [[device]] table a device (host, port, serial,
// user, credential, TLS and any consumer setting), and [defaults] for what devices share.
// Read on the main thread, at the start and on every reload; the loop threads get devices
// fully resolved, their passwords read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "consumer_settings.h"
#include "wenvo/consumer.h"

namespace wenvo::fleet {

// What an inventory table may set; unset: the [defaults] table's value, else the fleet's.
struct Settings {
  std::optional<int> port;  // default 443 with TLS, 80 without
  std::optional<std::string> user;
  std::optional<std::string> password_file;  // a path
  std::optional<std::string> credential;     // a name under $CREDENTIALS_DIRECTORY
  std::optional<bool> tls;
  std::optional<bool> verify_tls;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_path;
  std::optional<std::string> cn;
  std::optional<std::size_t> max_frame_size;
  std::optional<std::size_t> flood_limit;  // 0: no flood guard
  // Seconds; 0 switches a timeout off.
  std::optional<double> frame_timeout;
  std::optional<double> first_frame_timeout;
  std::optional<double> connect_timeout;
  std::optional<unsigned> reconnect_attempts;
  std::optional<double> reconnect_delay;
  std::optional<double> reconnect_max_delay;
  std::optional<double> reconnect_growth;
  std::optional<double> reconnect_jitter;
  std::optional<std::vector<int>> final_statuses;
  std::optional<std::vector<FailureKind>> final_kinds;
  std::optional<AuthMethods> auth;
  // The fleet's own schedule after the library gave up: the first wait and its cap.
  std::optional<double> retry_delay;
  std::optional<double> retry_max_delay;
};

// The fleet's defaults where neither the device nor [defaults] says otherwise: those of
// wenvo-consume, and a certificate that fails verification is final too.
inline const std::vector<int>& kFleetFinalStatuses = feed::kToolFinalStatuses;
inline const std::vector<FailureKind> kFleetFinalKinds = {FailureKind::kTls};
inline constexpr double kFleetFirstFrameTimeout = feed::kToolFirstFrameTimeout;
inline constexpr double kFleetRetryDelay = 5;
inline constexpr double kFleetRetryMaxDelay = 300;
inline constexpr std::size_t kFleetMaxFrameSize = feed::kToolMaxFrameSize;

// One device, resolved.
struct DeviceConfig {
  std::string host;
  int port = 0;
  std::string serial;
  std::string user;
  std::string password;  // read from its file or credential
  Settings settings;     // [defaults] and the device's table merged; port, user and
                         // credential resolved into the fields above
  std::string origin;    // "FILE:LINE" of its table; empty for devices from the command line
  // What identifies it across reloads, and the name its log lines and metrics carry: the
  // serial, with host:port where serials repeat.
  std::string key;
  std::string name;
  std::size_t number = 0;  // its place in the whole inventory, from 0
  // Everything that restarts the device when it changes, the password included.
  std::string fingerprint() const;
  double retry_delay() const { return settings.retry_delay.value_or(kFleetRetryDelay); }
  double retry_max_delay() const { return settings.retry_max_delay.value_or(kFleetRetryMaxDelay); }
};

struct Inventory {
  std::vector<DeviceConfig> devices;
  std::string error;  // "FILE:LINE: ..." or "FILE: ..."; empty on success
  bool ok() const { return error.empty(); }
};

// Reads and checks `path` (at most 16 MiB), and the credentials it names: a password file by
// its path, a credential under `credentials_directory`. Every setting is checked as the
// library would take it, so a device that loads also configures.
Inventory load_inventory(const std::string& path, const char* credentials_directory);

// Sets the device's names (serial, or "SERIAL@HOST:PORT" where serials repeat) and keys.
void name_devices(std::vector<DeviceConfig>& devices);

// The device's address, credentials, TLS and limits as its consumer takes them, with the
// fleet's defaults where the inventory is silent.
feed::ConsumerSettings consumer_settings(const DeviceConfig& device);

// A failure kind by the name failure_kind_name() gives it ("tls", "http status"...);
// nullopt for an unknown name or "none".
std::optional<FailureKind> parse_failure_kind(const std::string& name);

}  // namespace wenvo::fleet
