// SPDX-License-Identifier: MIT
// Numbers as the tools read them from their command lines and config files.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace wenvo::options {

// Whole decimal number in [min, max]; rejects signs, blanks and trailing text.
inline std::optional<std::uint64_t> parse_count(const std::string& text, std::uint64_t min,
                                                std::uint64_t max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < min || value > max) return {};
  return value;
}

// A finite decimal number in [min, max]; rejects trailing text.
inline std::optional<double> parse_seconds(const std::string& text, double min,
                                           double max = std::numeric_limits<double>::infinity()) {
  if (text.empty()) return {};
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (errno == ERANGE || *end != '\0' || !std::isfinite(value) || value < min || value > max) {
    return {};
  }
  return value;
}

}  // namespace wenvo::options
