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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// One delivery of the body: `size` bytes from `offset`, with the flood guard's clock at
// `time_ms` of stream time.
struct Delivery {
  std::size_t offset;
  std::size_t size;
  std::uint64_t time_ms;
};

struct Input {
  std::size_t max_frame_size = 0;
  std::uint8_t density = 0;
  std::uint16_t seed = 0;
  bool resume = false;
  bool pause = false;
  const std::uint8_t* body = nullptr;
  std::vector<Delivery> deliveries;
};

// Fills `in`, reusing its storage, with at most `max_deliveries` deliveries; false when the
// input is too short to use.
inline bool parse_input(const std::uint8_t* data, std::size_t size, std::size_t max_deliveries,
                        Input& in) {
  if (size < kPrefixSize) return false;
  const std::size_t plan_length = data[5];
  const std::size_t header = kPrefixSize + 2 * plan_length;
  if (size < header) return false;

  in.deliveries.clear();
  in.max_frame_size = kMaxFrameSizes[data[0] % kMaxFrameSizeCount];
  in.density = data[1];
  in.seed = static_cast<std::uint16_t>(data[2] | data[3] << 8);
  in.resume = (data[4] & kResumeAfterStop) != 0;
  in.pause = (data[4] & kPauseOnReplace) != 0;
  in.body = data + header;
  const std::size_t body_size = size - header;
  const std::uint8_t* plan = data + kPrefixSize;

  std::size_t offset = 0;
  std::uint64_t time_ms = 0;
  for (std::size_t i = 0; offset < body_size || i == 0; ++i) {
    std::size_t n = body_size - offset;
    if (plan_length != 0) {
      const std::uint8_t* entry = plan + 2 * (i % plan_length);
      time_ms += entry[1] * kTimeStepMs;
      if (in.deliveries.size() + 1 < max_deliveries) n = std::min(n, chunk_size(entry[0]));
    }
    in.deliveries.push_back({offset, n, time_ms});
    offset += n;
  }
  return true;
}

// A payload by its size and a hash of its bytes: keeping the bytes of every payload twice
// would cost more allocations than the library makes.
struct Payload {
  std::size_t size;
  std::uint64_t hash;
  bool operator==(const Payload& other) const { return size == other.size && hash == other.hash; }
};

inline Payload payload_of(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
  return {size, hash};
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
