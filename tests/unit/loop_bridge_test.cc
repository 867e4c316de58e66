// SPDX-License-Identifier: MIT
// The loop bridge on its own, with recording clients: one bridge per loop, what it tells its
// clients, the bounded batches of ready sockets, and the transfers it retires inside and
// outside libcurl.

#include <curl/curl.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "fault_injection.h"
#include "loop.h"
#include "loop_bridge.h"

namespace wenvo::test {
namespace {

struct RecordingClient final : LoopClient {
  struct Failure {
    int priority;
    std::string tag;
    std::string call;
    int error;
  };

  void transfer_done(Transfer&, CURLcode result) override { done.push_back(result); }
  void libcurl_failed(CURLMcode code, const char*) override {
    action_failures.push_back(code);
    if (on_action_failure) on_action_failure();
  }
  void lose_transfer() override {}
  void follow_policy_after_loss(const char*) override {}
  void bridge_call_failed(int priority, const char* tag, const char* call, int error) override {
    failures.push_back({priority, tag ? tag : "", call, error});
    if (on_failure) on_failure();
  }

  std::vector<CURLcode> done;
  std::vector<CURLMcode> action_failures;
  std::vector<Failure> failures;
  std::function<void()> on_failure;
  std::function<void()> on_action_failure;
};

// A socket pair whose ends close with the test.
struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  int fds[2] = {-1, -1};
};

class LoopBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = LoopBridge::for_loop(loop_.get());
    ASSERT_NE(bridge_, nullptr);
    bridge_->join(client_);
  }
  void TearDown() override {
    bridge_->leave(client_);
    bridge_.reset();
  }

  test::LoopPtr loop_ = test::new_loop();
  std::shared_ptr<LoopBridge> bridge_;
  RecordingClient client_;
};

TEST(LoopBridgeLife, OneBridgePerLoopFromTheFirstConsumerToTheLast) {
  auto loop = test::new_loop();
  auto other_loop = test::new_loop();
  std::shared_ptr<LoopBridge> first = LoopBridge::for_loop(loop.get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(LoopBridge::for_loop(loop.get()), first);
  EXPECT_NE(LoopBridge::for_loop(other_loop.get()), first);

  std::weak_ptr<LoopBridge> gone = first;
  first.reset();
  EXPECT_TRUE(gone.expired());
  // The next consumer on the loop starts a bridge of its own.
  std::shared_ptr<LoopBridge> again = LoopBridge::for_loop(loop.get());
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->multi(), nullptr);
}

// Each ready socket reaches libcurl once, through the one epoll source, however many
// sockets share it; a removed socket no more.
TEST_F(LoopBridgeTest, ReadySocketsAreDrivenThroughTheOneEpollSource) {
  const fault::Reset reset;
  SocketPair a;
  SocketPair b;
  for (const int fd : {a.fds[0], b.fds[0]}) {
    ASSERT_EQ(LoopBridge::socket_callback(nullptr, fd, CURL_POLL_IN, bridge_.get(), nullptr), 0);
  }
  ASSERT_EQ(bridge_->sockets().size(), 2U);
  EXPECT_EQ(fault::calls("sd_event_add_io"), 0) << "a socket needs no source of its own";
  ASSERT_EQ(write(a.fds[1], "x", 1), 1);
  ASSERT_EQ(write(b.fds[1], "y", 1), 1);
  ASSERT_GT(sd_event_run(loop_.get(), 1000000), 0);
  EXPECT_EQ(fault::calls("curl_multi_socket_action", a.fds[0]), 1);
  EXPECT_EQ(fault::calls("curl_multi_socket_action", b.fds[0]), 1);
  EXPECT_EQ(fault::last_value("curl_multi_socket_action", a.fds[0]), CURL_CSELECT_IN);

  ASSERT_EQ(
      LoopBridge::socket_callback(nullptr, a.fds[0], CURL_POLL_REMOVE, bridge_.get(), nullptr), 0);
  EXPECT_EQ(bridge_->sockets().count(a.fds[0]), 0U);
  ASSERT_EQ(write(a.fds[1], "x", 1), 1);
  ASSERT_EQ(write(b.fds[1], "y", 1), 1);
  ASSERT_GT(sd_event_run(loop_.get(), 1000000), 0);
  EXPECT_EQ(fault::calls("curl_multi_socket_action", a.fds[0]), 1);
  EXPECT_EQ(fault::calls("curl_multi_socket_action", b.fds[0]), 2);
  EXPECT_TRUE(client_.failures.empty());
  LoopBridge::socket_callback(nullptr, b.fds[0], CURL_POLL_REMOVE, bridge_.get(), nullptr);
}

// Each ready socket's event names the bridge's record of it: one that libcurl gives up while
// its event waits in the batch (here from the failure of the socket driven before it) is
// not driven, and its record is not read once gone.
TEST_F(LoopBridgeTest, ASocketGivenUpMidBatchIsNotDriven) {
  const fault::Reset reset;
  SocketPair a;
  SocketPair b;
  for (const int fd : {a.fds[0], b.fds[0]}) {
    ASSERT_EQ(LoopBridge::socket_callback(nullptr, fd, CURL_POLL_IN, bridge_.get(), nullptr), 0);
  }
  fault::fail_always("curl_multi_socket_action", CURLM_BAD_SOCKET);
  int given_up = -1;
  client_.on_action_failure = [&] {
    if (given_up >= 0) return;
    given_up = fault::calls("curl_multi_socket_action", a.fds[0]) != 0 ? b.fds[0] : a.fds[0];
    LoopBridge::socket_callback(nullptr, given_up, CURL_POLL_REMOVE, bridge_.get(), nullptr);
  };
  ASSERT_EQ(write(a.fds[1], "x", 1), 1);
  ASSERT_EQ(write(b.fds[1], "y", 1), 1);
  ASSERT_GT(sd_event_run(loop_.get(), 1000000), 0);
  ASSERT_GE(given_up, 0);
  EXPECT_EQ(fault::calls("curl_multi_socket_action"), 1);
  EXPECT_EQ(fault::calls("curl_multi_socket_action", given_up), 0);
  EXPECT_EQ(bridge_->sockets().count(given_up), 0U);
  const int kept = given_up == a.fds[0] ? b.fds[0] : a.fds[0];
  LoopBridge::socket_callback(nullptr, kept, CURL_POLL_REMOVE, bridge_.get(), nullptr);
}

// One dispatch drives a bounded batch, so the loop's other sources get their turn; the
// sockets left ready are driven on the next pass, none lost to the edge trigger.
TEST_F(LoopBridgeTest, ADispatchDrivesABoundedBatch) {
  const fault::Reset reset;
  constexpr std::size_t kSockets = LoopBridge::kSocketsPerDispatch + 44;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  for (std::size_t i = 0; i < kSockets; ++i) {
    pairs.push_back(std::make_unique<SocketPair>());
    ASSERT_EQ(LoopBridge::socket_callback(nullptr, pairs.back()->fds[0], CURL_POLL_IN,
                                          bridge_.get(), nullptr),
              0);
    ASSERT_EQ(write(pairs.back()->fds[1], "x", 1), 1);
  }
  ASSERT_GT(sd_event_run(loop_.get(), 1000000), 0);
  const int first = fault::calls("curl_multi_socket_action");
  EXPECT_GE(first, 1);
  EXPECT_LE(first, static_cast<int>(LoopBridge::kSocketsPerDispatch));
  for (int pass = 0; pass < 20 && fault::calls("curl_multi_socket_action") < int{kSockets};
       ++pass) {
    ASSERT_GT(sd_event_run(loop_.get(), 1000000), 0);
  }
  EXPECT_EQ(fault::calls("curl_multi_socket_action"), static_cast<int>(kSockets));
  for (const auto& pair : pairs) {
    EXPECT_EQ(fault::calls("curl_multi_socket_action", pair->fds[0]), 1);
    LoopBridge::socket_callback(nullptr, pair->fds[0], CURL_POLL_REMOVE, bridge_.get(), nullptr);
  }
}

// A loop-wide failure reaches every consumer on the loop; one that leaves meanwhile (its
// log callback destroyed the other) is not called.
TEST_F(LoopBridgeTest, RefusedLoopCallsReachEveryClientWithTheirTag) {
  const fault::Reset reset;
  RecordingClient second;
  RecordingClient third;
  bridge_->join(second);
  bridge_->join(third);
  fault::fail_next("sd_event_now", -ECHILD);
  LoopBridge::timer_callback(bridge_->multi(), 5, bridge_.get());
  for (const RecordingClient* client : {&client_, &second, &third}) {
    ASSERT_EQ(client->failures.size(), 1U);
    EXPECT_EQ(client->failures[0].priority, kLogError);
    EXPECT_EQ(client->failures[0].tag, log_tag::kTimerCallback);
    EXPECT_EQ(client->failures[0].call, "sd_event_now");
    EXPECT_EQ(client->failures[0].error, ECHILD);
  }

  second.on_failure = [&] { bridge_->leave(third); };
  // Not a socket: the epoll set refuses it.
  LoopBridge::socket_callback(nullptr, 1 << 20, CURL_POLL_IN, bridge_.get(), nullptr);
  ASSERT_EQ(client_.failures.size(), 2U);
  EXPECT_EQ(client_.failures[1].priority, kLogWarning);
  EXPECT_EQ(client_.failures[1].tag, "");
  EXPECT_EQ(client_.failures[1].call, "epoll_ctl");
  EXPECT_EQ(client_.failures[1].error, EBADF);
  EXPECT_EQ(second.failures.size(), 2U);
  EXPECT_EQ(third.failures.size(), 1U);
  EXPECT_TRUE(bridge_->sockets().empty());
  bridge_->leave(second);
}

TEST_F(LoopBridgeTest, RetiredInsideLibcurlStaysAttachedUntilTheLoopsNextPass) {
  auto transfer = std::make_unique<Transfer>(CurlEasyPtr(curl_easy_init()));
  CURL* const easy = transfer->easy();
  Transfer* const raw = transfer.get();
  ASSERT_EQ(bridge_->add(*transfer, client_), CURLM_OK);
  EXPECT_EQ(raw->client(), &client_);
  bridge_->reserve_retired();
  {
    const LoopBridge::LibcurlScope inside(*bridge_);
    EXPECT_TRUE(bridge_->inside_libcurl());
    EXPECT_EQ(bridge_->retire(std::move(transfer)), CURLM_RECURSIVE_API_CALL);
  }
  EXPECT_FALSE(bridge_->inside_libcurl());
  EXPECT_EQ(bridge_->retired_count(), 1U);
  // Whatever libcurl still does with it reaches nobody.
  EXPECT_EQ(raw->client(), nullptr);
  EXPECT_EQ(raw->write_target(), nullptr);
  // Still attached: a second add is refused.
  EXPECT_EQ(curl_multi_add_handle(bridge_->multi(), easy), CURLM_ADDED_ALREADY);
  // Its consumer goes, from inside libcurl, before its next pass: the bridge's own pass
  // detaches and frees it.
  RecordingClient other;
  bridge_->join(other);
  {
    const LoopBridge::LibcurlScope inside(*bridge_);
    bridge_->leave(client_);
  }
  EXPECT_EQ(bridge_->retired_count(), 1U);
  ASSERT_GT(sd_event_run(loop_.get(), 1000000), 0);
  EXPECT_EQ(bridge_->retired_count(), 0U);
  bridge_->leave(other);
  bridge_->join(client_);
}

}  // namespace
}  // namespace wenvo::test
