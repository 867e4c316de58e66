// SPDX-License-Identifier: MIT
// Splitting a device list over N instances with no coordinator: every instance computes the
// same share for a serial, so N instances with the same list cover it with no overlap and
// no gap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wenvo::sink {

// FNV-1a, 64 bits (offset basis 0xcbf29ce484222325, prime 0x100000001b3), over the bytes of
// `text`: fixed by its definition, the same on every host, compiler and run.
constexpr std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Share K of N ("K/N", 0 <= K < N).
struct Shard {
  std::uint64_t index = 0;
  std::uint64_t count = 1;

  // The share a serial falls in: fnv1a64(serial) mod N.
  std::uint64_t of(std::string_view serial) const { return fnv1a64(serial) % count; }
  bool takes(std::string_view serial) const { return of(serial) == index; }
};

// Parses "K/N" with 1 <= N <= 65536 and K < N; nothing on any other text.
std::optional<Shard> parse_shard(std::string_view text);

}  // namespace wenvo::sink
