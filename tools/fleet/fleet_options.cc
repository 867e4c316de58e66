// SPDX-License-Identifier: MIT
#include "fleet_options.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "table.h"

namespace wenvo::fleet {
namespace {

using options::Option;

// The fleet's options, one row each: name, value, what it sets and its help.
options::Table make_table(FleetOptions& o) {
  return options::Table(
      options::Wording{},
      {
          options::text("Devices:\n"),
          options::string("--inventory", "FILE", o.inventory,
                          "the devices, their credentials and settings (TOML; see the manual)",
                          "a file name"),
          options::custom(
              "--shard", "K/N",
              [&o](const std::string& v) {
                o.shard = sink::parse_shard(v);
                return std::string(o.shard ? "" : "K/N with 0 <= K < N <= 65536");
              },
              "only the devices whose serial hashes into share K of N"),
          options::count("--threads", "T", o.threads, 1, 1024, "a number of threads (1 to 1024)",
                         "loop threads (default: one per two cores)"),
          options::number("--seconds", "S", o.seconds, 0, 1e6, "a number of seconds",
                          "stop after S seconds; 0 (the default): at SIGINT or SIGTERM"),
          options::number("--spread", "S", o.spread, 0, 1e6, "a number of seconds",
                          "spread the first connections over S seconds"),
          options::text("\nOutput:\n"),
          options::string("--record-dir", "DIR", o.record_dir,
                          "record each device's frames into DIR/NAME-TIME.wrec", "a directory"),
          options::custom(
              "--metrics-file", "PATH",
              [&o](const std::string& v) {
                if (v.empty() || v.back() == '/') return std::string("a file name");
                o.metrics_file = v;
                return std::string();
              },
              "every device's counters in the Prometheus text format"),
          options::number("--metrics-interval", "S", o.metrics_interval, 0.1, 1e6,
                          "a number of seconds (0.1 to 1000000)",
                          "seconds between rewrites of the metrics file (default 15)"),
          options::text("\nPublishing into NATS JetStream:\n"),
          options::custom(
              "--publish", "URL[,URL...]",
              [&o](const std::string& v) {
                o.publish.servers.clear();
                for (std::size_t start = 0; start <= v.size();) {
                  const std::size_t comma = std::min(v.find(',', start), v.size());
                  o.publish.servers.push_back(v.substr(start, comma - start));
                  start = comma + 1;
                }
                return std::string();
              },
              "publish every frame, through one broker connection per loop"),
          options::custom(
              "--subject", "TEMPLATE",
              [&o](const std::string& v) {
                if (std::string error = sink::check_subject_template(v); !error.empty()) {
                  return error;
                }
                o.publish.subject_template = v;
                return std::string();
              },
              "the subject of each frame (<serial>, <host>)"),
          options::string("--publish-credentials", "FILE", o.publish.credentials_file,
                          "the broker's credentials (default $CREDENTIALS_DIRECTORY/nats)"),
          options::count("--publish-max-pending", "N", o.publish.max_pending, 1, 10'000'000,
                         "a count (1 to 10000000)",
                         "unacknowledged frames before a loop's devices pause"),
          options::custom(
              "--publish-ack-timeout", "S",
              [&o](const std::string& v) {
                const auto s = options::parse_seconds(v, 0.001, 1e6);
                if (!s) return std::string("a number of seconds");
                o.publish.ack_timeout = std::chrono::milliseconds(std::llround(*s * 1000));
                return std::string();
              },
              "publish again when no acknowledgement came by then"),
          options::string("--create-stream", "NAME", o.create_stream,
                          "create the JetStream stream if it is missing", "a stream name"),
          options::count("--stream-replicas", "N", o.stream_replicas, 1, 5, "a count (1 to 5)",
                         "replicas of a stream that --create-stream makes"),
          options::text("\nLoad tests, N connections to one address instead of an inventory:\n"),
          options::string("--host", "HOST", o.host, "the address", "a host"),
          options::count("--port", "PORT", o.port, 1, 65535, "a port (1 to 65535)", "the port"),
          options::count("--devices", "N", o.devices, 1, 1'000'000, "a count (1 to 1000000)",
                         "the number of connections"),
          options::string("--serial", "SERIAL", o.serial, "the serial every connection asks for"),
          options::text("\n"),
          options::flag("--help", o.help, "this text"),
          options::flag("--version", o.version, "the fleet's and the loaded library's versions"),
          options::refused("--password",
                           "--password: no password on the command line, where any user reads "
                           "it: give each device a password-file or credential in the inventory"),
          options::refused(
              "--user", "--user: the user goes into the inventory, with the device's credential"),
          options::refused("--device-list",
                           "--device-list is replaced by --inventory FILE (see wenvo-fleet(1))"),
      });
}

// What the options say together.
std::string check(FleetOptions& o) {
  if (o.help || o.version) return {};
  const bool load_test = !o.host.empty() || o.port != 0 || o.devices != 0;
  if (load_test && !o.inventory.empty()) {
    return "--inventory and --host/--port/--devices exclude each other";
  }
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
  result.error = make_table(result.options).parse(args);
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
  FleetOptions scratch;
  return fleet_usage() + "\n" + make_table(scratch).help() +
         "\nSignals: SIGHUP reads the inventory again, SIGUSR1 prints the summary, SIGINT and\n"
         "SIGTERM stop.\n"
         "Exit status: 0 done (a timed run: every device streaming at its end), 1 devices down at\n"
         "the end of a timed run or frames left unpublished, 2 usage or inventory error.\n";
}

}  // namespace wenvo::fleet
