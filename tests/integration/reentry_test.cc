// SPDX-License-Identifier: MIT
// connect() from inside every callback, against the simulator: the reports that run inside
// libcurl (a frame, 71, -12, -125) and the completion report that runs outside it. Each is
// followed by a healthy stream on the new transfer. This executable links
// refuse_large_allocations.cc, so that a test can make the receive buffer's growth fail.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "integration_support.h"
#include "refuse_large_allocations.h"

namespace wenvo::test {
namespace {

constexpr std::size_t kRefusedSize = 1 << 20;

struct ReentryCase {
  const char* name;
  const char* scenario;  // line 1 is the transfer the callback replaces, line 2 the new one
  int code;              // of the report that calls connect(); 0: the data callback does
  bool throw_in_data_callback;
};
void PrintTo(const ReentryCase& c, std::ostream* os) { *os << c.name; }

class ConnectInsideCallbackTest : public IntegrationTest,
                                  public ::testing::WithParamInterface<ReentryCase> {
 protected:
  void TearDown() override {
    refusing_.reset();
    IntegrationTest::TearDown();
  }

  std::optional<RefuseLargeAllocations> refusing_;
};

TEST_P(ConnectInsideCallbackTest, StartsAHealthyStreamOnANewTransfer) {
  const ReentryCase& c = GetParam();
  start_sim(c.scenario);
  make_consumer(sim_->port());
  std::size_t payloads_at_connect = 0;
  bool connected = false;
  const auto connect_once = [&] {
    if (connected) return;
    connected = true;
    payloads_at_connect = payload_count();
    consumer_->connect();
    // Torn down at once: nothing of the old transfer is delivered any more.
    EXPECT_EQ(consumer_->stats().state, ConnectionState::kConnecting);
  };
  if (c.code == 0) {
    recorder_.on_payload = [&](const std::string&) {
      if (payload_count() == 3) connect_once();
    };
  } else {
    recorder_.on_error = [&](int code, const std::string&) {
      EXPECT_EQ(code, c.code);
      connect_once();
    };
  }
  if (c.throw_in_data_callback) {
    recorder_.on_payload = [&](const std::string&) {
      if (payload_count() == 2) throw std::runtime_error("application failure");
    };
  }
  if (c.code == kErrorNoMemory) refusing_.emplace(kRefusedSize);
  consumer_->connect();

  ASSERT_TRUE(
      run_until([&] { return connected && payload_count() >= payloads_at_connect + 5; }, 20s));
  refusing_.reset();
  expect_stream(payloads_at_connect, payloads_at_connect + 5);
  EXPECT_EQ(stats().transfers_started, 2u);
  EXPECT_EQ(stats().reconnect_attempts, 0u);
  EXPECT_EQ(error_count(), c.code == 0 ? 0u : 1u);
  EXPECT_EQ(stats().state, ConnectionState::kStreaming);
  EXPECT_EQ(log_->count_prefix("<3>"), 0);
  const auto requests = sim_->wait_for_requests(1);
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].line, 1u);
  // Inside libcurl the old transfer was cut off, not finished.
  if (c.code != kErrorForbidden) {
    EXPECT_EQ(requests[0].end, "client_closed");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectInsideCallbackTest,
    ::testing::Values(
        ReentryCase{"DataCallback", "frames inf\nframes inf", 0, false},
        ReentryCase{"InvalidFrame", "frames 2; invalid; silence\nframes inf", kErrorProtocol,
                    false},
        // A frame of 1 GiB announced, carrying a payload of 256 MiB: the payload's room
        // cannot be had past 1 MiB.
        ReentryCase{"OutOfMemory",
                    "hex 00 00 00 40 0a 80 80 80 80 02 0a 80 80 80 80 01; garbage 3000000; "
                    "silence\nframes inf",
                    kErrorNoMemory, false},
        ReentryCase{"DataCallbackThrew", "frames inf\nframes inf", kErrorCallback, true},
        // Outside libcurl: the new transfer is set up at once.
        ReentryCase{"CompletionReport", "status 403\nframes inf", 403, false}),
    [](const auto& info) { return std::string(info.param.name); });

using ReentryTest = IntegrationTest;

// The deferred set-up never happens when the consumer is destroyed in the same callback.
TEST_F(ReentryTest, ConnectThenDestroyInsideTheDataCallback) {
  start_sim("frames inf");
  make_consumer(sim_->port());
  recorder_.on_payload = [&](const std::string&) {
    if (payload_count() != 2) return;
    consumer_->connect();
    consumer_.reset();
  };
  Consumer* const raw = consumer_.get();
  raw->connect();

  ASSERT_TRUE(run_until([&] { return !consumer_; }, 20s));
  run_for(1500ms);
  EXPECT_EQ(payload_count(), 2u);
  EXPECT_EQ(error_count(), 0u);
  const auto requests = sim_->wait_for_requests(1);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_TRUE(freed_by_last_unref(std::move(loop_)));
}

// libcurl hands a delivery of its 64 KiB receive buffer to the write callback in pieces of
// 16 KiB, with the data it read before the first: a consumer destroyed in the first piece
// must get no further one, whose data would be the released engine.
TEST_F(ReentryTest, DestroyedInsideADeliveryGetsNoMoreOfIt) {
  start_sim("frames inf rate 0", {"--payload-size", "1000"});
  make_consumer(sim_->port());
  recorder_.on_payload = [&](const std::string&) {
    if (payload_count() == 500) consumer_.reset();
  };
  consumer_->connect();

  ASSERT_TRUE(run_until([&] { return !consumer_; }, 20s));
  run_for(500ms);
  EXPECT_EQ(payload_count(), 500u);
  EXPECT_EQ(error_count(), 0u);
  EXPECT_TRUE(freed_by_last_unref(std::move(loop_)));
}

}  // namespace
}  // namespace wenvo::test
