// SPDX-License-Identifier: MIT
// The loop bridge on its own, with a recording owner: what it tells its owner, and the
// transfers it retires inside and outside libcurl.

#include <curl/curl.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "fault_injection.h"
#include "loop.h"
#include "loop_bridge.h"

namespace wenvo::test {
namespace {

class LoopBridgeTest : public ::testing::Test, protected LoopBridge::Owner {
 protected:
  void SetUp() override { ASSERT_TRUE(bridge_.open(loop_.get())); }

  void libcurl_ready(curl_socket_t socket, int events, const char* tag) override {
    ready_.push_back({socket, events, tag});
  }
  void bridge_call_failed(int priority, const char* tag, const char* call, int error) override {
    failures_.push_back({priority, tag ? tag : "", call, error});
  }

  struct Ready {
    curl_socket_t socket;
    int events;
    std::string tag;
  };
  struct Failure {
    int priority;
    std::string tag;
    std::string call;
    int error;
  };

  test::LoopPtr loop_ = test::new_loop();
  std::vector<Ready> ready_;
  std::vector<Failure> failures_;
  LoopBridge bridge_{*this};
};

TEST_F(LoopBridgeTest, SocketEventsAndTimeoutsReachTheOwner) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(LoopBridge::socket_callback(nullptr, fds[0], CURL_POLL_IN, &bridge_, nullptr), 0);
  ASSERT_EQ(bridge_.sockets().size(), 1U);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  ASSERT_GT(sd_event_run(loop_.get(), 1000000), 0);
  ASSERT_EQ(ready_.size(), 1U);
  EXPECT_EQ(ready_[0].socket, fds[0]);
  EXPECT_EQ(ready_[0].events, CURL_CSELECT_IN);

  ASSERT_EQ(LoopBridge::timer_callback(bridge_.multi(), 0, &bridge_), 1);
  ASSERT_GT(sd_event_run(loop_.get(), 1000000), 0);
  ASSERT_EQ(ready_.size(), 2U);
  EXPECT_EQ(ready_[1].socket, CURL_SOCKET_TIMEOUT);
  EXPECT_EQ(ready_[1].events, 0);

  bridge_.drop_sockets();
  EXPECT_TRUE(bridge_.sockets().empty());
  EXPECT_TRUE(failures_.empty());
  close(fds[0]);
  close(fds[1]);
}

TEST_F(LoopBridgeTest, RefusedLoopCallsAreReportedWithTheirTag) {
  const fault::Reset reset;
  fault::fail_next("sd_event_now", -ECHILD);
  LoopBridge::timer_callback(bridge_.multi(), 5, &bridge_);
  fault::fail_next("sd_event_add_io", -ENOMEM);
  LoopBridge::socket_callback(nullptr, 0, CURL_POLL_IN, &bridge_, nullptr);
  ASSERT_EQ(failures_.size(), 2U);
  EXPECT_EQ(failures_[0].priority, kLogError);
  EXPECT_EQ(failures_[0].tag, log_tag::kTimerCallback);
  EXPECT_EQ(failures_[0].call, "sd_event_now");
  EXPECT_EQ(failures_[0].error, ECHILD);
  EXPECT_EQ(failures_[1].priority, kLogWarning);
  EXPECT_EQ(failures_[1].tag, "");
  EXPECT_EQ(failures_[1].call, "sd_event_add_io");
  EXPECT_EQ(failures_[1].error, ENOMEM);
}

TEST_F(LoopBridgeTest, RetiredInsideLibcurlStaysAttachedUntilDetached) {
  auto transfer = std::make_unique<Transfer>(CurlEasyPtr(curl_easy_init()));
  CURL* const easy = transfer->easy();
  ASSERT_EQ(bridge_.add(*transfer), CURLM_OK);
  bridge_.reserve_retired();
  {
    const LoopBridge::LibcurlScope inside(bridge_);
    EXPECT_TRUE(bridge_.inside_libcurl());
    EXPECT_EQ(bridge_.retire(std::move(transfer)), CURLM_RECURSIVE_API_CALL);
  }
  EXPECT_FALSE(bridge_.inside_libcurl());
  EXPECT_EQ(bridge_.retired_count(), 1U);
  // Still attached: a second add is refused.
  EXPECT_EQ(curl_multi_add_handle(bridge_.multi(), easy), CURLM_ADDED_ALREADY);
  bridge_.detach_attached();
  EXPECT_EQ(curl_multi_remove_handle(bridge_.multi(), easy), CURLM_OK);
  bridge_.free_retired();
  EXPECT_EQ(bridge_.retired_count(), 0U);
}

}  // namespace
}  // namespace wenvo::test
