// SPDX-License-Identifier: MIT
// Layout of one input of the frame-loop fuzzer, shared by the fuzzer and the seed generator.
//
//   [0]           max frame size: index into kMaxFrameSizes
//   [1]           action density: the data callback acts on a frame when a hash of its
//                 number, mod 256, is below this (0: it never acts)
//   [2, 4)        action seed, little-endian
//   [4]           flags (kResumeAfterStop, kPauseOnReplace)
//   [5]           plan length P
//   [6, 6 + 2P)   plan: per delivery a size code and a time step, used in turn
//   [6 + 2P, ...) the body bytes
//
// Size code c: c < 0x80 delivers c bytes, otherwise (c & 0x7f) * 64 + 1 bytes. The time
// step advances the flood guard's clock by step * 50 ms before the delivery. The last
// delivery takes whatever is left; with P = 0 the whole body arrives in one delivery.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wenvo::fuzz {

inline constexpr std::size_t kPrefixSize = 6;
inline constexpr std::uint8_t kResumeAfterStop = 0x01;
// A data callback that replaces itself also pauses the stream; the harness resumes it and
// hands the delivery back as libcurl does.
inline constexpr std::uint8_t kPauseOnReplace = 0x02;
inline constexpr std::uint64_t kTimeStepMs = 50;

inline constexpr std::size_t kMaxFrameSizes[] = {
    0x7FFFFFFF, 0, 1, 2, 5, 16, 64, 255, 300, 4096, 65535, 0x7FFFFFFF,
};
inline constexpr std::size_t kMaxFrameSizeCount = sizeof kMaxFrameSizes / sizeof kMaxFrameSizes[0];

constexpr std::size_t chunk_size(std::uint8_t code) {
  return code < 0x80 ? code : static_cast<std::size_t>(code & 0x7f) * 64 + 1;
}

constexpr std::uint64_t mix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// What the data callback does on delivered frame number `frame` (1-based).
enum class Action { kNone, kDisconnect, kThrow, kDestroy, kSetMaxFrameSize, kReplaceCallback };

struct Decision {
  Action action = Action::kNone;
  std::size_t max_frame_size = 0;  // for kSetMaxFrameSize
};

constexpr Decision decide(std::uint8_t density, std::uint16_t seed, std::uint64_t frame) {
  const std::uint64_t h = mix64(mix64(seed) + frame);
  if ((h & 0xff) >= density) return {};
  const std::uint64_t pick = (h >> 8) % 16;
  const std::size_t max = kMaxFrameSizes[(h >> 16) % kMaxFrameSizeCount];
  if (pick < 3) return {Action::kDisconnect, 0};
  if (pick < 5) return {Action::kThrow, 0};
  if (pick < 6) return {Action::kDestroy, 0};
  if (pick < 11) return {Action::kSetMaxFrameSize, max};
  return {Action::kReplaceCallback, 0};
}

}  // namespace wenvo::fuzz
