// SPDX-License-Identifier: MIT
#include "options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

namespace wenvo::sim {
namespace {

bool to_uint(const std::string& text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || value > max) return false;
  out = value;
  return true;
}

bool to_seconds(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < 0) return false;
  out = value;
  return true;
}

}  // namespace

Parsed<Options> parse_options(const std::vector<std::string>& args) {
  Parsed<Options> result;
  Options& o = result.value;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "--help" || name == "-h") {
      o.help = true;
      continue;
    }
    if (name == "--loop") {
      if (has_value) {
        result.error = "option --loop takes no value";
        return result;
      }
      o.loop = true;
      continue;
    }
    static const std::set<std::string> kKnown = {
        "--bind",     "--port",          "--serial",  "--auth",
        "--user",     "--password-file", "--realm",   "--digest-algorithm",
        "--tls-cert", "--tls-key",       "--seed",    "--rate",
        "--phase",    "--payload-size",  "--frames",  "--seconds",
        "--scenario", "--log",           "--threads", "--max-connections",
        "--replay",   "--speed",         "--password"};
    if (kKnown.count(name) == 0) {
      result.error = "unknown option " + name;
      return result;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        result.error = "option " + name + " needs a value";
        return result;
      }
      value = args[++i];
    }
    auto bad = [&](const char* what) {
      result.error = "option " + name + ": '" + value + "' is not " + what;
      return result;
    };
    std::uint64_t number = 0;
    if (name == "--bind") {
      unsigned char address[16];
      if (inet_pton(AF_INET, value.c_str(), address) != 1 &&
          inet_pton(AF_INET6, value.c_str(), address) != 1) {
        return bad("an IPv4 or IPv6 address");
      }
      o.bind = value;
    } else if (name == "--port") {
      if (!to_uint(value, 65535, number)) return bad("a port number");
      o.port = static_cast<unsigned>(number);
    } else if (name == "--serial") {
      o.serial = value;
    } else if (name == "--auth") {
      if (value == "none") {
        o.auth = AuthMode::kNone;
      } else if (value == "basic") {
        o.auth = AuthMode::kBasic;
      } else if (value == "digest") {
        o.auth = AuthMode::kDigest;
      } else if (value == "any") {
        o.auth = AuthMode::kAny;
      } else {
        return bad("none, basic, digest or any");
      }
    } else if (name == "--user") {
      if (value.empty() || value.find(':') != std::string::npos) return bad("a user name");
      o.user = value;
    } else if (name == "--password-file") {
      o.password_file = value;
    } else if (name == "--realm") {
      if (value.empty() || value.find('"') != std::string::npos) return bad("a realm");
      o.realm = value;
    } else if (name == "--digest-algorithm") {
      if (value != "md5" && value != "sha256") return bad("md5 or sha256");
      o.digest_sha256 = value == "sha256";
    } else if (name == "--tls-cert") {
      o.tls_cert = value;
    } else if (name == "--tls-key") {
      o.tls_key = value;
    } else if (name == "--seed") {
      if (!to_uint(value, UINT64_MAX, o.seed)) return bad("an unsigned integer");
    } else if (name == "--rate") {
      if (!to_seconds(value, o.rate)) return bad("a rate in frames per second");
    } else if (name == "--phase") {
      if (value == "request") {
        o.phase = Phase::kRequest;
      } else if (value == "in") {
        o.phase = Phase::kIn;
      } else if (value == "spread") {
        o.phase = Phase::kSpread;
      } else {
        return bad("request, in or spread");
      }
    } else if (name == "--payload-size") {
      const auto dash = value.find('-');
      std::uint64_t lo = 0;
      std::uint64_t hi = 0;
      const std::uint64_t limit = 64u << 20;
      if (!to_uint(value.substr(0, dash), limit, lo) ||
          !to_uint(dash == std::string::npos ? value.substr(0, dash) : value.substr(dash + 1),
                   limit, hi) ||
          hi < lo) {
        return bad("N or MIN-MAX (at most 64 MiB)");
      }
      o.payload_min = lo;
      o.payload_max = hi;
    } else if (name == "--frames") {
      if (!to_uint(value, UINT64_MAX - 1, o.frames)) return bad("a frame count");
    } else if (name == "--seconds") {
      if (!to_seconds(value, o.seconds)) return bad("a duration in seconds");
    } else if (name == "--scenario") {
      o.scenario_file = value;
    } else if (name == "--log") {
      o.log_file = value;
    } else if (name == "--threads") {
      if (!to_uint(value, 64, number) || number == 0) return bad("a thread count (1-64)");
      o.threads = static_cast<unsigned>(number);
    } else if (name == "--max-connections") {
      if (!to_uint(value, 1'000'000, number) || number == 0) return bad("a connection count");
      o.max_connections = static_cast<unsigned>(number);
    } else if (name == "--replay") {
      if (value.empty()) return bad("a file name");
      o.replay_file = value;
    } else if (name == "--speed") {
      if (!to_seconds(value, o.speed) || o.speed > 1e6) return bad("a speed factor (0-1000000)");
    } else if (name == "--password") {
      result.error = "passwords are read from --password-file, never from the command line";
      return result;
    } else {
      result.error = "unknown option " + name;
      return result;
    }
  }
  if (o.help) return result;
  if (o.auth != AuthMode::kNone && o.password_file.empty()) {
    result.error = "--auth other than none needs --password-file";
  } else if (o.tls_cert.empty() != o.tls_key.empty()) {
    result.error = "--tls-cert and --tls-key go together";
  } else if (o.replay_file.empty() && (o.loop || o.speed != 1)) {
    result.error = "--speed and --loop go with --replay";
  }
  return result;
}

std::string usage_text() {
  return R"(usage: wenvo-device-sim [OPTIONS]

Simulates a radar device: serves GET /kovi-cgi/radar/protobuf.cgi[?serno=SERIAL] as an
endless stream of length-prefixed frames (4-byte little-endian length + serialized
wenvo.Frame). Prints "listening on ADDR:PORT" as the first line of standard output.

Server:
  --bind ADDR              address to listen on (default 127.0.0.1; IPv6 allowed)
  --port N                 port; 0 picks a free one (default 8080)
  --serial S               answer 404 unless the query has serno=S
  --auth MODE              none | basic | digest | any (both challenges) (default none)
  --user NAME              user name for --auth (default admin)
  --password-file FILE     password for --auth: first line of FILE
  --realm R                authentication realm (default device)
  --digest-algorithm A     md5 | sha256 (default md5)
  --tls-cert FILE          PEM certificate (chain); with --tls-key serves HTTPS
  --tls-key FILE           PEM private key
  --threads N              server threads, each with its own epoll (default 2)
  --max-connections N      concurrent connection limit (default 4096)
  --log FILE               one JSON line per finished request (default standard error)

Stream (without a scenario, and as defaults for scenario steps):
  --seed N                 payload seed (default 1)
  --rate FPS               frames per second; 0 = as fast as the socket takes (default 10)
  --phase P                when paced streams send: request = each from its own request
                           (default); in = all at the same instants, on one schedule;
                           spread = on that schedule, each stream at its own offset,
                           evenly over the frame interval
  --payload-size N|MIN-MAX payload bytes; a range picks each size from seed and sequence
                           (default 256)
  --frames N               end each response cleanly after N frames (default: never)
  --seconds S              end each response cleanly after S seconds (also with a scenario)

Replay:
  --replay FILE            serve the frames of a recording made by wenvo-consume with
                           their recorded spacing: each stream request gets the recording
                           from its first frame and ends after its last. With a scenario,
                           the 'replay' step plays it from its first frame, and the other
                           frame steps take its payloads in turn
  --speed X                replay X times as fast (default 1; 0 = as fast as the socket
                           takes them)
  --loop                   start the recording over after its last frame, without end

Scenario:
  --scenario FILE          one script per line; stream request K plays line K, the last
                           line repeats. Blank lines and lines starting with # are skipped.
                           A script is steps separated by ';':
    status CODE [body TEXT]  answer CODE (with TEXT as body) and end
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

  -h, --help               this text

Exit codes: 0 clean shutdown (SIGINT/SIGTERM), 1 runtime failure (bind, TLS, files),
            2 usage error (bad option or scenario).
)";
}

}  // namespace wenvo::sim
