// SPDX-License-Identifier: MIT
// What the state changes and reports of one device say over time, for the operator: a stream
// that ends again and again (flapping) is warned about with its cause, and a frame flood names
// the limit that cut it and the option that sets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "wenvo/consumer.h"

namespace wenvo::consume {

class StreamWatch {
 public:
  // Warns when `flap_limit` streams end within `flap_window` seconds (0: never);
  // `flood_limit` is the consumer's.
  StreamWatch(std::uint64_t flap_limit, double flap_window, std::size_t flood_limit);

  // A change of state, at monotonic `now_usec`: the warnings it makes, one line each.
  std::vector<std::string> changed(const StateChange& change, std::uint64_t now_usec);
  // An error report, with the counters then: the flood note, when it was a flood not noted yet.
  std::vector<std::string> reported(const ConsumerStats& stats);

 private:
  void note_flood(const ConsumerStats& stats, std::vector<std::string>& lines);

  const std::uint64_t flap_limit_;
  const std::uint64_t flap_window_usec_;
  const std::size_t flood_limit_;
  ConnectionState state_ = ConnectionState::kIdle;
  std::deque<std::uint64_t> ends_;  // when streams ended, within the window
  std::uint64_t warned_usec_ = 0;   // of the last flapping warning; 0: none yet
  std::uint64_t floods_noted_ = 0;
};

}  // namespace wenvo::consume
