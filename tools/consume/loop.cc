// SPDX-License-Identifier: MIT
#include "loop.h"

#include <cmath>

namespace wenvo::consume {

std::uint64_t to_usec(double seconds) {
  return static_cast<std::uint64_t>(std::llround(seconds * static_cast<double>(kUsecPerSec)));
}

std::chrono::milliseconds to_msec(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace wenvo::consume
