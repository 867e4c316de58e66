// SPDX-License-Identifier: MIT
// Per-request scripts of the device simulator: what each request gets answered with.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wenvo::sim {

inline constexpr double kForever = std::numeric_limits<double>::infinity();
inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

struct Step {
  enum class Kind {
    kStatus,   // answer `status` with `text` as body and end
    kHeader,   // add response header `name: text`
    kBegin,    // send the 200 response headers now
    kFrames,   // `count` frames at `rate` (< 0: the default rate), for at most `seconds`
    kBurst,    // `count` frames handed over as one block
    kStall,    // send nothing for `seconds`
    kClose,    // end the response cleanly
    kAbort,    // drop the connection
    kReset,    // drop the connection with a TCP reset
    kCut,      // length prefix and half of the next frame, then drop
    kRaw,      // `text` as raw bytes
    kGarbage,  // `count` deterministic junk bytes
    kDrip,     // `count` frames, one byte at a time, `delay_ms` apart
    kReplay,   // at most `count` frames of the recording, with its spacing
    kEmpties,  // empty frames (a zero length each) without end
    kEndless,  // bytes without end
  };
  Kind kind = Kind::kClose;
  int status = 0;
  bool endless_body = false;  // a status step whose body never ends
  std::string name;
  std::string text;
  std::uint64_t count = 0;
  double rate = -1;
  double seconds = kForever;
  unsigned delay_ms = 0;
};

using Script = std::vector<Step>;

template <typename T>
struct Parsed {
  T value{};
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Parses one line: steps separated by ';'.
Parsed<Script> parse_script(std::string_view line);

// Parses a scenario file: one script per line; blank lines and lines starting with '#' are
// skipped. Errors name the line.
Parsed<std::vector<Script>> parse_scenario(std::string_view text);

// Script for stream request `number` (1-based): line `number`, the last line repeating.
inline const Script& script_for(const std::vector<Script>& scenario, std::uint64_t number) {
  const std::uint64_t index = number == 0 ? 0 : number - 1;
  return scenario[index < scenario.size() ? index : scenario.size() - 1];
}

// True when a step of `scenario` plays the recording, which then must be given.
bool uses_replay(const std::vector<Script>& scenario);

// True for steps that put bytes of a 200 response on the wire (and so send its headers).
bool starts_body(Step::Kind kind);

}  // namespace wenvo::sim
