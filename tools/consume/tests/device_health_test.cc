// SPDX-License-Identifier: MIT
// Whether a run ends as failed, and what its statistics show as the last error, after each
// order of frames, reports and transfers that brought nothing.
#include "device_health.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using wenvo::consume::DeviceHealth;

using Step = std::function<void(DeviceHealth&)>;

// A step is one event fed to the health object. The cases below are ordered lists of steps,
// because the same two events in the other order can end differently.
const Step kFrame = [](DeviceHealth& health) { health.frame_arrived(); };
const Step kReport = [](DeviceHealth& health) { health.error_reported("401 HTTP status 401"); };
// Only the bare cause goes in; the " (retrying)" that the table expects after it is added by
// DeviceHealth.
const Step kRetry = [](DeviceHealth& health) { health.retrying("Connection refused"); };

// Failing and the shown error are checked apart because they don't clear together: a frame ends
// failing after a report or a retry alike, but it wipes only the retry's text.
TEST(DeviceHealth, FailingUntilAFrameAndTheErrorShown) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool failing;
    std::string shown;
  } cases[] = {
      {"nothing yet", {}, false, ""},
      {"frames only", {kFrame, kFrame}, false, ""},
      {"a report", {kReport}, true, "401 HTTP status 401"},
      {"a report, then a frame: mended, the report still shown",
       {kReport, kFrame},
       false,
       "401 HTTP status 401"},
      {"a transfer without a frame", {kRetry}, true, "Connection refused (retrying)"},
      {"retrying after a report: the retry shown",
       {kReport, kRetry},
       true,
       "Connection refused (retrying)"},
      {"a report after retrying replaces the retry",
       {kRetry, kReport},
       true,
       "401 HTTP status 401"},
      {"a frame after retrying", {kRetry, kFrame}, false, ""},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, so no earlier steps leak in.
    DeviceHealth health;
    for (const Step& step : c.steps) step(health);
    EXPECT_EQ(health.failing(), c.failing) << c.name;
    EXPECT_EQ(health.shown_error(), c.shown) << c.name;
  }
}

}  // namespace
