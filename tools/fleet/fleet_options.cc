// SPDX-License-Identifier: MIT
#include "fleet_options.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "table.h"
#include "wenvo/consumer.h"

namespace wenvo::fleet {
namespace {

using options::Option;

// A publishing option, read by the checks wenvo-consume uses too.
Option publish_row(FleetOptions& o, std::string name, std::string value_name, std::string help) {
  // The handler keeps a reference to `o` but its own copy of `name`, since the parameter is gone
  // by the time the table parses. That is also why `name` is passed on unmoved: the order in which
  // arguments are evaluated is unspecified, so a move could empty it before the lambda copies it.
  return options::custom(
      name, std::move(value_name),
      [&o, name](const std::string& value) {
        std::string error;
        // Fills `o.publish` directly; only `error` comes back to the table, and leaving it empty
        // means the value was taken.
        feed::parse_publish_option(name, value, o.publish, error);
        // The table words the mistake itself: only what the value is not.
        const std::string prefix = name + ": '" + value + "' is not ";
        // `rfind` with position 0 matches only at the start. For `--shard` given as 5, an error
        // "--shard: '5' is not X" is cut down to "X". An error worded differently goes through
        // whole, and so does the empty string of a success.
        return error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
      },
      std::move(help));
}

// The fleet's options, one row each: name, value, what it sets and its help.
options::Table make_table(FleetOptions& o) {
  // The rows write straight into `o` while the table parses, so `o` must outlive the table.
  // Parsing and the help text both work from these rows, so an option added here turns up in both.
  // A row checks its own value alone; rules between options belong in `check`.
  return options::Table(
      options::Wording{},
      {
          options::text("Devices:\n"),
          options::string("--inventory", "FILE", o.inventory,
                          "the devices, their credentials and settings (TOML; see the manual)",
                          "a file name"),
          publish_row(o, "--shard", "K/N",
                      "only the devices whose serial hashes into share K of N"),
          options::custom(
              "--group", "NAME",
              [&o](const std::string& v) {
                // The test for empty is needed because `all_of` is true for an empty range. The
                // character set matters because GroupCoordinator appends its group's name to a
                // bucket name as it stands, without the escaping that device keys and host ids
                // get.
                const bool fits =
                    !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
                      // The cast keeps bytes above 127 from reaching `isalnum` as negative values,
                      // for which its behaviour is undefined.
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                    });
                // A handler returns the description of what was expected when it refuses a value,
                // and an empty string when it accepts one. Returning here leaves `o.group` as it
                // was.
                if (!fits) return std::string("a group name (letters, digits, '-', '_')");
                o.group = v;
                return std::string();
              },
              "share the devices with the other hosts of group NAME (leases in JetStream)"),
          options::number("--lease-ttl", "S", o.lease_ttl, 1, 3600,
                          "a number of seconds (1 to 3600)",
                          "a lease lapses S seconds after its last renewal (default 6)"),
          options::count("--group-replicas", "N", o.group_replicas, 1, 5, "a count (1 to 5)",
                         "replicas of the group's bucket (default: --stream-replicas)"),
          options::string("--host-id", "ID", o.host_id,
                          "this host in the group (default HOSTNAME-PID)", "a host id"),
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
                // Empty is tested first, since `back()` on an empty string is undefined. A
                // trailing slash names a directory, which cannot be written as a file.
                if (v.empty() || v.back() == '/') return std::string("a file name");
                o.metrics_file = v;
                return std::string();
              },
              "every device's counters in the Prometheus text format"),
          options::number("--metrics-interval", "S", o.metrics_interval, 0.1, 1e6,
                          "a number of seconds (0.1 to 1000000)",
                          "seconds between rewrites of the metrics file (default 15)"),
          options::text("\nPublishing into NATS JetStream, as wenvo-consume(1) does:\n"),
          publish_row(o, "--publish", "URL[,URL...]",
                      "publish every frame, through one broker connection per loop"),
          publish_row(o, "--subject", "TEMPLATE", "the subject of each frame (<serial>, <host>)"),
          publish_row(o, "--publish-credentials", "FILE",
                      "the broker's credentials (default $CREDENTIALS_DIRECTORY/nats)"),
          publish_row(o, "--publish-ca-file", "FILE", "the CAs of a tls:// broker"),
          publish_row(o, "--publish-max-pending", "N",
                      "unacknowledged frames before a loop's devices pause"),
          publish_row(o, "--publish-ack-timeout", "S",
                      "publish again when no acknowledgement came by then"),
          publish_row(o, "--publish-pause-limit", "S",
                      "close a loop's streams after S seconds paused, until the broker catches up"),
          publish_row(o, "--publish-drain-timeout", "S",
                      "wait at most S seconds for the last acknowledgements"),
          options::flag("--publish-drop-when-full", o.publish.drop_when_full,
                        "drop frames at the bound instead of pausing the devices"),
          publish_row(o, "--create-stream", "NAME", "create the JetStream stream if it is missing"),
          options::flag("--update-stream", o.publish.update_stream,
                        "change an existing stream whose settings differ"),
          publish_row(o, "--stream-replicas", "N", "replicas of a stream --create-stream makes"),
          publish_row(o, "--stream-max-age", "S", "its age limit"),
          publish_row(o, "--stream-max-bytes", "N", "its size limit"),
          publish_row(o, "--buffer-dir", "DIR",
                      "keep what the broker cannot take in time on disk, in DIR/loop-N"),
          publish_row(o, "--buffer-max-bytes", "N", "each loop's buffer bound (default 1 GiB)"),
          publish_row(o, "--buffer-full", "POLICY", "pause, drop-oldest or drop-newest"),
          options::text("\nLoad tests, N connections to one address instead of an inventory:\n"),
          options::string("--host", "HOST", o.host, "the address", "a host"),
          options::count("--port", "PORT", o.port, 1, 65535, "a port (1 to 65535)", "the port"),
          options::count("--devices", "N", o.devices, 1, 1'000'000, "a count (1 to 1000000)",
                         "the number of connections"),
          options::string("--serial", "SERIAL", o.serial, "the serial every connection asks for"),
          options::count("--max-frame-size", "N", o.max_frame_size, 1,
                         std::numeric_limits<std::int32_t>::max(), "a size in bytes",
                         "the largest frame taken (default 64 MiB)"),
          options::count("--flood-limit", "N", o.flood_limit, 0, wenvo::kMaxFloodLimit,
                         "a frame count (0 to " + std::to_string(wenvo::kMaxFloodLimit) + ")",
                         "close a stream that brings N frames within one second (default 20;\n"
                         "0: no guard); set it well above the devices' rate"),
          options::text("\n"),
          options::flag("--help", o.help, "this text", 'h'),
          options::flag("--version", o.version, "the fleet's and the loaded library's versions",
                        'V'),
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
  // Help and version need no devices, so they skip the rules below; otherwise `--help` alone would
  // fail for want of an inventory.
  if (o.help || o.version) return {};
  // Any one of the three marks a load test, so that a partial set gets the message about the
  // missing ones rather than a demand for an inventory. Zero can stand for "not given" because the
  // rows of `--port` and `--devices` accept nothing below 1. `--serial` alone does not count.
  const bool load_test = !o.host.empty() || o.port != 0 || o.devices != 0;
  if (load_test && !o.inventory.empty()) {
    return "--inventory and --host/--port/--devices exclude each other";
  }
  if (!load_test && o.inventory.empty()) return "--inventory FILE is required";
  // With `--host` and `--port` but no `--devices`, `devices` is still 0 and the run is refused
  // here.
  if (load_test && (o.host.empty() || o.port == 0 || o.devices == 0)) {
    return "--host, --port and --devices go together";
  }
  // An empty inventory at this point means a load test, as the checks above have returned for the
  // other cases. So this is what keeps groups out of load tests.
  if (!o.group.empty() && o.inventory.empty()) return "--group needs --inventory FILE";
  if (!o.group.empty() && !o.publish.enabled()) {
    return "--group needs --publish URL: the leases live on the broker";
  }
  if (!o.group.empty() && o.publish.shard) {
    return "--group and --shard exclude each other: a group shares the devices itself";
  }
  // The optionals tell an option that was given from one left out: `--lease-ttl 6` without
  // `--group` is refused although 6 is the default.
  if (o.group.empty() && (o.lease_ttl || o.group_replicas || !o.host_id.empty())) {
    return "--lease-ttl, --group-replicas and --host-id go with --group";
  }
  // The second argument is true for every inventory run; in a load test it is true only when
  // `--serial` was given.
  return feed::check_publish_options(o.publish, load_test ? !o.serial.empty() : true);
}

}  // namespace

// Defaults come first, then the table overwrites them, then `check` compares the results. Only the
// first error is reported, and the options may be partly filled when there is one, so callers must
// look at `ok()` before using them.
ParsedFleetOptions parse_fleet_options(const std::vector<std::string>& args) {
  ParsedFleetOptions result;
  // Set before parsing so that `--threads` overrides it. Eight processors give 4 threads and seven
  // give 3. One processor gives 0, and so does a failing `sysconf`, whose -1 divided by 2 rounds
  // to 0; `max` lifts both to 1.
  result.options.threads =
      static_cast<std::size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN) / 2));
  result.error = make_table(result.options).parse(args);
  // The rules between options are checked only once each value has parsed, so they never judge a
  // half-read command line.
  if (result.ok()) result.error = check(result.options);
  return result;
}

// Relies on `check` having made sure that host, port and count are set; a count of 0 would simply
// give an empty list.
std::vector<DeviceConfig> synthetic_devices(const FleetOptions& options) {
  std::vector<DeviceConfig> devices(options.devices);
  // The fallback word serves names and keys only. `device.serial` below takes the option as given,
  // even when it is empty.
  const std::string serial = options.serial.empty() ? "device" : options.serial;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    DeviceConfig& device = devices[i];
    device.host = options.host;
    device.port = options.port;
    device.serial = options.serial;
    device.settings.max_frame_size = options.max_frame_size;
    device.settings.flood_limit = options.flood_limit;
    device.number = i;
    // With serial "cam", a single device is named "cam", while three are named "cam/0", "cam/1"
    // and "cam/2".
    device.name = devices.size() == 1 ? serial : serial + "/" + std::to_string(i);
    // The connections share one serial, so the key comes from the name, whose index keeps it
    // unique.
    device.key = device.name;
  }
  return devices;
}

std::string fleet_usage() {
  return "usage: wenvo-fleet --inventory FILE [--shard K/N] [--threads T] [--seconds S] [...]\n"
         "       wenvo-fleet --host HOST --port PORT --devices N [--serial SERIAL] [...]\n"
         "       wenvo-fleet --help\n";
}

// `make_table` needs an options object to bind its rows to. Nothing is parsed into this one, so
// the text is the same whatever the command line said.
std::string fleet_help() {
  FleetOptions scratch;
  return fleet_usage() + "\n" + make_table(scratch).help() +
         "\nSignals: SIGHUP reads the inventory again, SIGUSR1 prints the summary, SIGINT and\n"
         "SIGTERM stop.\n"
         "Exit status: 0 done (a timed run: every device streaming at its end), 1 devices down at\n"
         "the end of a timed run or frames left unpublished, 2 usage or inventory error, 3 a\n"
         "group host ended itself before a lease it still streamed could lapse.\n";
}

}  // namespace wenvo::fleet
