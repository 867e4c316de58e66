// SPDX-License-Identifier: MIT
#include "reconnect_budget.h"

#include <algorithm>
#include <limits>

namespace wenvo {

// Turns the number of attempts so far into the next wait: next_wait() takes a jitter draw and
// hands it with the coming attempt's number to reconnect_wait(), leaving the counting to count().
std::chrono::microseconds reconnect_wait(const ReconnectPolicy& policy, int attempt, double u) {
  // Held in doubles and clamped, so that no growth overflows.
  constexpr double kLongest = 1e15;  // microseconds, some 31 years
  double wait = static_cast<double>(policy.reconnect_delay.count());
  // Attempt 1 waits the plain delay; from 1 s with growth 2, attempt 3 multiplies twice, giving 4
  // s.
  for (int n = 1; n < attempt && wait < kLongest; ++n) wait *= policy.reconnect_growth;
  if (policy.max_reconnect_delay.count() > 0) {
    wait = std::min(wait, static_cast<double>(policy.max_reconnect_delay.count()));
  }
  wait = std::min(wait, kLongest);
  // Applied after both caps, so waits at the cap still spread out.
  wait *= 1.0 - policy.reconnect_jitter * u;
  return std::chrono::microseconds(static_cast<std::int64_t>(wait));
}

int ReconnectBudget::next_attempt() const {
  return attempts_ < std::numeric_limits<int>::max() ? attempts_ + 1 : attempts_;
}

void ReconnectBudget::count() {
  if (attempts_ < std::numeric_limits<int>::max()) ++attempts_;
}

std::chrono::microseconds ReconnectBudget::next_wait(const ReconnectPolicy& policy) {
  // Without jitter the generator's state does not advance.
  const double u = policy.reconnect_jitter > 0 ? next_random() : 0.0;
  return reconnect_wait(policy, next_attempt(), u);
}

double ReconnectBudget::next_random() {
  std::uint64_t z = (random_state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // The top 53 bits fit a double exactly, so the result stays below 1.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

}  // namespace wenvo
