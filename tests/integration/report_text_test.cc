// SPDX-License-Identifier: MIT
// The text that goes with a report: libcurl's message only for a transfer that failed, and
// a text that stays as it is while the error callback runs, whatever the callback calls.

#include <errno.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

#include "integration_support.h"

namespace wenvo::test {
namespace {

// The engine counts attempts as an int.
constexpr int kMaxReconnectAttempts = static_cast<int>(kDefaultMaxReconnectAttempts);

constexpr char kResetText[] = "Recv failure: Connection reset by peer";

struct TextCase {
  const char* name;
  const char* scenario;
  int attempts_before;  // reconnection attempts already made when the first transfer starts
  int code;
  const char* text;
  std::uint64_t transfers;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ReportTextTest : public IntegrationTest, public ::testing::WithParamInterface<TextCase> {};

// The first answer keeps its connection alive; the reconnection 1 s later reuses it, and the
// device resets it on that request, so libcurl retries on a fresh connection by itself and
// the transfer completes with the next status.
TEST_P(ReportTextTest, CarriesLibcurlsTextOnlyForAFailedTransfer) {
  const TextCase& c = GetParam();
  start_sim(c.scenario);
  ConsumerImpl& engine = make_engine(sim_->port());
  engine.TEST_set_reconnect_attempts(c.attempts_before);
  engine.connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 20s));
  EXPECT_EQ(recorder_.errors[0].code, c.code);
  EXPECT_EQ(recorder_.errors[0].text, c.text);
  EXPECT_EQ(stats().transfers_started, c.transfers);

  // Each reset request is followed by libcurl's own retry on a new connection, except on
  // a fresh connection.
  auto requests = sim_->wait_for_requests(c.transfers == 1 ? 1 : 3, 10s);
  if (c.transfers == 1) {
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].end, "aborted");
  } else {
    ASSERT_EQ(requests.size(), 3u);
    // The simulator logs a request when it ends, on the thread that served it: on a loaded
    // machine the reset of the reused connection can be logged after libcurl's retry on the
    // fresh one has completed. The order that matters is that of the requests made.
    if (requests[2].client == requests[0].client) std::swap(requests[1], requests[2]);
    EXPECT_EQ(requests[1].client, requests[0].client) << "the kept-alive connection was not reused";
    EXPECT_EQ(requests[1].end, "aborted");
    EXPECT_NE(requests[2].client, requests[0].client);
    EXPECT_EQ(requests[2].status, c.code);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportTextTest,
    ::testing::Values(
        TextCase{"ForbiddenAfterASilentRetry", "status 500\nreset\nstatus 403", 0, 403, "", 2},
        TextCase{"ServerErrorAfterTheAttemptsAndASilentRetry", "status 500\nreset\nstatus 500",
                 kMaxReconnectAttempts - 1, 500, "", 2},
        // A reset on a fresh connection is not retried: the transfer failed.
        TextCase{"ResetWithoutResponse", "reset", kMaxReconnectAttempts, -ECONNRESET, kResetText,
                 1}),
    [](const auto& info) { return std::string(info.param.name); });

using ReportCallbackTest = IntegrationTest;

// Connecting from the error callback hands the engine's error buffer to the new transfer;
// the text being reported must not change under the callback.
TEST_F(ReportCallbackTest, TextSurvivesAConnectFromTheErrorCallback) {
  const RefusingPort refusing;
  ConsumerImpl& engine = make_engine(refusing.port());
  engine.TEST_set_reconnect_attempts(kMaxReconnectAttempts);
  std::string before, after;
  engine.replace_error_callback([&](int code, const char* text) {
    recorder_.errors.push_back({code, text, SteadyClock::now()});
    if (recorder_.errors.size() > 1) return;
    before = text;
    engine.reset_connection();
    engine.connect();
    after = text;
  });
  engine.connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 2; }, 20s));
  EXPECT_EQ(recorder_.errors[0].code, -ECONNREFUSED);
  EXPECT_NE(before.find("Couldn't connect to server"), std::string::npos) << before;
  EXPECT_EQ(after, before);
  // The transfer started from the callback ran and failed the same way.
  EXPECT_EQ(recorder_.errors[1].code, -ECONNREFUSED);
  EXPECT_NE(recorder_.errors[1].text.find("Couldn't connect to server"), std::string::npos);
  EXPECT_EQ(stats().transfers_started, 2u);
}

}  // namespace
}  // namespace wenvo::test
