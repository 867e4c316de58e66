// SPDX-License-Identifier: MIT
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include "numbers.h"
#include "wenvo/consumer.h"

namespace wenvo::consume {
namespace {

// The longest duration the limits take, in seconds: far beyond any useful value, and far
// from overflowing the library's milliseconds.
constexpr double kMaxDuration = 1'000'000;

// A duration for the library's limits: 0 (off), or 0.001 to kMaxDuration seconds.
std::optional<double> parse_duration(const std::string& text) {
  const auto seconds = parse_seconds(text, 0);
  if (!seconds || *seconds > kMaxDuration || (*seconds > 0 && *seconds < 0.001)) return {};
  return seconds;
}

// Comma-separated HTTP statuses, or "none".
std::optional<std::vector<int>> parse_statuses(const std::string& text) {
  std::vector<int> statuses;
  if (text == "none") return statuses;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const auto status = parse_count(text.substr(start, comma - start), 100, 599);
    if (!status) return {};
    statuses.push_back(static_cast<int>(*status));
    if (comma == std::string::npos) return statuses;
    start = comma + 1;
  }
}

// parse_options() without the origin in its errors; `i` is left at the argument that failed.
ParsedOptions parse_arguments(const std::vector<std::string>& args,
                              const std::vector<std::string>& origins, std::size_t& i) {
  ParsedOptions result;
  Options& o = result.options;
  for (i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Flags first: they take no value.
    bool* flag = nullptr;
    if (name == "-h" || name == "--help") {
      flag = &o.help;
    } else if (name == "--version") {
      flag = &o.version;
    } else if (name == "--tls") {
      flag = &o.tls;
    } else if (name == "--stats") {
      flag = &o.stats;
    } else {
      flag = publish_flag(name, o.publish);
    }
    if (flag || name == "--no-verify") {
      if (inline_value) {
        result.error = name + " takes no value";
        return result;
      }
      if (flag) {
        *flag = true;
      } else {
        o.verify_tls = false;
      }
      continue;
    }
    if (name.rfind("--", 0) != 0) {
      result.error = "unexpected argument '" + name + "'";
      return result;
    }
    if (name == "--password") {
      result.error =
          "the password is read from --password-file or a prompt, never the command line";
      return result;
    }

    // A config line carries its value in its own argument: a name alone there must not take
    // the next argument, which comes from another line or the command line.
    const bool from_file = i < origins.size() && !origins[i].empty();
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size() && !from_file) {
      value = args[++i];
    } else {
      result.error = name + " needs a value";
      return result;
    }
    const auto bad = [&](const char* what) {
      result.error = name + ": '" + value + "' is not " + what;
      return result;
    };

    if (std::string publish_error; parse_publish_option(name, value, o.publish, publish_error)) {
      if (!publish_error.empty()) {
        result.error = publish_error;
        return result;
      }
    } else if (name == "--host") {
      if (value.empty()) return bad("a host name");
      o.host = value;
    } else if (name == "--port") {
      const auto port = parse_count(value, 1, 65535);
      if (!port) return bad("a port (1-65535)");
      o.port = static_cast<int>(*port);
    } else if (name == "--user") {
      o.user = value;
    } else if (name == "--password-file") {
      if (value.empty()) return bad("a file name");
      o.password_file = value;
    } else if (name == "--serial") {
      o.serial = value;
    } else if (name == "--ca-path") {
      o.ca_path = value;
    } else if (name == "--ca-file") {
      o.ca_file = value;
    } else if (name == "--cn") {
      o.cn = value;
    } else if (name == "--max-frame-size") {
      const auto size = parse_count(value, 1, std::numeric_limits<std::size_t>::max());
      if (!size) return bad("a size in bytes");
      o.max_frame_size = static_cast<std::size_t>(*size);
    } else if (name == "--output") {
      if (value == "stats") {
        o.output = OutputMode::kStats;
      } else if (value == "hex") {
        o.output = OutputMode::kHex;
      } else if (value == "raw") {
        o.output = OutputMode::kRaw;
      } else if (value == "json") {
        o.output = OutputMode::kJson;
      } else {
        return bad("stats, hex, raw or json");
      }
    } else if (name == "--frames") {
      const auto frames = parse_count(value, 1, std::numeric_limits<std::uint64_t>::max());
      if (!frames) return bad("a positive count");
      o.frames = *frames;
    } else if (name == "--seconds") {
      const auto seconds = parse_seconds(value, 0);
      if (!seconds || *seconds == 0) return bad("a positive number of seconds");
      o.seconds = seconds;
    } else if (name == "--retry-after-error") {
      const auto seconds = parse_seconds(value, 0);
      if (!seconds) return bad("a number of seconds");
      o.retry_after_error = seconds;
    } else if (name == "--stats-interval") {
      const auto seconds = parse_seconds(value, 0);
      if (!seconds || *seconds < 0.1) return bad("a number of seconds (at least 0.1)");
      o.stats_interval = *seconds;
    } else if (name == "--first-frame-timeout" || name == "--frame-timeout" ||
               name == "--connect-timeout" || name == "--reconnect-delay") {
      const auto seconds = parse_duration(value);
      if (!seconds) return bad("a number of seconds (0, or 0.001 to 1000000)");
      if (name == "--first-frame-timeout") {
        o.first_frame_timeout = *seconds;
      } else if (name == "--frame-timeout") {
        o.frame_timeout = seconds;
      } else if (name == "--connect-timeout") {
        o.connect_timeout = seconds;
      } else {
        o.reconnect_delay = seconds;
      }
    } else if (name == "--reconnect-max-delay") {
      const auto seconds = parse_duration(value);
      if (!seconds) return bad("a number of seconds (0, or 0.001 to 1000000)");
      o.reconnect_max_delay = seconds;
    } else if (name == "--reconnect-growth") {
      const auto growth = parse_seconds(value, 1);
      if (!growth || *growth > 100) return bad("a factor from 1 to 100");
      o.reconnect_growth = growth;
    } else if (name == "--reconnect-jitter") {
      const auto jitter = parse_seconds(value, 0);
      if (!jitter || *jitter > 1) return bad("a fraction from 0 to 1");
      o.reconnect_jitter = jitter;
    } else if (name == "--final-statuses") {
      auto statuses = parse_statuses(value);
      if (!statuses) return bad("a comma-separated list of HTTP statuses (100-599) or none");
      o.final_statuses = std::move(*statuses);
    } else if (name == "--auth") {
      if (value == "any") {
        o.auth = wenvo::AuthMethods::kAny;
      } else if (value == "digest") {
        o.auth = wenvo::AuthMethods::kDigest;
      } else if (value == "basic") {
        o.auth = wenvo::AuthMethods::kBasic;
      } else {
        return bad("any, digest or basic");
      }
    } else if (name == "--flood-limit") {
      const auto limit = parse_count(value, 0, wenvo::kMaxFloodLimit);
      if (!limit)
        return bad(("a frame count (0 to " + std::to_string(wenvo::kMaxFloodLimit) + ")").c_str());
      o.flood_limit = static_cast<std::size_t>(*limit);
    } else if (name == "--reconnect-attempts") {
      const auto attempts = parse_count(value, 0, std::numeric_limits<unsigned>::max());
      if (!attempts) return bad("a count of attempts");
      o.reconnect_attempts = static_cast<unsigned>(*attempts);
    } else if (name == "--record") {
      if (value.empty()) return bad("a file name");
      o.record_file = value;
    } else if (name == "--metrics-file") {
      if (value.empty() || value.back() == '/') return bad("a file name");
      o.metrics_file = value;
    } else if (name == "--metrics-interval") {
      const auto seconds = parse_seconds(value, 0);
      if (!seconds || *seconds < 0.1 || *seconds > kMaxDuration) {
        return bad("a number of seconds (0.1 to 1000000)");
      }
      o.metrics_interval = *seconds;
    } else if (name == "--config") {
      result.error = "--config FILE is read before the other options; it cannot nest";
      return result;
    } else {
      result.error = "unknown option '" + name + "'";
      return result;
    }
  }

  if (o.help || o.version) return result;
  if (o.host.empty()) {
    result.error = "--host is required";
  } else if (!o.password_file.empty() && o.user.empty()) {
    result.error = "--password-file needs --user";
  } else if (!o.tls &&
             (!o.verify_tls || !o.ca_path.empty() || !o.ca_file.empty() || !o.cn.empty())) {
    result.error = "--no-verify, --ca-path, --ca-file and --cn need --tls";
  } else if (o.metrics_interval != 15 && o.metrics_file.empty()) {
    result.error = "--metrics-interval goes with --metrics-file";
  } else if (o.stats && o.output != OutputMode::kJson) {
    result.error = "--stats goes with --output json (stats and raw show statistics anyway)";
  } else {
    result.error = check_publish_options(o.publish, o.serial);
  }
  i = args.size();
  return result;
}

}  // namespace

ParsedOptions parse_options(const std::vector<std::string>& args,
                            const std::vector<std::string>& origins) {
  std::size_t failed_at = 0;
  ParsedOptions result = parse_arguments(args, origins, failed_at);
  if (!result.ok() && failed_at < origins.size() && !origins[failed_at].empty()) {
    result.error = origins[failed_at] + ": " + result.error;
  }
  return result;
}

bool expand_config_files(std::vector<std::string>& args, std::vector<std::string>& origins,
                         std::string& error) {
  std::vector<std::string> expanded;
  std::vector<std::string> expanded_origins;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string path;
    if (args[i] == "--config") {
      if (i + 1 == args.size()) {
        error = "--config needs a value";
        return false;
      }
      path = args[++i];
    } else if (args[i].rfind("--config=", 0) == 0) {
      path = args[i].substr(std::strlen("--config="));
    } else {
      expanded.push_back(args[i]);
      expanded_origins.emplace_back();
      continue;
    }
    std::ifstream in(path);
    if (!in) {
      error = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
    static constexpr char kBlanks[] = " \t\r";
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::size_t first = line.find_first_not_of(kBlanks);
      if (first == std::string::npos || line[first] == '#') continue;
      line.erase(0, first);
      line.erase(line.find_last_not_of(kBlanks) + 1);
      const std::size_t end_of_name = line.find_first_of(" \t=");
      const std::string name = line.substr(0, end_of_name);
      if (name.rfind("-", 0) == 0) {
        error = path + ":" + std::to_string(number) + ": write '" +
                name.substr(std::min(name.find_first_not_of('-'), name.size())) +
                "' without the dashes";
        return false;
      }
      if (name == "config") {
        error = path + ":" + std::to_string(number) + ": config files cannot nest";
        return false;
      }
      expanded_origins.push_back(path + ":" + std::to_string(number));
      if (end_of_name == std::string::npos) {
        expanded.push_back("--" + name);
        continue;
      }
      std::size_t value_start = line.find_first_not_of(" \t", end_of_name);
      if (value_start != std::string::npos && line[value_start] == '=') {
        value_start = line.find_first_not_of(" \t", value_start + 1);
      }
      expanded.push_back("--" + name + "=" +
                         (value_start == std::string::npos ? "" : line.substr(value_start)));
    }
    if (in.bad()) {
      error = "cannot read " + path;
      return false;
    }
  }
  args = std::move(expanded);
  origins = std::move(expanded_origins);
  return true;
}

std::string check_ca_files(const Options& options) {
  struct stat st {};
  if (!options.ca_file.empty()) {
    const std::string what = "--ca-file " + options.ca_file + ": ";
    // Non-blocking: a FIFO must not hang the start.
    const int fd = open(options.ca_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return what + "cannot open: " + std::strerror(errno);
    const bool is_directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    if (is_directory) return what + "is a directory (--ca-path takes one)";
  }
  if (!options.ca_path.empty()) {
    const std::string what = "--ca-path " + options.ca_path + ": ";
    if (stat(options.ca_path.c_str(), &st) != 0) return what + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return what + "is not a directory (--ca-file takes a file)";
    // Certificates are looked up there by their hashed names: searching is what it takes.
    if (access(options.ca_path.c_str(), X_OK) != 0) {
      return what + "cannot search it: " + std::strerror(errno);
    }
  }
  return {};
}

std::string usage_text() {
  return std::string(R"(usage: wenvo-consume --host HOST [OPTIONS]

Receives the live frame stream of a radar device and shows or passes on each frame.

Device:
  --host HOST              device address (name, IPv4 or IPv6)
  --port N                 port (default 80, or 443 with --tls)
  --serial S               the device's serial number, sent as serno=S
  --user NAME              user name; the password comes from --password-file or, when
                           standard input is a terminal, from a prompt (never echoed)
  --password-file FILE     the password: the first line of FILE, which must not be empty
                           (a warning when others than its owner may read it)
  --tls                    HTTPS instead of HTTP
  --no-verify              with --tls, accept any certificate and name
  --ca-path DIR            with --tls, directory of CA certificates (hashed names)
  --ca-file FILE           with --tls, file of CA certificates (PEM); with either, only
                           these CAs are trusted, else the system store
  --cn NAME                with --tls, name the certificate must carry as well
  --max-frame-size N       refuse frames announcing more than N bytes (default 64 MiB)

Connection (S: seconds, decimals allowed; library defaults unless said):
  --first-frame-timeout S  replace a transfer that brought no frame S seconds after it was
                           set up; it counts as a reconnection attempt (default 10 here,
                           0: wait for ever)
  --frame-timeout S        replace a stream after S seconds without a frame (default 5,
                           0: never)
  --connect-timeout S      time allowed for the TCP connection (default 3, 0: libcurl's
                           300)
  --reconnect-attempts N   attempts after a transfer ended before the failure is reported
                           (default 10, 0: without end)
  --reconnect-delay S      wait S seconds before each attempt (default 1)
  --reconnect-growth F     multiply the wait by F after each failed attempt (default 1)
  --reconnect-max-delay S  never wait longer than S seconds (default 0: no cap)
  --reconnect-jitter F     draw each wait from (1 - F) to 1 times its length, so that a
                           fleet does not reconnect in step (0 to 1, default 0)
  --final-statuses LIST    HTTP statuses reported at once, without retries: comma-
                           separated, or none (default 401,403,404 here; the library's
                           is 403)
  --auth METHOD            authentication the device may get: any (the safest it offers,
                           default), digest or basic
  --flood-limit N          close a stream that brings more than N frames within one
                           second, from 10 s after it started (default 20, 0: no guard)

Output:
  --output MODE            stats: one line per second with frames/s, payload bytes/s,
                                  total frames, reconnections and the last error,
                                  rewritten in place on a terminal (default)
                           hex:   one line per frame: its number, size and first bytes
                           raw:   each payload as a 4-byte little-endian length and its
                                  bytes on standard output; stats go to standard error
                           json:  one JSON object per line: each frame (base64 payload),
                                  each error report, reconnection and state change
  --stats                  with --output json, a statistics object per second and a
                           summary object at the end
  --stats-interval S       statistics every S seconds instead of every second

Recording and metrics:
  --record FILE            write every frame with its receive times (CLOCK_REALTIME and
                           CLOCK_MONOTONIC) to FILE as it arrives, replacing FILE; the
                           format is versioned and checksummed, a cut file stays readable
                           up to its last whole record; the device simulator replays it
  --metrics-file PATH      write the library's counters, the connection state and the age
                           of the last frame to PATH in the Prometheus text format, replaced
                           atomically (for node_exporter's textfile collector: PATH ending
                           in .prom); again at the end
  --metrics-interval S     rewrite the metrics file every S seconds (default 15)

)" + publish_usage_text() +
                     R"(Stopping:
  --frames N               stop after N frames
  --seconds S              stop after S seconds
  --retry-after-error S    after a reported error, connect again S seconds later instead
                           of stopping
  SIGINT (Ctrl-C) or SIGTERM stop cleanly.

Options from a file:
  --config FILE            the options in FILE, one per line without the dashes
                           ("host 192.0.2.10", "tls"); later options override them

  -h, --help               this text
  --version                this program's, the library's and libcurl's versions

Errors reported by the library print their code and text on standard error, as do
the library's log lines and, except with --output json, each change of the connection's
state (connecting, streaming, waiting to reconnect, failed, idle).
Exit status: 0 done (frame count or time reached, signal, or the output was closed),
             1 the device refused or failed: an error report that no frame followed,
               or no frame at all while the library kept retrying (also when time
               ran out or a signal came); or the output could not be written;
               or, with --publish, frames the broker never acknowledged,
             2 usage or configuration error (options, --config, --password-file,
               --ca-file, --ca-path),
             3 a failure that retrying cannot mend ended the run: a final status
               (--final-statuses: a refused login, an unknown serial) or a TLS
               failure (certificate, name or handshake) was reported.
)");
}

}  // namespace wenvo::consume
