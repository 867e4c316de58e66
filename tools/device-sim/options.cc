// SPDX-License-Identifier: MIT
#include "options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "table.h"

namespace wenvo::sim {
namespace {

// Turns the command line into an Options value and builds the usage text from the same list of
// rows. option_rows ties the options to members of an Options object, and parse_options runs a
// table of those rows over the arguments, so values land straight in its result. Checks on a
// single value sit in the rows, while rules that join several options wait in check_combination
// until the parse has succeeded. The step list below is help text alone: the steps are parsed in
// scenario.cc, so a change there needs a matching edit here.
constexpr const char* kStepsText =
    R"(    status CODE [body TEXT]  answer CODE (with TEXT as body) and end
    header NAME VALUE        add a response header (before the body starts)
    begin                    send the 200 headers now
    frames N [rate FPS]      N frames (N may be inf) at FPS (default --rate)
    stream SECONDS [rate FPS] frames for SECONDS
    burst N                  N frames handed over as one block
    stall SECONDS            send nothing for SECONDS (inf allowed); before the body starts
                             it delays the response headers
    silence                  stall inf
    hex BYTES                raw bytes, e.g. hex 02 00 00 00 0a 05
    invalid                  a frame that does not parse (02 00 00 00 0a 05)
    huge                     a length of 2^32-1 followed by 4 bytes
    garbage N                N pseudo-random bytes
    drip N DELAY_MS          the next N frames one byte at a time, DELAY_MS apart
    replay [N]               the recording (its first N frames) with its recorded spacing
    cut                      length and half of the next frame, then drop the connection
    abort                    drop the connection (before the body: no response at all)
    reset                    drop the connection with a TCP reset, like abort otherwise
    close                    end the response cleanly (also implied after the last step)
  Requests that fail routing or authentication (404, 401) do not use a line.

)";

using options::parse_count;
using options::parse_seconds;

bool is_address(const std::string& text) {
  // 16 bytes hold an IPv6 address, the larger of the two forms.
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// "N" or "MIN-MAX", each at most 64 MiB.
bool parse_payload_size(const std::string& text, std::size_t& min, std::size_t& max) {
  // 64 * 2^20 = 67108864 bytes, inclusive for both ends.
  constexpr std::uint64_t kLimit = 64u << 20;
  const auto dash = text.find('-');
  // For "100-200" the dash is at 3, so this reads "100" and the next line "200". Without a dash,
  // substr(0, npos) is the whole text and both reads see the same number: "512" gives min = max =
  // 512, a fixed size.
  const auto lo = parse_count(text.substr(0, dash), 0, kLimit);
  const auto hi = parse_count(dash == std::string::npos ? text : text.substr(dash + 1), 0, kLimit);
  // Equal ends are fine, a reversed range such as "200-100" is not. Both outputs are written only
  // after this test, so a rejected value leaves the caller's sizes as they were.
  if (!lo || !hi || *hi < *lo) return false;
  min = *lo;
  max = *hi;
  return true;
}

// A row whose value `valid` checks before it goes to `target`.
options::Option checked_string(std::string name, std::string value_name, std::string& target,
                               bool (*valid)(const std::string&), std::string what,
                               std::string help, char short_name = 0) {
  // The callback answers with an empty string for success and with `what` for a bad value. It
  // keeps a reference to `target`, which must therefore outlive the returned row; `what` is moved
  // into the callback and needs no such care.
  return options::custom(
      std::move(name), std::move(value_name),
      [&target, valid, what = std::move(what)](const std::string& value) {
        // `what` completes the sentence "is not {what}" in kWording, so callers pass a noun phrase
        // such as "a realm".
        if (!valid(value)) return what;
        target = value;
        return std::string();
      },
      std::move(help), short_name);
}

// The texts are matched to the members of options::Wording by position, so their order matters.
// The braces mark where the option's name, the value and the expected form belong.
const options::Wording kWording = {
    "unknown option {name}",
    "unknown option {name}",
    "option {name} needs a value",
    "option {name} takes no value",
    "option {name}: '{value}' is not {what}",
};

// Upper bound for --rate and --seconds, which have a minimum of 0 but no largest value.
constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// The options, each with its target in `o`, in the order --help lists them.
std::vector<options::Option> option_rows(Options& o) {
  using namespace options;
  // Callbacks in these rows refer to members of `o`, so `o` has to stay alive and in place for as
  // long as the rows are used. Text rows carry the headings and sit between the options they
  // introduce, which makes the order here part of the output. --frames stops at UINT64_MAX - 1
  // because UINT64_MAX itself is kUnlimited, the default that means no limit.
  return {
      text(R"(usage: wenvo-device-sim [OPTIONS]

Simulates a radar device: serves GET /kovi-cgi/radar/protobuf.cgi[?serno=SERIAL] as an
endless stream of length-prefixed frames (4-byte little-endian length + serialized
wenvo.Frame). Prints "listening on ADDR:PORT" as the first line of standard output.

Server:
)"),
      checked_string("--bind", "ADDR", o.bind, is_address, "an IPv4 or IPv6 address",
                     "address to listen on (default 127.0.0.1; IPv6 allowed)", 'b'),
      count("--port", "N", o.port, 0, 65535, "a port number",
            "port; 0 picks a free one (default 8080)", 'p'),
      string("--serial", "S", o.serial, "answer 404 unless the query has serno=S"),
      choice("--auth", "MODE", o.auth,
             {{"none", AuthMode::kNone},
              {"basic", AuthMode::kBasic},
              {"digest", AuthMode::kDigest},
              {"any", AuthMode::kAny}},
             "none, basic, digest or any",
             "none | basic | digest | any (both challenges) (default none)"),
      checked_string(
          "--user", "NAME", o.user,
          [](const std::string& v) { return !v.empty() && v.find(':') == std::string::npos; },
          "a user name", "user name for --auth (default admin)"),
      string("--password-file", "FILE", o.password_file, "password for --auth: first line of FILE"),
      checked_string(
          "--realm", "R", o.realm,
          [](const std::string& v) { return !v.empty() && v.find('"') == std::string::npos; },
          "a realm", "authentication realm (default device)"),
      choice("--digest-algorithm", "A", o.digest_sha256, {{"md5", false}, {"sha256", true}},
             "md5 or sha256", "md5 | sha256 (default md5)"),
      string("--tls-cert", "FILE", o.tls_cert,
             "PEM certificate (chain); with --tls-key serves HTTPS"),
      string("--tls-key", "FILE", o.tls_key, "PEM private key"),
      count("--threads", "N", o.threads, 1, 64, "a thread count (1-64)",
            "server threads, each with its own epoll (default 2)"),
      count("--max-connections", "N", o.max_connections, 1, 1'000'000, "a connection count",
            "concurrent connection limit (default 4096)"),
      string("--log", "FILE", o.log_file,
             "one JSON line per finished request (default standard error)"),
      text("\nStream (without a scenario, and as defaults for scenario steps):\n"),
      count("--seed", "N", o.seed, 0, UINT64_MAX, "an unsigned integer",
            "payload seed (default 1)"),
      number("--rate", "FPS", o.rate, 0, kUnbounded, "a rate in frames per second",
             "frames per second; 0 = as fast as the socket takes (default 10)", 'r'),
      choice("--phase", "P", o.phase,
             {{"request", Phase::kRequest}, {"in", Phase::kIn}, {"spread", Phase::kSpread}},
             "request, in or spread",
             "when paced streams send: request = each from its own request\n"
             "(default); in = all at the same instants, on one schedule;\n"
             "spread = on that schedule, each stream at its own offset,\n"
             "evenly over the frame interval"),
      custom(
          "--payload-size", "N|MIN-MAX",
          [&o](const std::string& value) {
            // Translates the parser's yes or no into the callback's convention, where an empty
            // string means success. A bad value leaves the default of 256 bytes at both ends.
            return parse_payload_size(value, o.payload_min, o.payload_max)
                       ? std::string()
                       : std::string("N or MIN-MAX (at most 64 MiB)");
          },
          "payload bytes; a range picks each size from seed and sequence\n(default 256)"),
      count("--frames", "N", o.frames, 0, UINT64_MAX - 1, "a frame count",
            "end each response cleanly after N frames (default: never)"),
      number("--seconds", "S", o.seconds, 0, kUnbounded, "a duration in seconds",
             "end each response cleanly after S seconds (also with a scenario)"),
      text("\nReplay:\n"),
      string("--replay", "FILE", o.replay_file,
             "serve the frames of a recording made by wenvo-consume with\n"
             "their recorded spacing: each stream request gets the recording\n"
             "from its first frame and ends after its last. With a scenario,\n"
             "the 'replay' step plays it from its first frame, and the other\n"
             "frame steps take its payloads in turn",
             "a file name"),
      number("--speed", "X", o.speed, 0, 1e6, "a speed factor (0-1000000)",
             "replay X times as fast (default 1; 0 = as fast as the socket\ntakes them)"),
      flag("--loop", o.loop, "start the recording over after its last frame, without end"),
      text("\nScenario:\n"),
      string("--scenario", "FILE", o.scenario_file,
             "one script per line; stream request K plays line K, the last\n"
             "line repeats. Blank lines and lines starting with # are skipped.\n"
             "A script is steps separated by ';':",
             {}, 's'),
      text(kStepsText),
      flag("--help", o.help, "this text", 'h'),
      flag("--version", o.version, "this program's, libmicrohttpd's and OpenSSL's versions", 'V'),
      text(R"(
Exit codes: 0 clean shutdown (SIGINT/SIGTERM), 1 runtime failure (bind, TLS, files),
            2 usage error (bad option or scenario).
)"),
      refused("--password", "passwords are read from --password-file, never from the command line"),
  };
}

// Returns the first broken rule as an error text, or an empty string. It needs the finished
// Options, because options may come in any order and a rule can't be judged halfway through the
// arguments.
std::string check_combination(const Options& o) {
  // Help and version need no working configuration, so "--help --loop" is not refused for the
  // absent --replay.
  if (o.help || o.version) return {};
  if (o.auth != AuthMode::kNone && o.password_file.empty()) {
    return "--auth other than none needs --password-file";
  }
  // The two sides differ exactly when one file is given without the other; both or neither pass.
  if (o.tls_cert.empty() != o.tls_key.empty()) return "--tls-cert and --tls-key go together";
  // This looks at values, not at what was typed: "--speed 1" equals the default and passes without
  // --replay, "--speed 2" does not.
  if (o.replay_file.empty() && (o.loop || o.speed != 1)) {
    return "--speed and --loop go with --replay";
  }
  return {};
}

}  // namespace

Parsed<Options> parse_options(const std::vector<std::string>& args) {
  Parsed<Options> result;
  // The rows write into result.value, so the table lives only for this statement and no reference
  // to the local result survives it.
  result.error = options::Table(kWording, option_rows(result.value)).parse(args);
  // Runs only after a successful parse, so the error of a bad option is kept rather than replaced
  // by one about combinations.
  if (result.ok()) result.error = check_combination(result.value);
  return result;
}

std::string usage_text() {
  // The rows need an Options to refer to even when only their help is wanted; nothing reads this
  // one afterwards.
  Options unused;
  return options::Table(kWording, option_rows(unused)).help();
}

}  // namespace wenvo::sim
