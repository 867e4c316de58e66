// SPDX-License-Identifier: MIT
#include "fleet_options.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace wenvo::fleet {
namespace {

std::optional<unsigned long long> whole(const std::string& text, unsigned long long min,
                                        unsigned long long max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < min || value > max) return {};
  return value;
}

std::optional<double> seconds(const std::string& text, double min) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value) || value < min || value > 1e6) {
    return {};
  }
  return value;
}

// Each option: its name, its value's name (nullptr: a flag), its help line, and what it sets;
// the setter returns what the value should have been, empty when it took it.
struct Option {
  const char* name;
  const char* value;
  const char* help;
  std::string (*set)(FleetOptions& o, const std::string& value);
};

template <typename T>
std::string set_whole(T& field, const std::string& value, unsigned long long min,
                      unsigned long long max, const char* wanted) {
  const auto number = whole(value, min, max);
  if (!number) return wanted;
  field = static_cast<T>(*number);
  return {};
}

std::string set_seconds(double& field, const std::string& value, double min, const char* wanted) {
  const auto number = seconds(value, min);
  if (!number) return wanted;
  field = *number;
  return {};
}

const Option kOptions[] = {
    {"--inventory", "FILE", "the devices, their credentials and settings (TOML; see the manual)",
     [](FleetOptions& o, const std::string& v) {
       o.inventory = v;
       return std::string(v.empty() ? "a file name" : "");
     }},
    {"--shard", "K/N", "only the devices whose serial hashes into share K of N",
     [](FleetOptions& o, const std::string& v) {
       o.shard = sink::parse_shard(v);
       return std::string(o.shard ? "" : "K/N with 0 <= K < N <= 65536");
     }},
    {"--threads", "T", "loop threads (default: one per two cores)",
     [](FleetOptions& o, const std::string& v) {
       return set_whole(o.threads, v, 1, 1024, "a number of threads (1 to 1024)");
     }},
    {"--seconds", "S", "stop after S seconds; 0 (the default): at SIGINT or SIGTERM",
     [](FleetOptions& o, const std::string& v) {
       return set_seconds(o.seconds, v, 0, "a number of seconds");
     }},
    {"--spread", "S", "spread the first connections over S seconds",
     [](FleetOptions& o, const std::string& v) {
       return set_seconds(o.spread, v, 0, "a number of seconds");
     }},
    {"--record-dir", "DIR", "record each device's frames into DIR/NAME-TIME.wrec",
     [](FleetOptions& o, const std::string& v) {
       o.record_dir = v;
       return std::string(v.empty() ? "a directory" : "");
     }},
    {"--metrics-file", "PATH", "every device's counters in the Prometheus text format",
     [](FleetOptions& o, const std::string& v) {
       o.metrics_file = v;
       return std::string(v.empty() || v.back() == '/' ? "a file name" : "");
     }},
    {"--metrics-interval", "S", "seconds between rewrites of the metrics file (default 15)",
     [](FleetOptions& o, const std::string& v) {
       return set_seconds(o.metrics_interval, v, 0.1, "a number of seconds (0.1 to 1000000)");
     }},
    {"--publish", "URL[,URL...]", "publish every frame into NATS JetStream",
     [](FleetOptions& o, const std::string& v) {
       o.publish.servers.clear();
       for (std::size_t start = 0; start <= v.size();) {
         const std::size_t comma = std::min(v.find(',', start), v.size());
         o.publish.servers.push_back(v.substr(start, comma - start));
         start = comma + 1;
       }
       return std::string();
     }},
    {"--subject", "TEMPLATE", "the subject of each frame (<serial>, <host>)",
     [](FleetOptions& o, const std::string& v) {
       if (std::string error = sink::check_subject_template(v); !error.empty()) return error;
       o.publish.subject_template = v;
       return std::string();
     }},
    {"--publish-credentials", "FILE",
     "the broker's credentials (default $CREDENTIALS_DIRECTORY/nats)",
     [](FleetOptions& o, const std::string& v) {
       o.publish.credentials_file = v;
       return std::string();
     }},
    {"--publish-max-pending", "N", "unacknowledged frames before a loop's devices pause",
     [](FleetOptions& o, const std::string& v) {
       return set_whole(o.publish.max_pending, v, 1, 10'000'000, "a count (1 to 10000000)");
     }},
    {"--publish-ack-timeout", "S", "publish again when no acknowledgement came by then",
     [](FleetOptions& o, const std::string& v) {
       double s = 0;
       if (std::string wanted = set_seconds(s, v, 0.001, "a number of seconds"); !wanted.empty()) {
         return wanted;
       }
       o.publish.ack_timeout = std::chrono::milliseconds(std::llround(s * 1000));
       return std::string();
     }},
    {"--create-stream", "NAME", "create the JetStream stream if it is missing",
     [](FleetOptions& o, const std::string& v) {
       o.create_stream = v;
       return std::string(v.empty() ? "a stream name" : "");
     }},
    {"--stream-replicas", "N", "replicas of a stream that --create-stream makes",
     [](FleetOptions& o, const std::string& v) {
       return set_whole(o.stream_replicas, v, 1, 5, "a count (1 to 5)");
     }},
    {"--host", "HOST", "load tests: N connections to HOST instead of an inventory",
     [](FleetOptions& o, const std::string& v) {
       o.host = v;
       return std::string(v.empty() ? "a host" : "");
     }},
    {"--port", "PORT", "load tests: the port",
     [](FleetOptions& o, const std::string& v) {
       return set_whole(o.port, v, 1, 65535, "a port (1 to 65535)");
     }},
    {"--devices", "N", "load tests: the number of connections",
     [](FleetOptions& o, const std::string& v) {
       return set_whole(o.devices, v, 1, 1'000'000, "a count (1 to 1000000)");
     }},
    {"--serial", "SERIAL", "load tests: the serial every connection asks for",
     [](FleetOptions& o, const std::string& v) {
       o.serial = v;
       return std::string();
     }},
    {"--help", nullptr, "this text",
     [](FleetOptions& o, const std::string&) {
       o.help = true;
       return std::string();
     }},
    {"--version", nullptr, "the fleet's and the loaded library's versions",
     [](FleetOptions& o, const std::string&) {
       o.version = true;
       return std::string();
     }},
};

// Options that are gone, with what replaces them.
const std::pair<const char*, const char*> kRefused[] = {
    {"--password",
     "no password on the command line, where any user reads it: give each device a "
     "password-file or credential in the inventory"},
    {"--user", "the user goes into the inventory, with the device's credential"},
    {"--device-list", "--device-list is replaced by --inventory FILE (see wenvo-fleet(1))"},
};

const Option* find_option(const std::string& name) {
  for (const Option& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// What the options say together.
std::string check(FleetOptions& o) {
  if (o.help || o.version) return {};
  const bool load_test = !o.host.empty() || o.port != 0 || o.devices != 0;
  if (load_test && !o.inventory.empty())
    return "--inventory and --host/--port/--devices exclude each other";
  if (!load_test && o.inventory.empty()) return "--inventory FILE is required";
  if (load_test && (o.host.empty() || o.port == 0 || o.devices == 0)) {
    return "--host, --port and --devices go together";
  }
  if (!o.publish.servers.empty() && !o.create_stream.empty()) {
    sink::StreamSetup stream;
    stream.name = o.create_stream;
    stream.subjects = {sink::subject_wildcard(o.publish.subject_template)};
    stream.replicas = o.stream_replicas;
    o.publish.stream = stream;
  }
  return {};
}

}  // namespace

ParsedFleetOptions parse_fleet_options(const std::vector<std::string>& args) {
  ParsedFleetOptions result;
  result.options.threads =
      static_cast<std::size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN) / 2));
  for (std::size_t i = 0; i < args.size() && result.ok(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    for (const auto& [refused, why] : kRefused) {
      if (name == refused) result.error = std::string(refused) + ": " + why;
    }
    if (!result.ok()) break;
    const Option* const option = find_option(name);
    if (option == nullptr) {
      result.error = "unknown option '" + name + "'";
      break;
    }
    if (option->value != nullptr && !value) {
      if (i + 1 >= args.size()) {
        result.error = name + " needs a value (" + option->value + ")";
        break;
      }
      value = args[++i];
    }
    if (option->value == nullptr && value) {
      result.error = name + " takes no value";
      break;
    }
    if (std::string wanted = option->set(result.options, value.value_or("")); !wanted.empty()) {
      result.error = name + " wants " + wanted + ", not '" + *value + "'";
    }
  }
  if (result.ok()) result.error = check(result.options);
  return result;
}

std::vector<DeviceConfig> synthetic_devices(const FleetOptions& options) {
  std::vector<DeviceConfig> devices(options.devices);
  const std::string serial = options.serial.empty() ? "device" : options.serial;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    DeviceConfig& device = devices[i];
    device.host = options.host;
    device.port = options.port;
    device.serial = options.serial;
    device.number = i;
    device.name = devices.size() == 1 ? serial : serial + "/" + std::to_string(i);
    device.key = device.name;
  }
  return devices;
}

std::string fleet_usage() {
  return "usage: wenvo-fleet --inventory FILE [--shard K/N] [--threads T] [--seconds S] [...]\n"
         "       wenvo-fleet --host HOST --port PORT --devices N [--serial SERIAL] [...]\n"
         "       wenvo-fleet --help\n";
}

std::string fleet_help() {
  std::string text = fleet_usage() + "\nOptions:\n";
  for (const Option& option : kOptions) {
    std::string left = std::string("  ") + option.name;
    if (option.value != nullptr) left += std::string(" ") + option.value;
    left.resize(std::max<std::size_t>(left.size() + 1, 30), ' ');
    text += left + option.help + "\n";
  }
  text +=
      "\nSignals: SIGHUP reads the inventory again, SIGUSR1 prints the summary, SIGINT and\n"
      "SIGTERM stop.\n"
      "Exit status: 0 done (a timed run: every device streaming at its end), 1 devices down at\n"
      "the end of a timed run or frames left unpublished, 2 usage or inventory error.\n";
  return text;
}

}  // namespace wenvo::fleet
