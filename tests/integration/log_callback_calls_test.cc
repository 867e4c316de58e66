// SPDX-License-Identifier: MIT
// Calls made from the log callback on the lines the engine writes while it is about to go on
// (deliver, reconnect): the application's call wins, as it does from the data callback.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "integration_support.h"

namespace wenvo::test {
namespace {

struct LineCase {
  const char* name;
  const char* scenario;
  std::function<void(Consumer&)> configure;
  const char* line;  // the line the call is made on
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

enum class Call { kDisconnect, kConnect, kDestroy };
const char* const kCallNames[] = {"Disconnect", "Connect", "Destroy"};
void PrintTo(Call call, std::ostream* os) { *os << kCallNames[static_cast<int>(call)]; }

const LineCase kLines[] = {
    {"ReceivingAgain", "frames 3; close\nframes inf",
     [](Consumer& c) { c.set_reconnect_policy(3, 100ms); },
     "Receiving data again after 1 reconnection attempts."},
    {"NoFrames", "frames 3; silence\nframes inf", [](Consumer& c) { c.set_frame_timeout(1000ms); },
     "No frames received in 1 seconds, reconnecting."},
    {"NoFirstFrame", "begin; silence\nframes inf",
     [](Consumer& c) { c.set_first_frame_timeout(1000ms); },
     "No frames received in 1 seconds, reconnecting."},
    {"TransferFailed", "status 500\nframes inf",
     [](Consumer& c) { c.set_reconnect_policy(3, 100ms); },
     "Transfer failed: HTTP status 500; reconnecting in 0.1 s (attempt 1 of 3)."},
};

class LogCallbackCallTest : public IntegrationTest,
                            public ::testing::WithParamInterface<std::tuple<LineCase, Call>> {};

TEST_P(LogCallbackCallTest, TheApplicationsCallWins) {
  // Named copies: a lambda cannot capture a structured binding before C++20.
  const LineCase& line_case = std::get<0>(GetParam());
  const Call call = std::get<1>(GetParam());
  start_sim(line_case.scenario);
  make_consumer(sim_->port());
  line_case.configure(*consumer_);

  // The transfer each payload came with.
  std::vector<std::uint64_t> payload_transfers;
  recorder_.on_payload = [&](const std::string&) {
    payload_transfers.push_back(consumer_->stats().transfers_started);
  };
  bool called = false;
  std::size_t payloads_at_call = 0;
  std::uint64_t transfers_at_call = 0;
  consumer_->set_log_callback([&](int, const char* line) {
    if (called || std::string(line) != line_case.line) return;
    called = true;
    payloads_at_call = payload_count();
    transfers_at_call = consumer_->stats().transfers_started;
    switch (call) {
      case Call::kDisconnect:
        consumer_->disconnect();
        break;
      case Call::kConnect:
        consumer_->connect();
        break;
      case Call::kDestroy:
        consumer_.reset();
        break;
    }
  });
  consumer_->connect();
  ASSERT_TRUE(run_until([&] { return called; }, 10s));
  // Longer than the reconnection delay and the timeouts, so an engine that went on shows.
  run_for(1500ms);

  switch (call) {
    case Call::kDisconnect:
      EXPECT_EQ(payload_count(), payloads_at_call);
      EXPECT_EQ(stats().transfers_started, transfers_at_call);
      EXPECT_EQ(stats().state, ConnectionState::kIdle);
      break;
    case Call::kConnect:
      // Exactly the one new transfer, streaming from its first frame, and nothing more of
      // the one torn down.
      EXPECT_EQ(stats().transfers_started, transfers_at_call + 1);
      EXPECT_EQ(stats().state, ConnectionState::kStreaming);
      ASSERT_GE(payload_count(), payloads_at_call + 3);
      for (std::size_t i = payloads_at_call; i < payload_count(); ++i) {
        EXPECT_EQ(payload_transfers[i], transfers_at_call + 1) << "payload " << i;
      }
      expect_stream(payloads_at_call, payload_count());
      break;
    case Call::kDestroy:
      EXPECT_EQ(consumer_, nullptr);
      EXPECT_EQ(payload_count(), payloads_at_call);
      EXPECT_TRUE(freed_by_last_unref(std::move(loop_)));
      break;
  }
  EXPECT_EQ(error_count(), 0u);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<LineCase, Call>>& info) {
  return std::string(std::get<0>(info.param).name) +
         kCallNames[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(LinesAndCalls, LogCallbackCallTest,
                         ::testing::Combine(::testing::ValuesIn(kLines),
                                            ::testing::Values(Call::kDisconnect, Call::kConnect,
                                                              Call::kDestroy)),
                         case_name);

}  // namespace
}  // namespace wenvo::test
