// SPDX-License-Identifier: MIT
#include "shard.h"

#include <charconv>

namespace wenvo::sink {

// Splits at the first slash and accepts only decimal digits on both sides, so "1/2/3", "+1/2" and
// "/4" give nothing, while "0/1" is the whole list. Refusing a count of zero also keeps Shard::of
// from dividing by zero.
std::optional<Shard> parse_shard(std::string_view text) {
  constexpr std::uint64_t kMaxShards = 65536;
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return {};
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return {};
    }
    std::uint64_t value = 0;
    // Digits that overflow 64 bits fail here.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return {};
    return value;
  };
  const auto index = number(text.substr(0, slash));
  const auto count = number(text.substr(slash + 1));
  if (!index || !count || *count == 0 || *count > kMaxShards || *index >= *count) return {};
  return Shard{*index, *count};
}

}  // namespace wenvo::sink
