// SPDX-License-Identifier: MIT
#include "inventory.h"

#include <systemd/sd-event.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "credential.h"
#include "file_read.h"

namespace wenvo::fleet {
namespace {

// Turns a TOML inventory into a checked list of DeviceConfig records, and each record into the
// settings a consumer takes. load_inventory parses the text, reads [defaults] first and then each
// device, which takes what it leaves unset from those defaults. Each key goes through a table of
// readers that check one value and store it in an optional field, so an unset value stays distinct
// from one set to false or 0. Errors travel as strings, empty meaning success, and the first one
// ends the load. Names, duplicates and the library's own checks come last, as they need the
// finished devices.
constexpr std::size_t kMaxInventorySize = 16 << 20;
constexpr double kMaxSeconds = 1'000'000;

// A setter from one TOML value: empty on success, else what the value should have been.
using Reader = std::string (*)(const toml::node& value, Settings& settings);

// An empty string counts as set, so a device can use one to keep a value in [defaults] from being
// inherited.
std::string read_text(const toml::node& value, std::optional<std::string>& field) {
  const auto text = value.value<std::string>();
  if (!text) return "a string";
  field = *text;
  return {};
}

// The type is tested first because value<bool>() also converts integers: without the test, tls = 1
// would pass as true.
std::string read_flag(const toml::node& value, std::optional<bool>& field) {
  if (!value.is_boolean()) return "true or false";
  field = value.value<bool>();
  return {};
}

// 0 (off), or a number of seconds up to kMaxSeconds; `min` for those that cannot be 0.
std::string read_seconds(const toml::node& value, std::optional<double>& field, double min = 0) {
  const auto seconds = value.value<double>();  // integers too
  // TOML can spell inf and nan. A nan fails neither comparison, so isfinite has to refuse it.
  if (!seconds || !std::isfinite(*seconds) || *seconds < min || *seconds > kMaxSeconds) {
    return "a number of seconds (" + std::to_string(static_cast<int>(min)) + " to 1000000)";
  }
  field = *seconds;
  return {};
}

// The range is checked on the 64-bit number before the cast, so a caller's min and max must fit T
// for the cast to keep the value.
template <typename T>
std::string read_count(const toml::node& value, std::optional<T>& field, std::int64_t min,
                       std::int64_t max) {
  // value_exact takes TOML integers only; value() would also convert a float without a fraction,
  // so 80.0 would pass as 80.
  const auto count = value.value_exact<std::int64_t>();
  if (!count || *count < min || *count > max) {
    return "a whole number (" + std::to_string(min) + " to " + std::to_string(max) + ")";
  }
  field = static_cast<T>(*count);
  return {};
}

// The list is collected apart and stored only once each item has passed. An empty list is stored
// too and counts as set: consumer_settings then passes on no statuses instead of
// kFleetFinalStatuses.
std::string read_statuses(const toml::node& value, Settings& s) {
  const toml::array* const list = value.as_array();
  if (list == nullptr) return "a list of HTTP statuses, such as [401, 403, 404]";
  std::vector<int> statuses;
  for (const toml::node& item : *list) {
    std::optional<int> status;
    if (!read_count(item, status, 100, 599).empty()) return "HTTP statuses (100 to 599)";
    statuses.push_back(*status);
  }
  s.final_statuses = statuses;
  return {};
}

std::string read_kinds(const toml::node& value, Settings& s) {
  const toml::array* const list = value.as_array();
  const char* const wanted = "a list of failure kinds, such as [\"tls\"]";
  if (list == nullptr) return wanted;
  std::vector<FailureKind> kinds;
  for (const toml::node& item : *list) {
    const auto name = item.value<std::string>();
    // An item that is not a string and a name no kind has both end as nullopt, and so give the
    // same message.
    const auto kind = name ? parse_failure_kind(*name) : std::nullopt;
    if (!kind) return wanted;
    kinds.push_back(*kind);
  }
  s.final_kinds = kinds;
  return {};
}

// Names are compared exactly, so "Digest" is refused where "digest" is taken.
std::string read_auth(const toml::node& value, Settings& s) {
  const std::string name = value.value_or<std::string>("");
  const std::pair<const char*, AuthMethods> methods[] = {
      {"any", AuthMethods::kAny}, {"digest", AuthMethods::kDigest}, {"basic", AuthMethods::kBasic}};
  for (const auto& [text, method] : methods) {
    if (name == text) {
      s.auth = method;
      return {};
    }
  }
  return "any, digest or basic";
}

// Ties a key's spelling in the file to the reader for its value. Reader is a plain function
// pointer, so a lambda in the table below converts to it only while it captures nothing.
struct Key {
  const char* name;
  Reader read;
};

// The keys every table may carry, named like wenvo-consume's options. host and serial belong
// to [[device]] tables only and are read apart.
const Key kKeys[] = {
    {"port", [](const toml::node& v, Settings& s) { return read_count(v, s.port, 1, 65535); }},
    {"user", [](const toml::node& v, Settings& s) { return read_text(v, s.user); }},
    {"password-file",
     [](const toml::node& v, Settings& s) { return read_text(v, s.password_file); }},
    {"credential", [](const toml::node& v, Settings& s) { return read_text(v, s.credential); }},
    {"tls", [](const toml::node& v, Settings& s) { return read_flag(v, s.tls); }},
    {"verify-tls", [](const toml::node& v, Settings& s) { return read_flag(v, s.verify_tls); }},
    {"ca-file", [](const toml::node& v, Settings& s) { return read_text(v, s.ca_file); }},
    {"ca-path", [](const toml::node& v, Settings& s) { return read_text(v, s.ca_path); }},
    {"cn", [](const toml::node& v, Settings& s) { return read_text(v, s.cn); }},
    {"max-frame-size",
     [](const toml::node& v, Settings& s) {
       return read_count(v, s.max_frame_size, 1, std::numeric_limits<std::int32_t>::max());
     }},
    {"flood-limit",
     [](const toml::node& v, Settings& s) {
       return read_count(v, s.flood_limit, 0, static_cast<std::int64_t>(kMaxFloodLimit));
     }},
    {"frame-timeout",
     [](const toml::node& v, Settings& s) { return read_seconds(v, s.frame_timeout); }},
    {"first-frame-timeout",
     [](const toml::node& v, Settings& s) { return read_seconds(v, s.first_frame_timeout); }},
    {"connect-timeout",
     [](const toml::node& v, Settings& s) { return read_seconds(v, s.connect_timeout); }},
    {"reconnect-attempts",
     [](const toml::node& v, Settings& s) {
       return read_count(v, s.reconnect_attempts, 0, std::numeric_limits<std::int32_t>::max());
     }},
    {"reconnect-delay",
     [](const toml::node& v, Settings& s) { return read_seconds(v, s.reconnect_delay); }},
    {"reconnect-max-delay",
     [](const toml::node& v, Settings& s) { return read_seconds(v, s.reconnect_max_delay); }},
    {"reconnect-growth",
     [](const toml::node& v, Settings& s) {
       const auto growth = v.value<double>();
       // Written as a negated range so that nan, for which both comparisons are false, is refused
       // too. The message is wrapped in std::string because both returns of the lambda must deduce
       // the same type.
       if (!growth || !(*growth >= 1 && *growth <= 100)) return std::string("a factor (1 to 100)");
       s.reconnect_growth = *growth;
       return std::string();
     }},
    {"reconnect-jitter",
     [](const toml::node& v, Settings& s) {
       const auto jitter = v.value<double>();
       // Negated for the same reason as the growth factor: nan must not get through.
       if (!jitter || !(*jitter >= 0 && *jitter <= 1)) return std::string("a fraction (0 to 1)");
       s.reconnect_jitter = *jitter;
       return std::string();
     }},
    {"final-statuses", read_statuses},
    {"final-kinds", read_kinds},
    {"auth", read_auth},
    {"retry-delay",
     [](const toml::node& v, Settings& s) { return read_seconds(v, s.retry_delay, 1); }},
    {"retry-max-delay",
     [](const toml::node& v, Settings& s) { return read_seconds(v, s.retry_max_delay, 1); }},
};

// Gives the origin in the form FILE:LINE, for instance fleet.toml:12, from the line on which the
// region begins.
std::string where(const std::string& path, const toml::source_region& region) {
  return path + ":" + std::to_string(region.begin.line);
}

const Key* find_key(const std::string& name) {
  for (const Key& known : kKeys) {
    if (name == known.name) return &known;
  }
  return nullptr;
}

bool is_address_key(const std::string& name) { return name == "host" || name == "serial"; }

// One key of a table: host and serial into `device` when it is given, the rest into
// `settings`. Returns what is wrong with it, without its origin.
std::string read_key(const std::string& name, const toml::node& value, Settings& settings,
                     DeviceConfig* device) {
  // Without a device, as for [defaults], host and serial fall through to the key table, which has
  // neither, and end as unknown keys with " in [defaults]" added to the message.
  if (device != nullptr && is_address_key(name)) {
    const auto text = value.value<std::string>();
    if (!text || text->empty()) return name + " wants a non-empty string";
    (name == "host" ? device->host : device->serial) = *text;
    return {};
  }
  const Key* const found = find_key(name);
  if (found == nullptr) {
    return "unknown key '" + name + "'" + (is_address_key(name) ? " in [defaults]" : "");
  }
  const std::string wanted = found->read(value, settings);
  // The reader says only what it wanted and the key's name is put before it: port = 0 gives "port
  // wants a whole number (1 to 65535)".
  return wanted.empty() ? wanted : name + " wants " + wanted;
}

// The keys of `table` into `settings`, and host and serial into `device` when it is given.
// Returns the first error, "FILE:LINE: ...".
std::string read_table(const std::string& path, const toml::table& table, Settings& settings,
                       DeviceConfig* device) {
  for (const auto& [key, value] : table) {
    const std::string error = read_key(std::string(key.str()), value, settings, device);
    if (!error.empty()) return where(path, key.source()) + ": " + error;
  }
  return {};
}

template <typename T>
void inherit(std::optional<T>& field, const std::optional<T>& fallback) {
  // Only an absent value is replaced; an explicit false, 0 or empty list on the device stands.
  if (!field) field = fallback;
}

// What the device leaves unset, from [defaults].
void merge(Settings& s, const Settings& d) {
  inherit(s.port, d.port);
  inherit(s.user, d.user);
  // The two are inherited as a pair. Were they inherited one by one, a device with its own
  // password-file would also pick up a credential from [defaults], and read_password would refuse
  // the combination.
  if (!s.password_file && !s.credential) {
    s.password_file = d.password_file;
    s.credential = d.credential;
  }
  inherit(s.tls, d.tls);
  inherit(s.verify_tls, d.verify_tls);
  inherit(s.ca_file, d.ca_file);
  inherit(s.ca_path, d.ca_path);
  inherit(s.cn, d.cn);
  inherit(s.max_frame_size, d.max_frame_size);
  inherit(s.flood_limit, d.flood_limit);
  inherit(s.frame_timeout, d.frame_timeout);
  inherit(s.first_frame_timeout, d.first_frame_timeout);
  inherit(s.connect_timeout, d.connect_timeout);
  inherit(s.reconnect_attempts, d.reconnect_attempts);
  inherit(s.reconnect_delay, d.reconnect_delay);
  inherit(s.reconnect_max_delay, d.reconnect_max_delay);
  inherit(s.reconnect_growth, d.reconnect_growth);
  inherit(s.reconnect_jitter, d.reconnect_jitter);
  inherit(s.final_statuses, d.final_statuses);
  inherit(s.final_kinds, d.final_kinds);
  inherit(s.auth, d.auth);
  inherit(s.retry_delay, d.retry_delay);
  inherit(s.retry_max_delay, d.retry_max_delay);
}

// The password the device's settings name; empty without a user.
std::string read_password(DeviceConfig& device, const char* credentials_directory) {
  const Settings& s = device.settings;
  if (s.password_file && s.credential) return "password-file and credential exclude each other";
  // Looks at device.user, which read_device fills in from the merged settings before it calls
  // this. A credential in [defaults] therefore requires a user for each device that inherits it.
  if ((s.password_file || s.credential) && device.user.empty()) {
    return "a password-file or credential needs a user";
  }
  std::string path;
  // A credential is first resolved to a path under the credentials directory; from there on both
  // sources are read the same way.
  if (s.credential) {
    const CredentialRead named = credential_path(*s.credential, credentials_directory, path);
    if (!named.ok()) return named.error;
  } else if (s.password_file) {
    path = *s.password_file;
  } else {
    return {};
  }
  CredentialRead read = read_credential_file(path);
  if (!read.ok()) return read.error;
  device.password = std::move(read.password);
  return {};
}

std::string read_device(const std::string& path, const toml::table& table, const Settings& defaults,
                        const char* credentials_directory, DeviceConfig& device) {
  // Set before anything can fail, since the errors below begin with it.
  device.origin = where(path, table.source());
  // These errors already carry the line of the offending key, so they are returned as they are;
  // those of read_password have no origin and get the device's below.
  if (std::string error = read_table(path, table, device.settings, &device); !error.empty()) {
    return error;
  }
  // read_key refuses an empty host or serial, so an empty field here means that the key is
  // missing.
  if (device.host.empty()) return device.origin + ": a device needs a host";
  if (device.serial.empty()) return device.origin + ": a device needs a serial";
  merge(device.settings, defaults);
  // Must follow the merge, as both port and tls may come from [defaults]. A port that is set wins;
  // otherwise tls decides: tls = true in [defaults] and no port anywhere gives 443, and without
  // tls it is 80.
  device.port = device.settings.port.value_or(device.settings.tls.value_or(false) ? 443 : 80);
  device.user = device.settings.user.value_or("");
  if (std::string error = read_password(device, credentials_directory); !error.empty()) {
    return device.origin + ": device " + device.serial + ": " + error;
  }
  return {};
}

// Lets a unique_ptr drop the event loop's reference on each way out of check_with_library.
struct EventUnref {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};

// Every device's settings tried on one consumer, so that a value the library refuses (a serial
// with a blank, say) is an inventory error at its line rather than a failure at connect().
std::string check_with_library(const std::vector<DeviceConfig>& devices) {
  sd_event* raw = nullptr;
  if (const int r = sd_event_new(&raw); r < 0) return std::string("sd_event_new failed");
  const std::unique_ptr<sd_event, EventUnref> loop(raw);
  // Declared after the loop it was given, so it is destroyed before the loop's reference is
  // dropped. The same consumer takes the settings of one device after another and is never
  // connected here.
  Consumer consumer(loop.get());
  for (const DeviceConfig& device : devices) {
    feed::ConsumerSettings settings = consumer_settings(device);
    const feed::SettingsError refused = feed::apply_settings(settings, consumer);
    // Overwrites the password in this local copy before either way out of the pass; the device
    // keeps its own for consumer_settings to copy later.
    std::fill(settings.password.begin(), settings.password.end(), '\0');
    if (!refused.ok()) return device.origin + ": device " + device.serial + ": " + refused.text;
  }
  return {};
}

}  // namespace

// Tries each enumerator from 0 to kCallback against its printed name, so the values must be
// contiguous and kCallback the last: a kind added after it would not be found. kNone is skipped,
// so its name cannot be configured as a failure.
std::optional<FailureKind> parse_failure_kind(const std::string& name) {
  for (int k = 0; k <= static_cast<int>(FailureKind::kCallback); ++k) {
    const auto kind = static_cast<FailureKind>(k);
    if (kind != FailureKind::kNone && name == failure_kind_name(kind)) return kind;
  }
  return std::nullopt;
}

// An unset value falls back in one of three ways: to the default already in a fresh
// ConsumerSettings, to a kFleet constant where the fleet has its own, or to an empty string for
// the CA paths and cn. The retry delays are not handed over.
feed::ConsumerSettings consumer_settings(const DeviceConfig& device) {
  using feed::to_milliseconds;
  const Settings& s = device.settings;
  feed::ConsumerSettings out;
  out.host = device.host;
  // The port read_device settled on, not settings.port, which may be unset.
  out.port = device.port;
  out.user = device.user;
  out.password = device.password;
  out.serial = device.serial;
  out.tls = s.tls.value_or(out.tls);
  out.verify_tls = s.verify_tls.value_or(out.verify_tls);
  out.ca_file = s.ca_file.value_or("");
  out.ca_path = s.ca_path.value_or("");
  out.cn = s.cn.value_or("");
  out.max_frame_size = s.max_frame_size.value_or(kFleetMaxFrameSize);
  out.flood_limit = s.flood_limit.value_or(out.flood_limit);
  // Converted only when set, so that the default already in out stays otherwise.
  if (s.frame_timeout) out.frame_timeout = to_milliseconds(*s.frame_timeout);
  out.first_frame_timeout =
      to_milliseconds(s.first_frame_timeout.value_or(kFleetFirstFrameTimeout));
  if (s.connect_timeout) out.connect_timeout = to_milliseconds(*s.connect_timeout);
  out.reconnect_attempts = s.reconnect_attempts.value_or(out.reconnect_attempts);
  if (s.reconnect_delay) out.reconnect_delay = to_milliseconds(*s.reconnect_delay);
  if (s.reconnect_max_delay) out.reconnect_max_delay = to_milliseconds(*s.reconnect_max_delay);
  out.reconnect_growth = s.reconnect_growth.value_or(out.reconnect_growth);
  out.reconnect_jitter = s.reconnect_jitter.value_or(out.reconnect_jitter);
  out.final_statuses = s.final_statuses.value_or(kFleetFinalStatuses);
  out.final_kinds = s.final_kinds.value_or(kFleetFinalKinds);
  out.auth = s.auth.value_or(out.auth);
  return out;
}

// Joins the connection's values and settings into one text, so two configurations can be compared
// as strings. The password itself goes in, not the file or credential it came from: new contents
// in the same file change the result, while the same password from another file does not. Origin,
// number and name are left out, so moving a device within the inventory changes nothing. A new
// setting has to be added here, or a change to it goes unnoticed.
std::string DeviceConfig::fingerprint() const {
  std::ostringstream out;
  const Settings& s = settings;
  // The sign keeps an unset field apart from one set to an empty or false value: cn unset gives
  // "-", cn = "" gives "+", and verify-tls = false gives "+0".
  const auto put = [&out](const auto& field) {
    if (field) {
      out << '+' << *field;
    } else {
      out << '-';
    }
    out << '\x1f';
  };
  out << host << '\x1f' << port << '\x1f' << serial << '\x1f' << user << '\x1f' << password
      << '\x1f';
  put(s.tls);
  put(s.verify_tls);
  put(s.ca_file);
  put(s.ca_path);
  put(s.cn);
  put(s.max_frame_size);
  put(s.flood_limit);
  put(s.frame_timeout);
  put(s.first_frame_timeout);
  put(s.connect_timeout);
  put(s.reconnect_attempts);
  put(s.reconnect_delay);
  put(s.reconnect_max_delay);
  put(s.reconnect_growth);
  put(s.reconnect_jitter);
  put(s.retry_delay);
  put(s.retry_max_delay);
  if (s.final_statuses) {
    // Written in the order listed, so [401, 403] and [403, 401] give different fingerprints.
    for (const int status : *s.final_statuses) out << status << ',';
  }
  out << '\x1f';
  if (s.final_kinds) {
    for (const FailureKind kind : *s.final_kinds) out << static_cast<int>(kind) << ',';
  }
  out << '\x1f' << (s.auth ? static_cast<int>(*s.auth) : -1);
  return out.str();
}

void name_devices(std::vector<DeviceConfig>& devices) {
  std::map<std::string, int> serials;
  // All serials are counted before any name is given, because the first device of a repeated
  // serial must get the long name too. With port 80, S1 on hosts h1 and h2 gives S1@h1:80 and
  // S1@h2:80; a serial listed once is its own name.
  for (const DeviceConfig& device : devices) ++serials[device.serial];
  std::size_t number = 0;
  for (DeviceConfig& device : devices) {
    device.number = number++;
    // A host with a colon, as an IPv6 literal has, is bracketed to keep the port readable: a:b
    // with port 443 becomes [a:b]:443. One already in brackets is left alone. front() is reached
    // only after a colon was found, so the host is not empty.
    const bool bracket = device.host.find(':') != std::string::npos && device.host.front() != '[';
    const std::string address =
        (bracket ? "[" + device.host + "]" : device.host) + ":" + std::to_string(device.port);
    // The user is not part of the key, so two entries that differ only in user count as the same
    // device. The host goes in as written, without being resolved.
    device.key = device.serial + "@" + address;
    device.name = serials[device.serial] > 1 ? device.key : device.serial;
  }
}

// Check ok() before using the devices: after an error the list may hold those read so far.
Inventory load_inventory(const std::string& path, const char* credentials_directory) {
  Inventory inventory;
  std::string text;
  if (std::string error = read_bounded_file(path, kMaxInventorySize, text); !error.empty()) {
    inventory.error = error;
    return inventory;
  }
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    inventory.error = where(path, e.source()) + ": " + std::string(e.description());
    return inventory;
  }
  Settings defaults;
  // Walks the whole root before any device is read, so [defaults] applies wherever it stands in
  // the file. The device tables are only checked for their type here.
  for (const auto& [key, value] : root) {
    const std::string name(key.str());
    if (name == "defaults" && value.is_table()) {
      inventory.error = read_table(path, *value.as_table(), defaults, nullptr);
    } else if (name != "device" || !value.is_array_of_tables()) {
      inventory.error = where(path, key.source()) + ": unknown key '" + name +
                        "'; the inventory holds [defaults] and [[device]] tables";
    }
    if (!inventory.ok()) return inventory;
  }
  // Null when the file has no [[device]] table; the inventory then loads with an empty list and no
  // error for it.
  if (const toml::array* const tables = root["device"].as_array()) {
    for (const toml::node& table : *tables) {
      DeviceConfig device;
      // as_table() cannot be null here, since the loop above refused a device key that is not an
      // array of tables.
      inventory.error =
          read_device(path, *table.as_table(), defaults, credentials_directory, device);
      if (!inventory.ok()) return inventory;
      inventory.devices.push_back(std::move(device));
    }
  }
  // Has to precede the duplicate check, which compares the keys assigned here.
  name_devices(inventory.devices);
  // Holds pointers into inventory.devices, which stay valid because the vector no longer grows.
  std::map<std::string, const DeviceConfig*> seen;
  for (const DeviceConfig& device : inventory.devices) {
    // emplace leaves an existing entry in place, so on a repeat `first` still points to the
    // earlier device, whose origin goes into the message.
    const auto [first, fresh] = seen.emplace(device.key, &device);
    if (!fresh) {
      inventory.error = device.origin + ": device " + device.key + " is listed already at " +
                        first->second->origin;
      return inventory;
    }
  }
  inventory.error = check_with_library(inventory.devices);
  return inventory;
}

}  // namespace wenvo::fleet
