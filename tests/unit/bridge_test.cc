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
    EXPECT_EQ(ConsumerImpl::timer_callback(engine.TEST_multi(), timeout_ms, &engine), 1);
    const std::uint64_t after = monotonic_usec();
    EXPECT_EQ(fault::failures("sd_event_now"), 1);

    int enabled = SD_EVENT_OFF;
    ASSERT_GE(sd_event_source_get_enabled(engine.TEST_curl_timer_source(), &enabled), 0);
    EXPECT_EQ(enabled, SD_EVENT_ONESHOT);
    std::uint64_t due = 0;
    ASSERT_GE(sd_event_source_get_time(engine.TEST_curl_timer_source(), &due), 0);
    const auto delay = static_cast<std::uint64_t>(timeout_ms) * 1000;
    EXPECT_GE(due, before + delay);
    EXPECT_LE(due, after + delay);
  }
}

TEST(SocketCallback, WatchesEdgeTriggered) {
  const fault::Reset reset;
  auto loop = test::new_loop();
  ConsumerImpl engine(loop.get());
  int fds[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);

  // The first call creates the source; each later one changes its events in place, the
  // same interest again included, which re-arms the edge.
  for (const int what :
       {CURL_POLL_IN, CURL_POLL_OUT, CURL_POLL_INOUT, CURL_POLL_NONE, CURL_POLL_IN}) {
    EXPECT_EQ(ConsumerImpl::socket_callback(nullptr, fds[0], what, &engine, nullptr), 0);
  }
  EXPECT_EQ(fault::calls("sd_event_add_io"), 1);
  EXPECT_EQ(fault::last_value("sd_event_add_io", fds[0]), EPOLLIN | EPOLLET);
  EXPECT_EQ(fault::calls("sd_event_source_set_io_events"), 4);
  for (const std::uint32_t events : {0u + EPOLLOUT, 0u + (EPOLLIN | EPOLLOUT), 0u, 0u + EPOLLIN}) {
    SCOPED_TRACE(events);
    EXPECT_EQ(fault::calls("sd_event_source_set_io_events", events | EPOLLET), 1);
  }

  ConsumerImpl::socket_callback(nullptr, fds[0], CURL_POLL_REMOVE, &engine, nullptr);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace wenvo::test
