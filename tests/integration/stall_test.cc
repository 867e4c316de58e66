// SPDX-License-Identifier: MIT
// A stall of the shared loop longer than the no-frames timeout: the consumers that did not
// stall it must read what waited in their sockets instead of being judged silent.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration_support.h"

namespace wenvo::test {
namespace {

class StallTest : public IntegrationTest {
 protected:
  struct Client {
    std::unique_ptr<Consumer> consumer;
    Recorder recorder;
    std::vector<std::string> lines;
  };

  void add_clients(int count, std::chrono::milliseconds frame_timeout) {
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<Client>();
      client->consumer = std::make_unique<Consumer>(loop_.get());
      client->consumer->set_host("127.0.0.1", sim_->port(), kUser, kPassword, "");
      client->consumer->set_frame_timeout(frame_timeout);
      client->recorder.attach(*client->consumer);
      client->consumer->set_log_callback(
          [c = client.get()](int, const char* line) { c->lines.emplace_back(line); });
      client->consumer->connect();
      clients_.push_back(std::move(client));
    }
  }

  bool all_have(std::size_t frames) const {
    for (const auto& client : clients_) {
      if (client->recorder.payloads.size() < frames) return false;
    }
    return true;
  }

  std::vector<std::unique_ptr<Client>> clients_;
};

// Twelve streams at 10 frames/s; the first consumer's data callback blocks the loop for 3 s
// once, twice its no-frames timeout. About 30 frames wait in each socket meanwhile; every
// one of them must reach its application, in order, on the stream's first transfer.
TEST_F(StallTest, OtherConsumersKeepTheirStreamsAndTheFramesThatWaited) {
  start_sim(std::nullopt, {"--rate", "10"});
  add_clients(12, 1500ms);
  ASSERT_TRUE(run_until([&] { return all_have(5); }, 20s));

  Client& stalling = *clients_[0];
  bool stalled = false;
  // Counted as the stall begins: the sockets that became ready with the stalling one are
  // read in the same pass of the loop, right after it.
  std::vector<std::size_t> frames_before;
  SteadyClock::time_point after_stall;
  stalling.recorder.on_payload = [&](const std::string&) {
    if (stalled) return;
    stalled = true;
    for (const auto& client : clients_) frames_before.push_back(client->recorder.payloads.size());
    std::this_thread::sleep_for(3s);
    after_stall = SteadyClock::now();
  };
  ASSERT_TRUE(run_until([&] { return stalled; }, 5s));
  // Past the stall by more than the timeout, so a consumer wrongly judged silent shows.
  run_for(2500ms);

  for (std::size_t i = 0; i < clients_.size(); ++i) {
    SCOPED_TRACE("consumer " + std::to_string(i));
    const Client& client = *clients_[i];
    EXPECT_EQ(client.consumer->stats().transfers_started, 1u);
    EXPECT_TRUE(client.recorder.errors.empty());
    for (const std::string& line : client.lines) {
      EXPECT_EQ(line.find("No frames received"), std::string::npos) << line;
    }
    const std::vector<std::string>& payloads = client.recorder.payloads;
    // Frames 0, 1, 2, ... of the one response: nothing lost with a connection.
    for (std::size_t n = 0; n < payloads.size(); ++n) {
      ASSERT_EQ(sim::verify_payload(kSeed, n, payloads[n]), "") << "payload " << n;
    }
    if (i == 0) {
      // Its own backlog came within the stalling delivery; the stream goes on after it.
      EXPECT_GE(payloads.size(), frames_before[i] + 10);
      continue;
    }
    // The backlog of the stall (about 30 frames), read right after it rather than a
    // timeout later, and the frames since.
    EXPECT_GE(payloads.size(), frames_before[i] + 30);
    ASSERT_GT(payloads.size(), frames_before[i] + 10);
    EXPECT_LT(seconds_between(after_stall, client.recorder.payload_times[frames_before[i] + 10]),
              1.0);
  }
}

}  // namespace
}  // namespace wenvo::test
