// SPDX-License-Identifier: MIT
// The group's fair shares, its bucket keys and its last-resort fence.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "group.h"
#include "lease_fence.h"
#include "nats_test_support.h"

namespace {

using wenvo::fleet::fair_share;

// Every host computes its own share from the same list: together they must cover each device
// exactly once, and no two differ by more than one.
TEST(GroupShare, TheHostsSharesAddUpToTheDevicesAndDifferByOneAtMost) {
  const std::vector<std::vector<std::string>> groups = {
      {"a"}, {"a", "b"}, {"c", "a", "b"}, {"h1", "h2", "h3", "h4"}, {"x", "y", "z", "w", "v"}};
  for (const std::size_t devices : {0u, 1u, 2u, 7u, 210u, 211u}) {
    for (const auto& hosts : groups) {
      std::size_t sum = 0, low = devices, high = 0;
      for (const std::string& host : hosts) {
        const std::size_t share = fair_share(devices, hosts, host);
        sum += share;
        low = std::min(low, share);
        high = std::max(high, share);
      }
      EXPECT_EQ(sum, devices) << devices << " devices over " << hosts.size();
      EXPECT_LE(high - low, 1u) << devices << " devices over " << hosts.size();
    }
  }
}

// A host whose heartbeat has not shown yet (or lapsed) counts itself, once.
TEST(GroupShare, AHostMissingFromTheListCountsItselfAndDuplicatesCountOnce) {
  EXPECT_EQ(fair_share(210, {}, "a"), 210u);
  EXPECT_EQ(fair_share(210, {"b", "c"}, "a"), 70u);
  EXPECT_EQ(fair_share(210, {"a", "a", "b"}, "a"), 105u);
}

TEST(GroupKeys, DeviceNamesBecomeKeysTheBucketTakesAndStayDistinct) {
  const std::vector<std::string> names = {"cam-1",           "cam_1", "cam.1", "cam 1",
                                          "cam@10.0.0.1:80", "=2E",   "",      "\xc3\xa9"};
  std::vector<std::string> keys;
  for (const std::string& name : names) {
    const std::string key = wenvo::fleet::lease_key(name);
    ASSERT_EQ(key.rfind("d.", 0), 0u);
    for (const char c : key.substr(2)) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '=')
          << key;
    }
    keys.push_back(key);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]);
  }
  EXPECT_EQ(wenvo::fleet::host_key("web-1.example"), "hosts.web-1=2Eexample");
}

// The fence acts on the first device left running past its deadline, only once, and never
// on one that was extended in time or stopped.
TEST(LeaseFence, ActsOnceOnADeviceStillRunningAtItsDeadline) {
  using namespace std::chrono_literals;
  std::mutex mutex;
  std::vector<std::string> overdue;
  double called_at = 0;
  wenvo::fleet::LeaseFence fence([&](const std::string& device, double late) {
    const std::lock_guard<std::mutex> lock(mutex);
    overdue.push_back(device);
    called_at = wenvo::tools::monotonic_seconds();
    EXPECT_GE(late, 0);
  });
  const double now = wenvo::tools::monotonic_seconds();
  fence.arm("k-stopped", "stopped", now + 0.3);
  fence.arm("k-extended", "extended", now + 0.3);
  fence.arm("k-late", "late", now + 1.2);
  fence.arm("k-later", "later", now + 1.5);
  fence.extend("k-extended", now + 60);
  fence.extend("k-unarmed", now + 0.1);  // never armed: nothing to extend
  fence.keep_only({"k-extended", "k-late", "k-later"});
  ASSERT_TRUE(wenvo::test::wait_until(
      [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        return !overdue.empty();
      },
      30s));
  std::this_thread::sleep_for(600ms);
  const std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(overdue, std::vector<std::string>{"late"});
  EXPECT_GE(called_at, now + 1.2);
}

}  // namespace
