// SPDX-License-Identifier: MIT
// Deterministic frame payloads shared by the device simulator, the tests and the benchmarks.
//
// Layout of a payload of `size` bytes for (seed, seq):
//   size >= 16:  [0, 8)   sequence number, uint64 little-endian
//                [8, 16)  send time, CLOCK_REALTIME nanoseconds, uint64 little-endian
//                [16, size) fill
//   size <  16:  [0, size) fill
// Fill byte at offset o is byte (o % 8) (little-endian) of fill_word(seed, seq, o / 8), so any
// receiver can recompute every byte except the send time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace wenvo::sim {

inline constexpr std::size_t kPayloadHeaderSize = 16;
inline constexpr std::size_t kPayloadSeqOffset = 0;
inline constexpr std::size_t kPayloadTimeOffset = 8;

// SplitMix64 finaliser: cheap, well mixed, and the same on every platform.
constexpr std::uint64_t mix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

constexpr std::uint64_t fill_word(std::uint64_t seed, std::uint64_t seq, std::uint64_t index) {
  return mix64(mix64(mix64(seed) ^ seq) + index);
}

// Size of frame `seq` when sizes range over [min_size, max_size]; constant when min == max.
constexpr std::size_t payload_size(std::uint64_t seed, std::uint64_t seq, std::size_t min_size,
                                   std::size_t max_size) {
  if (max_size <= min_size) return min_size;
  const std::uint64_t span = static_cast<std::uint64_t>(max_size - min_size) + 1;
  return min_size + static_cast<std::size_t>(mix64(mix64(seed ^ 0x5eedULL) + seq) % span);
}

inline void store_u64_le(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint64_t load_u64_le(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

inline std::size_t fill_start(std::size_t size) {
  return size >= kPayloadHeaderSize ? kPayloadHeaderSize : 0;
}

// Writes the payload for (seed, seq) into out[0, size).
inline void fill_payload(std::uint64_t seed, std::uint64_t seq, std::uint8_t* out, std::size_t size,
                         std::uint64_t sent_ns) {
  const std::size_t start = fill_start(size);
  if (start != 0) {
    store_u64_le(out + kPayloadSeqOffset, seq);
    store_u64_le(out + kPayloadTimeOffset, sent_ns);
  }
  std::size_t offset = start;
  while (offset < size) {
    const std::uint64_t word = fill_word(seed, seq, offset / 8);
    for (std::size_t b = offset % 8; b < 8 && offset < size; ++b, ++offset) {
      out[offset] = static_cast<std::uint8_t>(word >> (8 * b));
    }
  }
}

inline std::string make_payload(std::uint64_t seed, std::uint64_t seq, std::size_t size,
                                std::uint64_t sent_ns = 0) {
  std::string payload(size, '\0');
  fill_payload(seed, seq, reinterpret_cast<std::uint8_t*>(payload.data()), size, sent_ns);
  return payload;
}

// Checks every byte of `payload` except the send time against (seed, seq). Returns an empty
// string when it matches, otherwise a description of the first difference.
inline std::string verify_payload(std::uint64_t seed, std::uint64_t seq, std::string_view payload) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(payload.data());
  const std::size_t size = payload.size();
  if (fill_start(size) != 0) {
    const std::uint64_t got = load_u64_le(data + kPayloadSeqOffset);
    if (got != seq) {
      return "sequence number " + std::to_string(got) + ", expected " + std::to_string(seq);
    }
  }
  for (std::size_t offset = fill_start(size); offset < size; ++offset) {
    const auto expected =
        static_cast<std::uint8_t>(fill_word(seed, seq, offset / 8) >> (8 * (offset % 8)));
    if (data[offset] != expected) {
      return "byte " + std::to_string(offset) + " of frame " + std::to_string(seq) + " is " +
             std::to_string(data[offset]) + ", expected " + std::to_string(expected);
    }
  }
  return {};
}

// Send time carried by the payload, or 0 when it is too short to carry one.
inline std::uint64_t payload_sent_ns(std::string_view payload) {
  if (payload.size() < kPayloadHeaderSize) return 0;
  return load_u64_le(reinterpret_cast<const std::uint8_t*>(payload.data()) + kPayloadTimeOffset);
}

}  // namespace wenvo::sim
