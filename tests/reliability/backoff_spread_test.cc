// SPDX-License-Identifier: MIT
// A fleet that loses its device together: with jitter, its reconnection attempts spread over
// the delay instead of arriving together.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "refusing_port.h"
#include "reliability_support.h"
#include "wenvo/consumer.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;

constexpr int kFleet = 200;

struct Spread {
  std::chrono::milliseconds span{0};  // first to last reconnection
  std::size_t buckets = 0;            // 10 ms slots holding at least one
  std::size_t reconnected = 0;
};

// All consumers fail on the same pass; returns when each has started its first reconnection.
Spread reconnect_after_outage(double jitter) {
  const LoopPtr loop = new_loop();
  const RefusingPort refused;
  std::vector<std::unique_ptr<Consumer>> fleet;
  std::vector<SteadyClock::time_point> reconnects;
  for (int i = 0; i < kFleet; ++i) {
    auto consumer = std::make_unique<Consumer>(loop.get());
    consumer->set_host("127.0.0.1", refused.port(), "admin", "pw", "");
    consumer->set_data_callback([](const unsigned char*, size_t) {});
    consumer->set_error_callback([](int, const char*) {});
    consumer->set_log_callback([](int, const char*) {});
    consumer->set_reconnect_policy(3, 1000ms);
    consumer->set_reconnect_backoff(0ms, 1.0, jitter);
    consumer->set_state_change_callback([&reconnects](const StateChange& change) {
      if (change.state == ConnectionState::kConnecting && change.attempt == 1) {
        reconnects.push_back(SteadyClock::now());
      }
    });
    fleet.push_back(std::move(consumer));
  }
  for (const auto& consumer : fleet) consumer->connect();
  run_until(
      loop.get(), [&] { return reconnects.size() >= static_cast<std::size_t>(kFleet); }, 20s, 5ms);

  Spread spread;
  spread.reconnected = reconnects.size();
  if (reconnects.empty()) return spread;
  const auto [first, last] = std::minmax_element(reconnects.begin(), reconnects.end());
  spread.span = std::chrono::duration_cast<std::chrono::milliseconds>(*last - *first);
  std::set<long> slots;
  for (const SteadyClock::time_point at : reconnects) {
    slots.insert(static_cast<long>((at - *first) / 10ms));
  }
  spread.buckets = slots.size();
  return spread;
}

TEST(BackoffSpread, JitterSpreadsAFleetOverTheDelay) {
  const Spread fixed = reconnect_after_outage(0.0);
  const Spread jittered = reconnect_after_outage(1.0);
  std::printf("no jitter: %zu reconnected within %lld ms, in %zu slots of 10 ms\n",
              fixed.reconnected, static_cast<long long>(fixed.span.count()), fixed.buckets);
  std::printf("full jitter: %zu reconnected within %lld ms, in %zu slots of 10 ms\n",
              jittered.reconnected, static_cast<long long>(jittered.span.count()),
              jittered.buckets);
  ASSERT_EQ(fixed.reconnected, static_cast<std::size_t>(kFleet));
  ASSERT_EQ(jittered.reconnected, static_cast<std::size_t>(kFleet));
  // Drawn uniformly over 1 s, the attempts fill most of the 100 slots; a loaded machine that
  // stalls the loop now and then bunches some of them, never most.
  EXPECT_GE(jittered.span, 300ms);
  EXPECT_GE(jittered.buckets, 20u);
}

}  // namespace
}  // namespace wenvo::test
