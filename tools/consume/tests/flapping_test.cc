// SPDX-License-Identifier: MIT
// wenvo-consume's flapping and flood warnings, from real runs against the simulator.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_sim.h"

namespace {

using ::testing::HasSubstr;
using wenvo::test::CommandResult;
using wenvo::test::DeviceSim;
using wenvo::test::run_command;

// A device whose every stream ends after three frames, as an operator runs against it.
TEST(ConsumeWarnings, AFlappingDeviceIsAWarningLineWithItsCause) {
  DeviceSim::Options options;
  options.args = {"--rate", "50"};
  options.scenario = "frames 3; close\n";
  DeviceSim sim(options);
  const std::vector<std::string> base = {
      WENVO_CONSUME_PATH, "--host", "127.0.0.1",         "--port", std::to_string(sim.port()),
      "--seconds",        "4",      "--reconnect-delay", "0.2"};
  std::vector<std::string> argv = base;
  argv.insert(argv.end(), {"--flap-limit", "3", "--flap-window", "60"});
  const CommandResult r = run_command(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string warning =
      "wenvo-consume: warning: the device is flapping: 3 streams ended within 60 s "
      "(--flap-limit, --flap-window), the last after closed: The device ended the stream";
  EXPECT_THAT(r.err, HasSubstr(warning));
  EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
  // The default: 5 in 10 minutes.
  const CommandResult quiet = run_command(base);
  EXPECT_THAT(quiet.err,
              HasSubstr("warning: the device is flapping: 5 streams ended within 600 s"));
}

// The default flood limit cuts a 25 frames/s device 10 s in; the line says why and what to set.
TEST(ConsumeWarnings, TheFloodLineNamesTheLimitAndTheOption) {
  DeviceSim sim({"--rate", "25"});
  const CommandResult r = run_command({WENVO_CONSUME_PATH, "--host", "127.0.0.1", "--port",
                                       std::to_string(sim.port()), "--seconds", "12"},
                                      std::chrono::seconds(40));
  EXPECT_THAT(r.err, HasSubstr("wenvo-consume: warning: the stream was cut as a frame flood: a "
                               "frame found 20 frames within one second, the flood limit "
                               "(--flood-limit 20)"))
      << r.err;
}

}  // namespace
