// SPDX-License-Identifier: MIT
// What the application may do to a running Consumer, also from inside its callbacks:
// connect again, disconnect, destroy it. Each case checks what is delivered afterwards and
// that nothing of the consumer stays behind in the loop.

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration_support.h"

namespace wenvo::test {
namespace {

using CallbackTest = IntegrationTest;

// The first request plays the 403 line and the second the endless stream, so the connect() made
// inside the report accounts for the second of the two transfers.
TEST_F(CallbackTest, ConnectFromTheErrorCallbackStartsTheNextTransfer) {
  start_sim("status 403\nframes inf");
  make_consumer(sim_->port());
  recorder_.on_error = [&](int, const std::string&) { consumer_->connect(); };
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return payload_count() >= 3; }, 20s));
  ASSERT_EQ(error_count(), 1u);
  EXPECT_EQ(recorder_.errors[0].code, 403);
  EXPECT_EQ(stats().transfers_started, 2u);
  expect_stream(0, 3);
  // No reconnection delay: the new transfer was not a retry.
  EXPECT_EQ(stats().reconnect_attempts, 0u);
}

TEST_F(CallbackTest, DisconnectFromTheDataCallbackStopsDeliveryAndArmsNothing) {
  // Ten frames handed over as one block: the ones after the third are already received.
  start_sim("burst 10; silence");
  make_consumer(sim_->port());
  // The hook runs after the recorder has stored the payload, so a count of 3 means the third frame
  // is being handled and frames 4 to 10 of the burst must be dropped.
  recorder_.on_payload = [&](const std::string&) {
    if (payload_count() == 3) consumer_->disconnect();
  };
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return payload_count() >= 3; }, 20s));
  // Longer than the no-frames timeout: it must not have been re-armed by the third frame.
  run_for(6s);
  EXPECT_EQ(payload_count(), 3u);
  expect_stream(0, 3);
  EXPECT_EQ(error_count(), 0u);
  EXPECT_EQ(stats().transfers_started, 1u);
  EXPECT_EQ(log_->count(expected::kNoFramesLine), 0);

  // The simulator logs a request once it has ended. The scenario goes silent without closing, so
  // the end has to come from disconnect().
  const auto requests = sim_->wait_for_requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].end, "client_closed");
}

TEST_F(CallbackTest, DestroyingAStreamingConsumerStopsEverything) {
  start_sim("frames inf rate 50");
  make_consumer(sim_->port()).connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 5; }, 20s));

  consumer_.reset();
  // Taken after the destruction, so a single late delivery would make the comparison below fail.
  const std::size_t delivered = payload_count();
  run_for(1s);
  EXPECT_EQ(payload_count(), delivered);
  EXPECT_EQ(error_count(), 0u);
  // An sd-event source holds a reference to its loop, so the loop is freed with the test's own
  // reference only if no source is left. The move gives that reference up, so nothing after this
  // line may run the loop.
  EXPECT_TRUE(freed_by_last_unref(std::move(loop_))) << "a source of the consumer is left";

  const auto requests = sim_->wait_for_requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].end, "client_closed");
}

TEST_F(CallbackTest, DestroyingTheConsumerFromItsDataCallback) {
  start_sim("burst 10; frames inf rate 50");
  make_consumer(sim_->port());
  // The consumer is destroyed while its own delivery is still on the call stack, with the rest of
  // the burst already received and an endless stream behind it. Either would raise the count above
  // 3 if delivery went on.
  recorder_.on_payload = [&](const std::string&) {
    if (payload_count() == 3) consumer_.reset();
  };
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return payload_count() >= 3; }, 20s));
  run_for(1s);
  EXPECT_EQ(payload_count(), 3u);
  EXPECT_EQ(error_count(), 0u);
  EXPECT_TRUE(freed_by_last_unref(std::move(loop_))) << "a source of the consumer is left";
}

struct DestroyCase {
  const char* name;
  const char* scenario;
  int code;
  std::size_t throw_at;  // payload at which the data callback throws; 0: never
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const DestroyCase& c, std::ostream* os) { *os << c.name; }

class DestroyFromErrorCallbackTest : public IntegrationTest,
                                     public ::testing::WithParamInterface<DestroyCase> {};

TEST_P(DestroyFromErrorCallbackTest, NothingRunsAfterwards) {
  start_sim(GetParam().scenario);
  make_consumer(sim_->port());
  recorder_.on_payload = [&](const std::string&) {
    // The count is at least 1 whenever the hook runs, so a throw_at of 0 never matches.
    if (payload_count() == GetParam().throw_at) throw std::runtime_error("boom");
  };
  recorder_.on_error = [&](int, const std::string&) { consumer_.reset(); };
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 20s));
  EXPECT_EQ(recorder_.errors[0].code, GetParam().code);
  EXPECT_EQ(consumer_, nullptr);
  // The number delivered before the report differs by case, from none for the 403 to some of a
  // burst, so the check is that it stays the same rather than a fixed value.
  const std::size_t delivered = payload_count();
  run_for(1500ms);
  EXPECT_EQ(payload_count(), delivered);
  EXPECT_EQ(error_count(), 1u);
  EXPECT_TRUE(freed_by_last_unref(std::move(loop_))) << "a source of the consumer is left";
}

INSTANTIATE_TEST_SUITE_P(Reports, DestroyFromErrorCallbackTest,
                         ::testing::Values(
                             // Reported from the completion walk, outside libcurl.
                             DestroyCase{"Forbidden", "status 403", 403, 0},
                             // Reported from the frame loop, inside libcurl's write callback.
                             DestroyCase{"InvalidFrame", "burst 2; invalid; frames inf", 71, 0},
                             DestroyCase{"DataCallbackThrew", "burst 5; frames inf", -125, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second connect() comes before the loop has run, so the first transfer is replaced before it
// could make any progress.
TEST_F(CallbackTest, TwoConnectsInARowDeliverOnlyTheSecondTransfer) {
  start_sim(std::nullopt);
  make_consumer(sim_->port());
  consumer_->connect();
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return payload_count() >= 10; }, 20s));
  // One stream from frame 0 on: nothing of a first transfer is mixed in.
  expect_stream(0, 10);
  EXPECT_EQ(stats().transfers_started, 2u);
  EXPECT_EQ(error_count(), 0u);

  consumer_.reset();
  run_for(100ms);
  // Both connect() calls count as started transfers, yet only one request reaches the simulator.
  EXPECT_EQ(sim_->wait_for_requests(1).size(), 1u);
  EXPECT_TRUE(freed_by_last_unref(std::move(loop_))) << "a retired handle's source is left";
}

TEST_F(CallbackTest, ConnectWhileStreamingStartsOverOnANewRequest) {
  start_sim(std::nullopt);
  make_consumer(sim_->port()).connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 5; }, 20s));

  // May be more than 5, since one turn of the loop can deliver several frames. It marks where the
  // second stream begins in the recording.
  const std::size_t first = payload_count();
  consumer_->connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= first + 5; }, 20s));
  expect_stream(0, first);
  // The new request starts its own stream, so the recording is checked as two separate ranges
  // instead of one continuous run.
  expect_stream(first, first + 5);
  EXPECT_EQ(stats().transfers_started, 2u);
  EXPECT_EQ(error_count(), 0u);

  const auto requests = sim_->wait_for_requests(1);
  // Only the replaced request has to be logged by now; the second is still streaming because the
  // consumer is alive.
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].line, 1u);
  EXPECT_EQ(requests[0].end, "client_closed");
}

// ---- State callback ----------------------------------------------------------------------

using State = ConnectionState;

TEST_F(CallbackTest, StateCallbackSeesEveryChangeInOrderOutsideTheOtherCalls) {
  start_sim("frames 2; close\nstatus 403");
  make_consumer(sim_->port());
  std::vector<State> states;
  bool inside_data_callback = false;
  consumer_->set_state_callback([&](State state) {
    EXPECT_FALSE(inside_data_callback);
    states.push_back(state);
  });
  // This takes the place of the recorder's data callback, so it has to store the payloads itself.
  // The flag is set only during the call, which lets the state callback detect being nested in it.
  consumer_->set_data_callback([&](const unsigned char* data, size_t size) {
    inside_data_callback = true;
    recorder_.payloads.emplace_back(reinterpret_cast<const char*>(data), size);
    inside_data_callback = false;
  });
  consumer_->connect();
  // stats() shows the new state at once, while the callback is told later, from the loop.
  EXPECT_EQ(stats().state, State::kConnecting);
  EXPECT_TRUE(states.empty()) << "delivered from inside connect()";

  // Waits for both, because the error report and the last state callback are separate calls and
  // either may come first.
  ASSERT_TRUE(run_until([&] { return error_count() >= 1 && states.size() >= 5; }, 20s));
  // The first scenario line gives connecting, streaming and, after the close, waiting; the second
  // gives connecting and, on the 403, failed.
  EXPECT_EQ(states,
            (std::vector<State>{State::kConnecting, State::kStreaming, State::kWaitingToReconnect,
                                State::kConnecting, State::kFailed}));
  EXPECT_EQ(stats().state, State::kFailed);

  consumer_->disconnect();
  EXPECT_EQ(stats().state, State::kIdle);
  run_for(100ms);
  // The sixth entry arrives only once the loop runs again, as with the first one after connect().
  EXPECT_EQ(states.back(), State::kIdle);
  EXPECT_EQ(states.size(), 6u);
}

TEST_F(CallbackTest, StateCallbackMayConnectAndDestroy) {
  start_sim("status 403\nframes inf");
  make_consumer(sim_->port());
  consumer_->set_state_callback([&](State state) {
    // The parameter keeps the value kFailed after connect(), so the next test is false in this
    // call and the consumer is destroyed only in a later one.
    if (state == State::kFailed) consumer_->connect();
    if (state == State::kStreaming) consumer_.reset();
  });
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return !consumer_; }, 20s));
  ASSERT_EQ(error_count(), 1u);
  EXPECT_EQ(recorder_.errors[0].code, 403);
  const std::size_t delivered = payload_count();
  // The state callback is not called from within the data callback, so at least one frame is
  // already delivered when kStreaming is reported, and the exact number is left open.
  EXPECT_GE(delivered, 1u);
  expect_stream(0, delivered);
  run_for(500ms);
  EXPECT_EQ(payload_count(), delivered);
  EXPECT_TRUE(freed_by_last_unref(std::move(loop_))) << "a source of the consumer is left";
}

TEST_F(CallbackTest, DestroyingTheConsumerFromTheLogCallback) {
  start_sim("frames 2; silence\nframes inf");
  make_consumer(sim_->port());
  std::vector<std::string> lines;
  consumer_->set_log_callback([&](int priority, const char* line) {
    // The line is copied before the reset, so the record does not depend on the consumer that
    // passed the pointer.
    lines.push_back(line);
    if (priority == kLogWarning) consumer_.reset();
  });
  consumer_->set_frame_timeout(500ms);
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return !consumer_; }, 20s));
  // Long enough for a reconnection to show: it would play the second scenario line and push the
  // payload count above 2.
  run_for(1500ms);
  EXPECT_EQ(lines, std::vector<std::string>{"No frames received in 0.5 seconds, reconnecting."});
  EXPECT_EQ(payload_count(), 2u);
  EXPECT_EQ(error_count(), 0u);
  EXPECT_EQ(sim_->wait_for_requests(1).size(), 1u);
  EXPECT_TRUE(freed_by_last_unref(std::move(loop_))) << "a source of the consumer is left";
}

}  // namespace
}  // namespace wenvo::test
