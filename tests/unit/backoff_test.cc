// SPDX-License-Identifier: MIT
// The wait before each reconnection attempt, the settings that shape it, the final statuses
// and the failure kinds' names.

#include <gtest/gtest.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "consumer_impl.h"
#include "loop.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// Pins down the numbers and rules of reconnection by calling the functions directly, without a
// server. The waits come first: each table row passes limits, attempt number and draw to
// reconnect_wait, so its results are exact. ReconnectBudget follows, which holds the attempt count
// and makes its own draws while the policy is handed in on each call. The later tests cover what
// the Consumer's setters refuse and how a curl result and status become a failure kind. This
// helper fills in only the four reconnect limits; a cap of 0ms means no cap.
TransferLimits backoff(std::chrono::milliseconds delay, std::chrono::milliseconds cap,
                       double growth, double jitter) {
  TransferLimits limits;
  limits.reconnect_delay = delay;
  limits.max_reconnect_delay = cap;
  limits.reconnect_growth = growth;
  limits.reconnect_jitter = jitter;
  return limits;
}

struct WaitCase {
  const char* name;
  TransferLimits limits;
  // The draw that jitter would otherwise take at random. The expected waits follow w * (1 - jitter
  // * u), so 1s with jitter 0.5 and a draw of 0.5 gives 750ms, and a draw of 0 leaves the wait
  // whole.
  double u;
  std::vector<microseconds> waits;  // for attempts 1, 2, ...
};

// Without jitter, attempt n waits delay * growth^(n - 1) up to the cap: 500ms doubled four times
// would be 8s at attempt 5, so a 5s cap holds that one and the next at 5s. The cap also wins over
// the first delay, as in the last row.
TEST(ReconnectWait, FollowsDelayGrowthCapAndJitter) {
  const WaitCase cases[] = {
      // The defaults: the fixed delay, whatever the attempt and the draw.
      {"defaults", TransferLimits{}, 0.99, {1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s, 1s}},
      {"doubling to a cap", backoff(500ms, 5s, 2.0, 0.0), 0.5, {500ms, 1s, 2s, 4s, 5s, 5s}},
      {"no cap keeps growing", backoff(1s, 0ms, 3.0, 0.0), 0.0, {1s, 3s, 9s, 27s}},
      // Equal jitter: half the wait is drawn.
      {"equal jitter, lowest draw", backoff(1s, 4s, 2.0, 0.5), 0.0, {1s, 2s, 4s}},
      {"equal jitter, a middle draw", backoff(1s, 4s, 2.0, 0.5), 0.5, {750ms, 1500ms, 3s}},
      // Full jitter: anywhere from nothing to the whole wait.
      {"full jitter", backoff(1s, 0ms, 1.0, 1.0), 0.75, {250ms, 250ms}},
      {"a cap below the delay", backoff(2s, 1s, 1.0, 0.0), 0.0, {1s, 1s}},
  };
  for (const WaitCase& c : cases) {
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      // Attempts are counted from 1, so the wait at index i belongs to attempt i + 1.
      EXPECT_EQ(reconnect_wait(c.limits, static_cast<int>(i + 1), c.u).count(), c.waits[i].count())
          << c.name << ", attempt " << i + 1;
    }
  }
}

TEST(ReconnectWait, GrowthWithoutCapSaturatesInsteadOfOverflowing) {
  const TransferLimits limits = backoff(1s, 0ms, 10.0, 0.0);
  const microseconds last = reconnect_wait(limits, std::numeric_limits<int>::max(), 0.0);
  EXPECT_GT(last.count(), 0);
  // Ten to the 99th seconds is already far beyond a 64-bit count of microseconds, so attempt 100
  // and the largest attempt must both land on the same ceiling.
  EXPECT_EQ(last, reconnect_wait(limits, 100, 0.0));
}

// An attempt remains while the count is below max_attempts. With a limit of 2, the counts 0 and 1
// still leave one and the count 2 does not.
TEST(ReconnectBudget, CountsRestartsAndEndsAtTheLimit) {
  ReconnectPolicy policy;
  policy.max_attempts = 2;
  ReconnectBudget budget(1);
  EXPECT_EQ(budget.next_attempt(), 1);
  EXPECT_TRUE(budget.remain(policy));
  budget.count();
  EXPECT_TRUE(budget.remain(policy));
  budget.count();
  EXPECT_EQ(budget.attempts(), 2);
  EXPECT_FALSE(budget.remain(policy));
  // The policy is read on each call, so lifting the limit reopens a budget that had just run out.
  policy.max_attempts = 0;  // without end
  EXPECT_TRUE(budget.remain(policy));
  budget.restart();
  EXPECT_EQ(budget.attempts(), 0);

  // Without an end the count saturates instead of wrapping.
  budget.set_attempts(std::numeric_limits<int>::max());
  // One more than the largest int would be signed overflow, which is undefined, so both count()
  // and next_attempt() have to stay at the maximum.
  budget.count();
  EXPECT_EQ(budget.attempts(), std::numeric_limits<int>::max());
  EXPECT_EQ(budget.next_attempt(), std::numeric_limits<int>::max());
  EXPECT_TRUE(budget.remain(policy));
}

TEST(ReconnectBudget, JitteredWaitsStayInTheirWindowAndBudgetsDrawApart) {
  ReconnectPolicy policy;
  policy.reconnect_delay = 1s;
  policy.reconnect_jitter = 0.5;
  ReconnectBudget first(1);
  ReconnectBudget second(2);
  int differing = 0;
  for (int i = 0; i < 100; ++i) {
    const microseconds a = first.next_wait(policy);
    const microseconds b = second.next_wait(policy);
    // The lower bound is strict and the upper one is not, which fits a draw from 0 up to but not
    // including 1: a draw of 0 gives the full 1s, and larger ones move towards 500ms.
    EXPECT_GT(a, microseconds(500ms));
    EXPECT_LE(a, microseconds(1s));
    if (a != b) ++differing;
  }
  // The window spans half a million microseconds, so two independent draws seldom agree. Asking
  // for more than 90 of 100 leaves room for chance matches, while budgets that drew in step would
  // score 0.
  EXPECT_GT(differing, 90);
  // Without jitter the wait is the policy's, draw or not.
  policy.reconnect_jitter = 0.0;
  EXPECT_EQ(first.next_wait(policy), microseconds(1s));
}

TEST(ReconnectPolicy, FinalStatusesAreHttpStatusesOnly) {
  ReconnectPolicy policy;
  EXPECT_TRUE(policy.is_final_status(kDefaultFinalStatus));
  // 401 is a real HTTP status but not final by default. The last value has 403 in its low 32 bits,
  // so a comparison made after narrowing to int would mistake it for 403.
  for (const std::int64_t code : {std::int64_t{0}, std::int64_t{-111}, std::int64_t{401},
                                  std::int64_t{600}, std::int64_t{403} + (std::int64_t{1} << 32)}) {
    EXPECT_FALSE(policy.is_final_status(code)) << code;
  }
}

TEST(ReconnectSettings, RefuseWhatCannotBeAWait) {
  const test::LoopPtr loop = test::new_loop();
  Consumer consumer(loop.get());
  EXPECT_THROW(consumer.set_reconnect_backoff(-1ms, 1.0, 0.0), std::invalid_argument);
  EXPECT_THROW(consumer.set_reconnect_backoff(1s, 0.5, 0.0), std::invalid_argument);
  // NaN compares false with everything, so a plain test for growth below 1.0 would let it through.
  // The jitter check further down faces the same trap.
  EXPECT_THROW(consumer.set_reconnect_backoff(1s, std::nan(""), 0.0), std::invalid_argument);
  EXPECT_THROW(consumer.set_reconnect_backoff(1s, HUGE_VAL, 0.0), std::invalid_argument);
  EXPECT_THROW(consumer.set_reconnect_backoff(1s, 1.0, -0.1), std::invalid_argument);
  EXPECT_THROW(consumer.set_reconnect_backoff(1s, 1.0, 1.5), std::invalid_argument);
  EXPECT_THROW(consumer.set_reconnect_backoff(1s, 1.0, std::nan("")), std::invalid_argument);
  EXPECT_NO_THROW(consumer.set_reconnect_backoff(30s, 2.0, 1.0));

  // One entry out of range is enough to refuse the whole list. The accepted range runs from 100 to
  // 599 with both ends included, and an empty list is valid too.
  EXPECT_THROW(consumer.set_final_statuses({401, 99}), std::invalid_argument);
  EXPECT_THROW(consumer.set_final_statuses({600}), std::invalid_argument);
  EXPECT_NO_THROW(consumer.set_final_statuses({}));
  EXPECT_NO_THROW(consumer.set_final_statuses({100, 599}));

  // 99 matches no enumerator, yet the cast is well defined because a scoped enum has a fixed
  // underlying type, so the setter has to check the value itself.
  EXPECT_THROW(consumer.set_final_failure_kinds({FailureKind::kTls, static_cast<FailureKind>(99)}),
               std::invalid_argument);
  EXPECT_NO_THROW(consumer.set_final_failure_kinds({}));
  EXPECT_NO_THROW(consumer.set_final_failure_kinds({FailureKind::kNone, FailureKind::kCallback}));
}

TEST(FailureKindName, NamesEveryKind) {
  const std::pair<FailureKind, const char*> names[] = {
      {FailureKind::kNone, "none"},
      {FailureKind::kConnect, "connect"},
      {FailureKind::kResolve, "resolve"},
      {FailureKind::kTls, "tls"},
      {FailureKind::kHttpStatus, "http status"},
      {FailureKind::kClosed, "closed"},
      {FailureKind::kProtocol, "protocol"},
      {FailureKind::kNoFrames, "no frames"},
      {FailureKind::kSetup, "setup"},
      {FailureKind::kNoMemory, "no memory"},
      {FailureKind::kCallback, "callback"},
  };
  // The table is written by hand, so a new kind is covered only once it gets its own row. The
  // comparison is of the text, not of the pointers.
  for (const auto& [kind, name] : names) EXPECT_STREQ(failure_kind_name(kind), name);
}

// The status matters as much as the curl result. A 200 that ends, even in the middle of a body,
// counts as closed, while 401 and 503 are failures although curl reports success. Status 0 means
// no response came, and there a timeout counts as a failed connect.
TEST(ClassifyCompletion, SortsResultsAndStatuses) {
  const struct {
    CURLcode result;
    long status;
    FailureKind kind;
  } cases[] = {
      {CURLE_OK, 200, FailureKind::kClosed},
      {CURLE_PARTIAL_FILE, 200, FailureKind::kClosed},
      {CURLE_OK, 401, FailureKind::kHttpStatus},
      {CURLE_OK, 503, FailureKind::kHttpStatus},
      {CURLE_COULDNT_RESOLVE_HOST, 0, FailureKind::kResolve},
      {CURLE_COULDNT_CONNECT, 0, FailureKind::kConnect},
      {CURLE_OPERATION_TIMEDOUT, 0, FailureKind::kConnect},
      {CURLE_PEER_FAILED_VERIFICATION, 0, FailureKind::kTls},
      {CURLE_SSL_CONNECT_ERROR, 0, FailureKind::kTls},
      {CURLE_SSL_CACERT_BADFILE, 0, FailureKind::kTls},
      {CURLE_GOT_NOTHING, 0, FailureKind::kClosed},
      {CURLE_RECV_ERROR, 0, FailureKind::kClosed},
      {CURLE_OUT_OF_MEMORY, 0, FailureKind::kNoMemory},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_completion(c.result, c.status), c.kind)
        << curl_easy_strerror(c.result) << ", status " << c.status;
  }
}

}  // namespace
}  // namespace wenvo::test
