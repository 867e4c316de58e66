// SPDX-License-Identifier: MIT
// Descriptor, event-source and memory accounting over many connection cycles on one loop:
// whatever a cycle takes it must give back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "device_sim.h"
#include "payload.h"
#include "reliability_support.h"
#include "wenvo/consumer.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasureMemory = false;  // the sanitizer's quarantine holds freed memory
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif
#else
constexpr bool kMeasureMemory = true;
#endif

// Growth allowed after the warm-up. The heap's bytes in use are exact, so a leak of even a
// few hundred bytes per cycle exceeds its bound; resident memory also moves with
// fragmentation and gets a looser one.
constexpr long kHeapToleranceKib = 64;
constexpr long kRssToleranceKib = 3 * 1024;
constexpr std::uint64_t kSeed = 11;

struct Snapshot {
  int fds;
  int registrations;
  long heap_kib;
  long rss_kib;
};

Snapshot snapshot(sd_event* loop) {
  return {open_fd_count(), epoll_registrations(loop), heap_in_use_kib(), resident_kib()};
}

void report(const char* what, const Snapshot& before, const Snapshot& after) {
  std::printf(
      "%s: fds %d -> %d, epoll registrations %d -> %d, heap in use %ld -> %ld KiB, "
      "rss %ld -> %ld KiB\n",
      what, before.fds, after.fds, before.registrations, after.registrations, before.heap_kib,
      after.heap_kib, before.rss_kib, after.rss_kib);
  std::fflush(stdout);
}

void expect_back_to_baseline(const Snapshot& before, const Snapshot& after) {
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.registrations, before.registrations);
  if (kMeasureMemory) {
    EXPECT_LE(after.heap_kib - before.heap_kib, kHeapToleranceKib);
    EXPECT_LE(after.rss_kib - before.rss_kib, kRssToleranceKib);
  }
}

class AccountingTest : public ::testing::Test {
 protected:
  AccountingTest() : sim_({"--rate", "1000", "--payload-size", "64", "--seed", "11"}) {}

  void configure(Consumer& consumer) {
    consumer.set_host("127.0.0.1", sim_.port(), "", "", "");
    recorder_.attach(consumer);
  }

  // Lets the deferred cleanup of retired transfers run.
  void settle() { run_for(loop_.get(), 50ms); }

  LoopPtr loop_ = new_loop();
  DeviceSim sim_;
  Recorder recorder_;
};

TEST_F(AccountingTest, ConnectStreamDisconnectCyclesGiveEverythingBack) {
  auto consumer_ptr = std::make_unique<Consumer>(loop_.get());
  Consumer& consumer = *consumer_ptr;
  configure(consumer);
  auto cycle = [&] {
    consumer.connect();
    ASSERT_TRUE(run_until(
        loop_.get(), [&] { return !recorder_.payloads.empty(); }, 10s));
    consumer.disconnect();
    // Every connection starts its stream afresh.
    ASSERT_EQ(sim::verify_payload(kSeed, 0, recorder_.payloads[0]), "");
    // What the test keeps must not count as growth.
    recorder_.payloads.clear();
    recorder_.payload_times.clear();
  };

  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  settle();
  const Snapshot before = snapshot(loop_.get());
  for (int i = 0; i < 1000; ++i) ASSERT_NO_FATAL_FAILURE(cycle()) << "cycle " << i;
  settle();
  const Snapshot after = snapshot(loop_.get());
  report("1000 connect/stream/disconnect cycles", before, after);

  expect_back_to_baseline(before, after);
  EXPECT_TRUE(recorder_.errors.empty());
  EXPECT_EQ(consumer.stats().transfers_started, 1020u);
  consumer_ptr.reset();
  EXPECT_TRUE(freed_by_last_unref(std::move(loop_))) << "a source outlived its Consumer";
}

// Each cycle builds a Consumer, streams and destroys it, in turn before the loop ran, from
// outside the callbacks and from inside its own data callback.
TEST_F(AccountingTest, ConstructConnectDestroyCyclesGiveEverythingBack) {
  auto cycle = [&](int i) {
    auto consumer = std::make_unique<Consumer>(loop_.get());
    configure(*consumer);
    consumer->connect();
    switch (i % 3) {
      case 0:
        consumer.reset();
        break;
      case 1:
        ASSERT_TRUE(run_until(
            loop_.get(), [&] { return !recorder_.payloads.empty(); }, 10s));
        consumer.reset();
        break;
      default:
        recorder_.on_payload = [&](const std::string&) { consumer.reset(); };
        ASSERT_TRUE(run_until(
            loop_.get(), [&] { return consumer == nullptr; }, 10s));
        recorder_.on_payload = nullptr;
        break;
    }
    recorder_.payloads.clear();
    recorder_.payload_times.clear();
  };

  for (int i = 0; i < 6; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  settle();
  const Snapshot before = snapshot(loop_.get());
  for (int i = 0; i < 200; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i)) << "cycle " << i;
  settle();
  const Snapshot after = snapshot(loop_.get());
  report("200 construct/connect/destroy cycles", before, after);

  expect_back_to_baseline(before, after);
  EXPECT_TRUE(recorder_.errors.empty());
  EXPECT_TRUE(freed_by_last_unref(std::move(loop_))) << "a source outlived its Consumer";
}

}  // namespace
}  // namespace wenvo::test
