// SPDX-License-Identifier: MIT
// The group's fair shares and its bucket keys.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "group.h"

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

}  // namespace
