// SPDX-License-Identifier: MIT
// What the state changes and reports of one device say over time, for the operator: a stream
// that ends again and again (flapping) is warned about with its cause, and a frame flood names
// the limit that cut it and the setting that changes it. The same in wenvo-consume and in each
// device of wenvo-fleet; only the names of the settings differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "wenvo/consumer.h"

namespace wenvo::feed {

// How the program's settings are named in the lines: options or inventory keys.
struct WatchNames {
  std::string flap_limit;
  std::string flap_window;
  std::string flood_limit;
  std::string assign;  // between a name and its value: " " for an option, " = " for a key
};

// wenvo-consume's options.
WatchNames option_names();

class StreamWatch {
 public:
  // Warns when `flap_limit` streams end within `flap_window` seconds (0: never);
  // `flood_limit` is the consumer's. The lines name the settings as `names` says.
  StreamWatch(std::uint64_t flap_limit, double flap_window, std::size_t flood_limit,
              WatchNames names = option_names());

  // A change of state, at monotonic `now_usec`: the warnings it makes, one line each.
  std::vector<std::string> changed(const StateChange& change, std::uint64_t now_usec);
  // An error report, with the counters then: the flood note, when it was a flood not noted yet.
  std::vector<std::string> reported(const ConsumerStats& stats);

 private:
  void note_flood(const ConsumerStats& stats, std::vector<std::string>& lines);

  const std::uint64_t flap_limit_;
  const std::uint64_t flap_window_usec_;
  const std::size_t flood_limit_;
  const WatchNames names_;
  ConnectionState state_ = ConnectionState::kIdle;
  std::deque<std::uint64_t> ends_;  // when streams ended, within the window
  std::uint64_t warned_usec_ = 0;   // of the last flapping warning; 0: none yet
  std::uint64_t floods_noted_ = 0;
};

}  // namespace wenvo::feed
