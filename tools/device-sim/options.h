// SPDX-License-Identifier: MIT
// Command line of wenvo-device-sim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"

namespace wenvo::sim {

enum class AuthMode { kNone, kBasic, kDigest, kAny };

// When a paced stream sends its frames: from its own request (each stream has the phase its
// connect gave it), all on one shared schedule (every stream sends at the same instant), or
// on that schedule with each stream at its own fixed offset within the frame interval.
enum class Phase { kRequest, kIn, kSpread };

struct Options {
  std::string bind = "127.0.0.1";
  unsigned port = 8080;
  std::string serial;  // empty: any serno is accepted
  AuthMode auth = AuthMode::kNone;
  std::string user = "admin";
  std::string password_file;
  std::string realm = "device";
  bool digest_sha256 = false;
  std::string tls_cert;
  std::string tls_key;
  std::uint64_t seed = 1;
  double rate = 10;
  Phase phase = Phase::kRequest;
  std::size_t payload_min = 256;
  std::size_t payload_max = 256;
  std::uint64_t frames = kUnlimited;
  double seconds = kForever;
  std::string scenario_file;
  std::string log_file;
  unsigned threads = 2;
  unsigned max_connections = 4096;
  std::string replay_file;  // a recording whose frames the stream serves
  double speed = 1;         // replay speed factor; 0: as fast as the socket takes them
  bool loop = false;        // replay: start over after the last frame
  bool help = false;
  bool version = false;
};

// Exit codes, also listed by --help.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRuntime = 1;
inline constexpr int kExitUsage = 2;

Parsed<Options> parse_options(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace wenvo::sim
