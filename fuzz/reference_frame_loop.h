// SPDX-License-Identifier: MIT
// The frame loop's expected outcome for one input of the frame-loop fuzzers, decoded
// independently of the library: the whole stream's bytes from the start after each delivery,
// every arrival time kept, rather than a buffer and a pruned window as the library keeps. It
// decides on every frame (the bound can change between two frames of one delivery), so it
// cuts the frames itself rather than through the reference codec's decoder, and parses them
// with the generated message code as that decoder does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "reference_codec.h"
#include "wenvo.pb.h"

namespace wenvo::fuzz {

inline constexpr std::uint64_t kFloodWindowMs = 1000;
inline constexpr std::uint64_t kGraceMs = 10000;
inline constexpr std::size_t kFloodLimit = 20;

// Why the reference refused a frame and ended its stream.
enum class ReferenceRefusal { kInvalid, kFlood };

// Tells `observer` what a library fed `in` must report, in order: payload(Payload),
// refused(ReferenceRefusal), thrown() for a data callback that throws (its stream ends), and
// ended() when the harness's owner goes away (nothing follows).
template <typename Observer>
void decode_reference(const Input& in, Observer& observer) {
  std::string bytes;
  bytes.reserve(in.deliveries.back().offset + in.deliveries.back().size);
  std::size_t pos = 0;
  std::optional<std::uint64_t> first_ms;
  std::vector<std::uint64_t> counted;
  std::size_t max = in.max_frame_size;
  bool active = true;
  std::uint64_t frame_number = 0;
  const auto refuse = [&](ReferenceRefusal why) {
    observer.refused(why);
    active = false;
  };

  for (const Delivery& d : in.deliveries) {
    if (!active) {
      if (!in.resume) break;
      bytes.clear();
      pos = 0;
      first_ms.reset();
      counted.clear();
      active = true;
    }
    if (!first_ms) first_ms = d.time_ms;
    bytes.append(reinterpret_cast<const char*>(in.body + d.offset), d.size);

    while (active && bytes.size() - pos >= 4) {
      const std::uint32_t length = wenvo::test::read_le32(bytes.data() + pos);
      if (length > max) {
        refuse(ReferenceRefusal::kInvalid);
        break;
      }
      if (bytes.size() - pos - 4 < length) break;
      // Arrival times never decrease, so the window is a suffix of `counted`.
      const auto in_window =
          counted.end() -
          std::lower_bound(counted.begin(), counted.end(),
                           d.time_ms < kFloodWindowMs ? 0 : d.time_ms - kFloodWindowMs);
      if (static_cast<std::size_t>(in_window) >= kFloodLimit) {
        refuse(ReferenceRefusal::kFlood);
        break;
      }
      if (d.time_ms - *first_ms > kGraceMs) counted.push_back(d.time_ms);
      wenvo::Frame frame;
      if (!frame.ParseFromArray(bytes.data() + pos + 4, static_cast<int>(length))) {
        refuse(ReferenceRefusal::kInvalid);
        break;
      }
      const std::string& payload = frame.protobuf().payload();
      observer.payload(payload_of(payload.data(), payload.size()));
      pos += 4 + length;

      const Decision decision = decide(in.density, in.seed, ++frame_number);
      switch (decision.action) {
        case Action::kDisconnect:
          active = false;
          break;
        case Action::kThrow:
          observer.thrown();
          active = false;
          break;
        case Action::kDestroy:
          observer.ended();
          return;
        case Action::kSetMaxFrameSize:
          max = decision.max_frame_size;
          break;
        case Action::kReplaceCallback:
          // Resumed at the same time: the guard's grace period and window start over.
          if (in.pause) {
            first_ms = d.time_ms;
            counted.clear();
          }
          break;
        case Action::kNone:
          break;
      }
    }
  }
}

}  // namespace wenvo::fuzz
