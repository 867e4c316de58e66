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
#include <limits>
#include <sstream>

#include "numbers.h"
#include "safe_file.h"
#include "table.h"
#include "wenvo/consumer.h"

namespace wenvo::consume {
namespace {

// Builds one table of option rows that serves both parsing and the help text, so an option and its
// description stay together. Each row writes straight into the Options object handed to
// option_rows, which must therefore outlive the table made from the rows. parse_options fills such
// an object from the arguments and, if every argument was accepted, checks the options against
// each other. expand_config_files has to run on the arguments before that, because the --config
// row itself accepts its value and does nothing with it. check_ca_files is a separate step, as it
// looks at the file system and not only at the text of the options.
constexpr const char* kClosingText = R"(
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
)";

// The longest duration the limits take, in seconds: far beyond any useful value, and far
// from overflowing the library's milliseconds.
constexpr double kMaxDuration = 1'000'000;

// A duration for the library's limits: 0 (off), or 0.001 to kMaxDuration seconds.
std::optional<double> parse_duration(const std::string& text) {
  // The bounds apply after parsing: 0, 0.001 and 1000000 pass, while 0.0005 and 1000001 give no
  // value. Anything between 0 and one millisecond is refused because the library counts in
  // milliseconds, where so small a value could end up as 0, which means off.
  const auto seconds = parse_seconds(text, 0);
  if (!seconds || *seconds > kMaxDuration || (*seconds > 0 && *seconds < 0.001)) return {};
  return seconds;
}

// Comma-separated HTTP statuses, or "none".
std::optional<std::vector<int>> parse_statuses(const std::string& text) {
  std::vector<int> statuses;
  // An empty list is a valid result here and differs from the empty optional returned for bad
  // input: the caller stores the first and reports the second.
  if (text == "none") return statuses;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // For "401,403" the first pass has start 0 and comma 3 and reads "401"; the second has start 4
    // and no comma, so the count passed to substr is huge and gets cut to the end of the text,
    // giving "403". After a trailing comma start equals the text's size, which substr still
    // accepts, and parse_count is handed an empty string. One bad entry discards the whole list;
    // order and duplicates are kept.
    const auto status = parse_count(text.substr(start, comma - start), 100, 599);
    if (!status) return {};
    statuses.push_back(static_cast<int>(*status));
    if (comma == std::string::npos) return statuses;
    start = comma + 1;
  }
}

// Returned by the rows that use parse_duration when it refuses a value. The bounds are spelled out
// in the text, so they have to change together with kMaxDuration and the 0.001 in parse_duration.
constexpr const char* kSecondsOrOff = "a number of seconds (0, or 0.001 to 1000000)";

// The options, each with its target in `o`, in the order --help lists them.
std::vector<options::Option> option_rows(Options& o) {
  using namespace options;
  // Makes a row for a limit that may stay unset. The handler's reference reaches the caller's
  // field itself, not the parameter, so it stays valid after this lambda returns, for as long as
  // the Options object lives.
  const auto duration = [](std::string name, std::optional<double>& target, std::string help) {
    return custom(
        std::move(name), "S",
        [&target](const std::string& value) {
          // A handler answers with an empty string for an accepted value and otherwise with a
          // description of what it expects. The target is assigned only after the check, so a
          // refused value leaves it as it was.
          const auto seconds = parse_duration(value);
          if (!seconds) return std::string(kSecondsOrOff);
          target = seconds;
          return std::string();
        },
        std::move(help));
  };
  // The order of the initializers is the order of the help, and the text rows are the headings
  // between the options. The list is built in parts so that the publishing rows can come between
  // these and the stopping options.
  std::vector<Option> rows = {
      text("usage: wenvo-consume --host HOST [OPTIONS]\n\n"
           "Receives the live frame stream of a radar device and shows or passes on each "
           "frame.\n\nDevice:\n"),
      string("--host", "HOST", o.host, "device address (name, IPv4 or IPv6)", "a host name"),
      count("--port", "N", o.port, 1, 65535, "a port (1-65535)",
            "port (default 80, or 443 with --tls)", 'p'),
      string("--serial", "S", o.serial, "the device's serial number, sent as serno=S"),
      string("--user", "NAME", o.user,
             "user name; the password comes from --password-file or, when\n"
             "standard input is a terminal, from a prompt (never echoed)",
             {}, 'u'),
      string("--password-file", "FILE", o.password_file,
             "the password: the first line of FILE, which must not be empty\n"
             "(a warning when others than its owner may read it)",
             "a file name"),
      flag("--tls", o.tls, "HTTPS instead of HTTP"),
      custom(
          "--no-verify", {},
          [&o](const std::string&) {
            // The field starts out true and this option clears it, so the row needs its own
            // handler; the argument is unused because the option takes no value.
            o.verify_tls = false;
            return std::string();
          },
          "with --tls, accept any certificate and name"),
      string("--ca-path", "DIR", o.ca_path,
             "with --tls, directory of CA certificates (hashed names)"),
      string("--ca-file", "FILE", o.ca_file,
             "with --tls, file of CA certificates (PEM); with either, only\n"
             "these CAs are trusted, else the system store"),
      string("--cn", "NAME", o.cn, "with --tls, name the certificate must carry as well"),
      count("--max-frame-size", "N", o.max_frame_size, 1, std::numeric_limits<std::size_t>::max(),
            "a size in bytes", "refuse frames announcing more than N bytes (default 64 MiB)"),
      text("\nConnection (S: seconds, decimals allowed; library defaults unless said):\n"),
      custom(
          "--first-frame-timeout", "S",
          [&o](const std::string& value) {
            // Written out instead of using the duration helper because this field is a plain
            // double with the tool's own default, not an optional that falls back to the
            // library's. A 0 is stored as it is and switches the timeout off.
            const auto seconds = parse_duration(value);
            if (!seconds) return std::string(kSecondsOrOff);
            o.first_frame_timeout = *seconds;
            return std::string();
          },
          "replace a transfer that brought no frame S seconds after it was\n"
          "set up; it counts as a reconnection attempt (default 10 here,\n"
          "0: wait for ever)"),
      duration("--frame-timeout", o.frame_timeout,
               "replace a stream after S seconds without a frame (default 5,\n0: never)"),
      duration("--connect-timeout", o.connect_timeout,
               "time allowed for the TCP connection (default 3, 0: libcurl's\n300)"),
      count("--reconnect-attempts", "N", o.reconnect_attempts, 0,
            std::numeric_limits<unsigned>::max(), "a count of attempts",
            "attempts after a transfer ended before the failure is reported\n"
            "(default 10, 0: without end)"),
      duration("--reconnect-delay", o.reconnect_delay,
               "wait S seconds before each attempt (default 1)"),
      number("--reconnect-growth", "F", o.reconnect_growth, 1, 100, "a factor from 1 to 100",
             "multiply the wait by F after each failed attempt (default 1)"),
      duration("--reconnect-max-delay", o.reconnect_max_delay,
               "never wait longer than S seconds (default 0: no cap)"),
      number("--reconnect-jitter", "F", o.reconnect_jitter, 0, 1, "a fraction from 0 to 1",
             "draw each wait from (1 - F) to 1 times its length, so that a\n"
             "fleet does not reconnect in step (0 to 1, default 0)"),
      custom(
          "--final-statuses", "LIST",
          [&o](const std::string& value) {
            // The given list replaces the default as a whole: "--final-statuses 500" makes 401,
            // 403 and 404 ordinary failures again, and "none" stores an empty list. Adding a
            // status to the defaults means naming them all.
            auto statuses = parse_statuses(value);
            if (!statuses) {
              return std::string("a comma-separated list of HTTP statuses (100-599) or none");
            }
            o.final_statuses = std::move(*statuses);
            return std::string();
          },
          "HTTP statuses reported at once, without retries: comma-\n"
          "separated, or none (default 401,403,404 here; the library's\n"
          "is 403)"),
      choice("--auth", "METHOD", o.auth,
             {{"any", wenvo::AuthMethods::kAny},
              {"digest", wenvo::AuthMethods::kDigest},
              {"basic", wenvo::AuthMethods::kBasic}},
             "any, digest or basic",
             "authentication the device may get: any (the safest it offers,\n"
             "default), digest or basic"),
      count("--flood-limit", "N", o.flood_limit, 0, wenvo::kMaxFloodLimit,
            "a frame count (0 to " + std::to_string(wenvo::kMaxFloodLimit) + ")",
            "close a stream that brings N frames within one second, from\n"
            "10 s after it started (default 20, so a device sending 20\n"
            "frames a second or more is cut; 0: no guard)"),
      count("--flap-limit", "N", o.flap_limit, 0, 1'000'000, "a count (0 to 1000000)",
            "warn when N streams end within --flap-window, with the cause\n"
            "(default 5, 0: never)"),
      number("--flap-window", "S", o.flap_window, 1, kMaxDuration,
             "a number of seconds (1 to 1000000)",
             "the time --flap-limit counts stream ends in (default 600)"),
      text("\nOutput:\n"),
      choice("--output", "MODE", o.output,
             {{"stats", OutputMode::kStats},
              {"hex", OutputMode::kHex},
              {"raw", OutputMode::kRaw},
              {"json", OutputMode::kJson}},
             "stats, hex, raw or json",
             "stats: one line per second with frames/s, payload bytes/s,\n"
             "       total frames, reconnections and the last error,\n"
             "       rewritten in place on a terminal (default)\n"
             "hex:   one line per frame: its number, size and first bytes\n"
             "raw:   each payload as a 4-byte little-endian length and its\n"
             "       bytes on standard output; stats go to standard error\n"
             "json:  one JSON object per line: each frame (base64 payload),\n"
             "       each error report, reconnection and state change",
             'o'),
      flag("--stats", o.stats,
           "with --output json, a statistics object per second and a\n"
           "summary object at the end"),
      number("--stats-interval", "S", o.stats_interval, 0.1,
             std::numeric_limits<double>::infinity(), "a number of seconds (at least 0.1)",
             "statistics every S seconds instead of every second"),
      text("\nRecording and metrics:\n"),
      string("--record", "FILE", o.record_file,
             "write every frame with its receive times (CLOCK_REALTIME and\n"
             "CLOCK_MONOTONIC) to FILE as it arrives, replacing FILE; the\n"
             "format is versioned and checksummed, a cut file stays readable\n"
             "up to its last whole record; the device simulator replays it",
             "a file name"),
      custom(
          "--metrics-file", "PATH",
          [&o](const std::string& value) {
            // Only the text is judged here: an empty value or one ending in a slash, such as
            // "metrics/", cannot name a file. Whether the path can be written is not looked at.
            if (value.empty() || value.back() == '/') return std::string("a file name");
            o.metrics_file = value;
            return std::string();
          },
          "write the library's counters, the connection state and the age\n"
          "of the last frame to PATH in the Prometheus text format, replaced\n"
          "atomically (for node_exporter's textfile collector: PATH ending\n"
          "in .prom); again at the end"),
      number("--metrics-interval", "S", o.metrics_interval, 0.1, kMaxDuration,
             "a number of seconds (0.1 to 1000000)",
             "rewrite the metrics file every S seconds (default 15)"),
      text("\n"),
  };
  // These rows write into o.publish, so they depend on the lifetime of the same Options object as
  // the others.
  const std::vector<Option> publishing = feed::publish_option_rows(o.publish);
  rows.insert(rows.end(), publishing.begin(), publishing.end());
  const std::vector<Option> rest = {
      text("Stopping:\n"),
      count("--frames", "N", o.frames, 1, std::numeric_limits<std::uint64_t>::max(),
            "a positive count", "stop after N frames", 'n'),
      custom(
          "--seconds", "S",
          [&o](const std::string& value) {
            // Uses parse_seconds directly, so the cap of kMaxDuration does not apply: this value
            // is the length of the run, not one of the library's limits. 0 is refused, unlike for
            // the timeouts, where it means off.
            const auto seconds = parse_seconds(value, 0);
            if (!seconds || *seconds == 0) return std::string("a positive number of seconds");
            o.seconds = seconds;
            return std::string();
          },
          "stop after S seconds"),
      number("--retry-after-error", "S", o.retry_after_error, 0,
             std::numeric_limits<double>::infinity(), "a number of seconds",
             "after a reported error, connect again S seconds later instead\nof stopping"),
      text("  SIGINT (Ctrl-C) or SIGTERM stop cleanly. SIGHUP reads the options again\n"
           "  (a changed device restarts its stream), SIGUSR1 shows the totals so far.\n"
           "\nOptions from a file:\n"),
      custom(
          "--config", "FILE", [](const std::string&) { return std::string(); },
          "the options in FILE, one per line without the dashes\n"
          "(\"host 192.0.2.10\", \"tls\"); later options override them",
          'c'),
      text("\n"),
      flag("--help", o.help, "this text", 'h'),
      flag("--version", o.version, "this program's, the library's and libcurl's versions", 'V'),
      text(kClosingText),
      refused("--password",
              "the password is read from --password-file or a prompt, never the command line"),
  };
  // Appended last so that the closing text, with the exit statuses, ends the help.
  rows.insert(rows.end(), rest.begin(), rest.end());
  return rows;
}

// The checks across options once all are read; empty when they fit.
std::string check_combination(const Options& o) {
  // Asking for help or the version needs no other option, so "--help" alone must get past the
  // check for a host below. From here on the first rule that is broken is the one reported.
  if (o.help || o.version) return {};
  if (o.host.empty()) return "--host is required";
  if (!o.password_file.empty() && o.user.empty()) return "--password-file needs --user";
  // Without TLS these options would have no effect, so they are refused instead of letting the
  // user believe that a certificate is checked. verify_tls is tested negated because true is its
  // default.
  if (!o.tls && (!o.verify_tls || !o.ca_path.empty() || !o.ca_file.empty() || !o.cn.empty())) {
    return "--no-verify, --ca-path, --ca-file and --cn need --tls";
  }
  // The option is recognised by its value differing from the default, so this 15 must equal the
  // initial metrics_interval in Options. If only one of them changed, a run without --metrics-file
  // would be refused although the option was never given.
  if (o.metrics_interval != 15 && o.metrics_file.empty()) {
    return "--metrics-interval goes with --metrics-file";
  }
  if (o.stats && o.output != OutputMode::kJson) {
    return "--stats goes with --output json (stats and raw show statistics anyway)";
  }
  // The publishing rules need to know whether a serial number was given, but not which one.
  return check_publish_options(o.publish, !o.serial.empty());
}

}  // namespace

ParsedOptions parse_options(const std::vector<std::string>& args,
                            const std::vector<std::string>& origins) {
  // Has to exist before the table, whose rows refer to result.options while the arguments are
  // parsed.
  ParsedOptions result;
  // --config is expanded before: one left here came from a file's value.
  options::Table table({}, option_rows(result.options));
  result.error = table.parse(args, origins);
  // Skipped after a parse error: the options may then be only partly filled, and a complaint such
  // as a missing host would hide the real cause.
  if (result.ok()) result.error = check_combination(result.options);
  return result;
}

bool expand_config_files(std::vector<std::string>& args, std::vector<std::string>& origins,
                         std::string& error) {
  // Supplies the two spellings of this tool's option. The origins filled in here belong with the
  // changed arguments, and both go on to parse_options, so that an error can name the file and
  // line.
  return options::expand_config_files(args, origins, error, "--config", 'c');
}

std::string check_ca_files(const Options& options) {
  struct stat st {};
  if (!options.ca_file.empty()) {
    const std::string what = "--ca-file " + options.ca_file + ": ";
    // Non-blocking: a FIFO must not hang the start.
    const int fd = open(options.ca_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // Opening the file also shows whether this process may read it, which its mere existence would
    // not.
    if (fd < 0) return what + "cannot open: " + std::strerror(errno);
    // A directory can be opened read-only too, so success above does not prove that this is a
    // file. The descriptor is closed before the result is used, so both outcomes release it.
    const bool is_directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    if (is_directory) return what + "is a directory (--ca-path takes one)";
  }
  if (!options.ca_path.empty()) {
    const std::string what = "--ca-path " + options.ca_path + ": ";
    // stat follows symbolic links, so a link to a directory is accepted. The file and the
    // directory are checked independently; with both unusable, the file is the one reported.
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
  // The rows need fields to refer to even though printing the help parses nothing, so a default
  // Options stands in for the length of the call.
  Options unused;
  return options::Table({}, option_rows(unused)).help();
}

}  // namespace wenvo::consume
