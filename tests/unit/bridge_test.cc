// SPDX-License-Identifier: MIT
// The socket and timer bridge: edge-triggered io sources, and libcurl's timeout requests
// armed even when the loop's clock cannot be read.

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "consumer_impl.h"
#include "fault_injection.h"
#include "loop.h"

namespace wenvo::test {
namespace {

// A lost request could strand bytes that libcurl left unread for a 0 ms timeout, so the
// timer is armed from the monotonic clock when the loop's clock fails.
TEST(TimerCallback, ArmsTheRequestWhenTheLoopClockFails) {
  for (const long timeout_ms : {0L, 250L}) {
    SCOPED_TRACE(timeout_ms);
    const fault::Reset reset;
    auto loop = test::new_loop();
    ConsumerImpl engine(loop.get());
    fault::fail_next("sd_event_now", -ECHILD);
    const std::uint64_t before = monotonic_usec();
    EXPECT_EQ(
        LoopBridge::timer_callback(engine.TEST_bridge().multi(), timeout_ms, &engine.TEST_bridge()),
        1);
    const std::uint64_t after = monotonic_usec();
    EXPECT_EQ(fault::failures("sd_event_now"), 1);

    int enabled = SD_EVENT_OFF;
    ASSERT_GE(sd_event_source_get_enabled(engine.TEST_bridge().timer_source(), &enabled), 0);
    EXPECT_EQ(enabled, SD_EVENT_ONESHOT);
    std::uint64_t due = 0;
    ASSERT_GE(sd_event_source_get_time(engine.TEST_bridge().timer_source(), &due), 0);
    const auto delay = static_cast<std::uint64_t>(timeout_ms) * 1000;
    EXPECT_GE(due, before + delay);
    EXPECT_LE(due, after + delay);
  }
}

TEST(SocketCallback, WatchesEdgeTriggered) {
  const fault::Reset reset;
  auto loop = test::new_loop();
  ConsumerImpl engine(loop.get());
  LoopBridge& bridge = engine.TEST_bridge();
  int fds[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);

  // The first call adds the socket to the epoll set; each later one changes its events in
  // place, the same interest again included, which re-arms the edge.
  const struct {
    int what;
    std::uint32_t events;
  } steps[] = {{CURL_POLL_IN, EPOLLIN},
               {CURL_POLL_OUT, EPOLLOUT},
               {CURL_POLL_INOUT, EPOLLIN | EPOLLOUT},
               {CURL_POLL_NONE, 0},
               {CURL_POLL_IN, EPOLLIN}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(LoopBridge::socket_callback(nullptr, fds[0], step.what, &bridge, nullptr), 0);
    EXPECT_EQ(bridge.sockets().at(fds[0]).events, step.events | EPOLLET);
  }
  EXPECT_EQ(fault::calls("epoll_ctl", EPOLL_CTL_ADD), 1);
  EXPECT_EQ(fault::calls("epoll_ctl", EPOLL_CTL_MOD), 4);

  // Edge-triggered: unread bytes are reported once, and again only once re-armed.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  ASSERT_GT(sd_event_run(loop.get(), 1000000), 0);
  EXPECT_EQ(fault::calls("curl_multi_socket_action", fds[0]), 1);
  EXPECT_EQ(sd_event_run(loop.get(), 0), 0);
  EXPECT_EQ(fault::calls("curl_multi_socket_action", fds[0]), 1);
  EXPECT_EQ(LoopBridge::socket_callback(nullptr, fds[0], CURL_POLL_IN, &bridge, nullptr), 0);
  ASSERT_GT(sd_event_run(loop.get(), 1000000), 0);
  EXPECT_EQ(fault::calls("curl_multi_socket_action", fds[0]), 2);

  LoopBridge::socket_callback(nullptr, fds[0], CURL_POLL_REMOVE, &bridge, nullptr);
  EXPECT_EQ(fault::calls("epoll_ctl", EPOLL_CTL_DEL), 1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace wenvo::test
