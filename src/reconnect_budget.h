// SPDX-License-Identifier: MIT
// The reconnect budget: how many automatic attempts a consumer has made since stream data
// last arrived or the application connected, whether another may follow, and how long it
// waits. Pure: no libcurl, no sd-event, no clock.

#ifndef WENVO_SRC_RECONNECT_BUDGET_H_
#define WENVO_SRC_RECONNECT_BUDGET_H_

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "wenvo/consumer.h"

namespace wenvo {

// HTTP statuses are below this; set_final_statuses() takes 100 and above.
inline constexpr std::size_t kHttpStatusLimit = 600;
// The number of FailureKind values, kNone included.
inline constexpr std::size_t kFailureKindCount =
    static_cast<std::size_t>(FailureKind::kCallback) + 1;

// What the application set for automatic reconnection, as one transfer uses it.
struct ReconnectPolicy {
  int max_attempts = static_cast<int>(kDefaultMaxReconnectAttempts);  // 0: without end
  std::chrono::microseconds reconnect_delay = kDefaultReconnectDelay;
  std::chrono::microseconds max_reconnect_delay = kDefaultMaxReconnectDelay;  // 0: no cap
  double reconnect_growth = kDefaultReconnectGrowth;
  double reconnect_jitter = kDefaultReconnectJitter;
  // HTTP statuses reported at once, indexed by status.
  std::bitset<kHttpStatusLimit> final_statuses = default_final_statuses();

  static std::bitset<kHttpStatusLimit> default_final_statuses() {
    std::bitset<kHttpStatusLimit> statuses;
    statuses.set(kDefaultFinalStatus);
    return statuses;
  }

  // Failure kinds reported at once, indexed by kind; none by default.
  std::bitset<kFailureKindCount> final_kinds;

  bool is_final_kind(FailureKind kind) const {
    return final_kinds.test(static_cast<std::size_t>(kind));
  }

  // True for an HTTP status the application wants reported without a retry.
  bool is_final_status(std::int64_t code) const {
    return code >= 100 && code < static_cast<std::int64_t>(kHttpStatusLimit) &&
           final_statuses.test(static_cast<std::size_t>(code));
  }
};

// The wait before reconnection attempt `attempt` (1, 2, ...) under `policy`, for a uniform
// draw `u` from [0, 1): the delay grown by the growth factor per earlier attempt, capped by
// the maximum delay, less its jitter fraction times `u`.
std::chrono::microseconds reconnect_wait(const ReconnectPolicy& policy, int attempt, double u);

// The one count of failed attempts: automatic reconnections use it up, stream data and a
// connect() by the application start it again. One writer: the engine that owns it.
class ReconnectBudget {
 public:
  // `seed` sets the jitter's draws apart from those of other budgets.
  explicit ReconnectBudget(std::uint64_t seed) : random_state_(seed) {}

  // Attempts since the last restart.
  int attempts() const { return attempts_; }
  // The number the next attempt will carry; saturates without an end to the attempts.
  int next_attempt() const;
  bool remain(const ReconnectPolicy& policy) const {
    return policy.max_attempts == 0 || attempts_ < policy.max_attempts;
  }
  // Counts one attempt; never wraps.
  void count();
  void restart() { attempts_ = 0; }
  // Sets the count as if that many attempts had failed; for tests.
  void set_attempts(int attempts) { attempts_ = attempts; }

  // The wait before the next attempt: the policy's delay, grown and jittered.
  std::chrono::microseconds next_wait(const ReconnectPolicy& policy);

 private:
  // A uniform draw from [0, 1) (splitmix64).
  double next_random();

  int attempts_ = 0;
  std::uint64_t random_state_;
};

}  // namespace wenvo

#endif  // WENVO_SRC_RECONNECT_BUDGET_H_
