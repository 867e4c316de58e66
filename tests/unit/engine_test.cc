// SPDX-License-Identifier: MIT
// The engine's construction, teardown and deferred cleanup.

#include <curl/curl.h>
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "consumer_impl.h"
#include "fault_injection.h"
#include "unit_support.h"

namespace wenvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The URL set_host leaves; nothing listens there, and no test lets libcurl connect.
CurlUrlPtr device_url() { return test::device_url("192.0.2.10", 80); }

TEST(EngineConstruction, ConstructAndDestroyLeavesNothingBehind) {
  const fault::Reset reset;
  const int fds_before = test::open_fd_count();
  auto loop = test::new_loop();
  std::unique_ptr<ConsumerImpl> engine;
  const test::Output built =
      capture_output([&] { engine = std::make_unique<ConsumerImpl>(loop.get()); });
  EXPECT_STREQ(engine->TEST_error_buffer(), "");
  for (sd_event_source* source :
       {engine->TEST_bridge().timer_source(), engine->TEST_reconnect_timer_source(),
        engine->TEST_frame_timeout_source(), engine->TEST_deferred_work_source()}) {
    EXPECT_EQ(enabled_state(source), SD_EVENT_OFF);
  }
  EXPECT_EQ(sd_event_run(loop.get(), 0), 0);
  const test::Output destroyed = capture_output([&] { engine.reset(); });
  EXPECT_EQ(sd_event_run(loop.get(), 0), 0);
  EXPECT_EQ(built.err + built.out + destroyed.err + destroyed.out, "");
  EXPECT_TRUE(test::freed_by_last_unref(std::move(loop)));
  EXPECT_EQ(test::open_fd_count(), fds_before);
  EXPECT_EQ(fault::calls("curl_multi_cleanup"), 1);
}

TEST(EngineConstruction, LeakedSourceKeepsTheLoopAlive) {
  // The probe that the other tests rely on: a source left in a loop keeps it alive.
  auto loop = test::new_loop();
  sd_event* const raw = loop.get();
  sd_event_source* leaked = nullptr;
  ASSERT_GE(sd_event_add_defer(
                raw, &leaked, [](sd_event_source*, void*) { return 0; }, nullptr),
            0);
  const int fd = sd_event_get_fd(raw);
  loop.reset();
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  sd_event_source_unref(leaked);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(EngineConstruction, EveryFailingStepThrowsAndReleasesWhatItCreated) {
  const std::string enomem = strerror(ENOMEM);
  const struct Case {
    const char* name;
    std::function<void()> plan;
    const std::type_info& type;
    std::string what;
    std::string log;
  } cases[] = {
      {"curl_multi_init", [] { fault::fail_next("curl_multi_init", 0); }, typeid(std::system_error),
       std::string("curl_multi_init: ") + strerror(-1),
       expected::kMultiInitFailedLine + std::string("\n")},
      {"first multi option",
       [] {
         fault::fail_next("curl_multi_setopt", CURLM_UNKNOWN_OPTION, 0, 1, CURLMOPT_SOCKETFUNCTION);
       },
       typeid(std::runtime_error),
       std::string("curl_multi_setopt(CURLMOPT_SOCKETFUNCTION) failed: ") +
           curl_multi_strerror(CURLM_UNKNOWN_OPTION),
       ""},
      {"last multi option",
       [] {
         fault::fail_next("curl_multi_setopt", CURLM_UNKNOWN_OPTION, 0, 1, CURLMOPT_TIMERDATA);
       },
       typeid(std::runtime_error),
       std::string("curl_multi_setopt(CURLMOPT_TIMERDATA) failed: ") +
           curl_multi_strerror(CURLM_UNKNOWN_OPTION),
       ""},
      {"first time source", [] { fault::fail_nth("sd_event_add_time", -ENOMEM, 1); },
       typeid(std::system_error), "sd_event_add_time: " + enomem, ""},
      {"second time source", [] { fault::fail_nth("sd_event_add_time", -ENOMEM, 2); },
       typeid(std::system_error), "sd_event_add_time: " + enomem, ""},
      {"third time source", [] { fault::fail_nth("sd_event_add_time", -ENOMEM, 3); },
       typeid(std::system_error), "sd_event_add_time: " + enomem, ""},
      {"switching the second source off",
       [] { fault::fail_nth("sd_event_source_set_enabled", -EINVAL, 2); },
       typeid(std::system_error), std::string("sd_event_source_set_enabled: ") + strerror(EINVAL),
       ""},
      {"defer source", [] { fault::fail_next("sd_event_add_defer", -ENOMEM); },
       typeid(std::system_error), "sd_event_add_defer: " + enomem, ""},
      {"switching the defer source off",
       [] { fault::fail_nth("sd_event_source_set_enabled", -EINVAL, 4); },
       typeid(std::system_error), std::string("sd_event_source_set_enabled: ") + strerror(EINVAL),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fault::Reset reset;
    const int fds_before = test::open_fd_count();
    auto loop = test::new_loop();
    c.plan();
    std::exception_ptr thrown;
    const test::Output output = capture_output([&] {
      try {
        ConsumerImpl engine(loop.get());
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    EXPECT_EQ(output.err, c.log);
    ASSERT_TRUE(thrown) << "constructed";
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      EXPECT_EQ(typeid(e), c.type);
      EXPECT_EQ(e.what(), c.what);
      if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
        EXPECT_EQ(system->code().category(), std::generic_category());
      }
    }
    EXPECT_EQ(sd_event_run(loop.get(), 0), 0);
    EXPECT_TRUE(test::freed_by_last_unref(std::move(loop)));
    EXPECT_EQ(test::open_fd_count(), fds_before);
  }
}

TEST(EngineConstruction, SystemErrorsCarryTheNegatedResult) {
  const fault::Reset reset;
  auto loop = test::new_loop();
  fault::fail_nth("sd_event_add_time", -ENOMEM, 2);
  try {
    ConsumerImpl engine(loop.get());
    FAIL() << "constructed";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOMEM);
    EXPECT_THAT(e.what(), StartsWith("sd_event_add_time"));
  }

  fault::fail_next("curl_multi_init", 0);
  int value = 0;
  capture_output([&] {
    try {
      ConsumerImpl engine(loop.get());
    } catch (const std::system_error& e) {
      value = e.code().value();
    }
  });
  EXPECT_EQ(value, -1);
}

// An engine with a device URL, as set_host leaves it.
class EngineTeardownTest : public ::testing::Test {
 protected:
  EngineTeardownTest() : loop_(test::new_loop()), engine_(loop_.get()) {
    engine_.replace_url(device_url());
  }

  void connect() {
    engine_.reset_connection();
    engine_.connect();
  }

  LoopPtr loop_;
  ConsumerImpl engine_;
  const fault::Reset reset_;  // last, so that plans end before the engine's teardown
};

TEST_F(EngineTeardownTest, ResetWithoutTransferDoesNothing) {
  const test::Output output = capture_output([&] {
    engine_.reset_connection();
    engine_.reset_connection();
  });
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(engine_.TEST_bridge().retired_count(), 0u);
  EXPECT_EQ(enabled_state(engine_.TEST_deferred_work_source()), SD_EVENT_OFF);
  EXPECT_EQ(sd_event_run(loop_.get(), 0), 0);
}

TEST_F(EngineTeardownTest, SecondResetRetiresNothingAndOneCleanupFreesTheHandle) {
  connect();
  ASSERT_TRUE(engine_.TEST_transfer());
  engine_.TEST_receive_buffer().assign({1, 2});
  engine_.TEST_set_first_data_time(ConsumerImpl::Clock::now());
  engine_.TEST_frame_times().push_back(ConsumerImpl::Clock::now());
  const test::Output output = capture_output([&] {
    engine_.reset_connection();
    engine_.reset_connection();
  });
  EXPECT_EQ(output.err, "");
  EXPECT_FALSE(engine_.TEST_transfer());
  EXPECT_EQ(engine_.TEST_bridge().retired_count(), 1u);
  EXPECT_TRUE(engine_.TEST_receive_buffer().empty());
  EXPECT_TRUE(engine_.TEST_frame_times().empty());
  EXPECT_FALSE(engine_.TEST_first_data_time());
  for (sd_event_source* source :
       {engine_.TEST_bridge().timer_source(), engine_.TEST_reconnect_timer_source(),
        engine_.TEST_frame_timeout_source()}) {
    EXPECT_EQ(enabled_state(source), SD_EVENT_OFF);
  }
  EXPECT_EQ(fault::calls("curl_easy_cleanup"), 0);

  EXPECT_GT(sd_event_run(loop_.get(), 0), 0);
  EXPECT_EQ(engine_.TEST_bridge().retired_count(), 0u);
  EXPECT_EQ(fault::calls("curl_easy_cleanup"), 1);
  EXPECT_EQ(sd_event_run(loop_.get(), 0), 0);
}

TEST(EngineTeardown, TeardownCarriesOnPastRefusedCalls) {
  const std::string off_line =
      expected::warning_line(std::string("sd_event_source_set_enabled: ") + strerror(EINVAL)) +
      "\n";
  const struct {
    const char* name;
    CURLMcode removal;
    std::string removal_log;
  } cases[] = {
      {"removal refused", CURLM_BAD_EASY_HANDLE,
       expected::warning_line(expected::kRemoveHandleFailed +
                              std::string(curl_multi_strerror(CURLM_BAD_EASY_HANDLE))) +
           "\n"},
      // Inside libcurl's own callbacks the refusal is logged all the same; the cleanup
      // detaches the handle later.
      {"removal inside libcurl", CURLM_RECURSIVE_API_CALL,
       expected::warning_line(expected::kRemoveHandleFailed +
                              std::string(curl_multi_strerror(CURLM_RECURSIVE_API_CALL))) +
           "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fault::Reset reset;
    auto loop = test::new_loop();
    ConsumerImpl engine(loop.get());
    engine.replace_url(device_url());
    engine.connect();
    fault::fail_always("sd_event_source_set_enabled", -EINVAL, SD_EVENT_OFF);
    fault::fail_next("curl_multi_remove_handle", c.removal);
    const test::Output output = capture_output([&] { engine.reset_connection(); });
    // The reconnect timer and the no-frames timer; libcurl's timer is the loop's, not the
    // transfer's, and libcurl stops it itself once nothing is due.
    EXPECT_EQ(output.err, off_line + off_line + c.removal_log);
    EXPECT_FALSE(engine.TEST_transfer());
    EXPECT_EQ(engine.TEST_bridge().retired_count(), 1u);
    EXPECT_EQ(enabled_state(engine.TEST_deferred_work_source()), SD_EVENT_ONESHOT);
    fault::reset();
    EXPECT_GT(sd_event_run(loop.get(), 0), 0);
    EXPECT_EQ(engine.TEST_bridge().retired_count(), 0u);
  }
}

TEST_F(EngineTeardownTest, HandleWhoseCleanupCouldNotBeScheduledIsFreedLater) {
  connect();
  fault::fail_next("sd_event_source_set_enabled", -ENOMEM, 0, 1, SD_EVENT_ONESHOT);
  engine_.reset_connection();
  EXPECT_EQ(engine_.TEST_bridge().retired_count(), 1u);
  EXPECT_EQ(sd_event_run(loop_.get(), 0), 0);

  connect();
  engine_.reset_connection();
  EXPECT_GT(sd_event_run(loop_.get(), 0), 0);
  EXPECT_EQ(engine_.TEST_bridge().retired_count(), 0u);
  EXPECT_EQ(fault::calls("curl_easy_cleanup"), 2);
}

TEST_F(EngineTeardownTest, HandleLibcurlKeptAttachedIsDetachedBeforeTheNextTransfer) {
  connect();
  CURL* const retired = engine_.TEST_transfer();
  // As when the frame loop tears down from inside libcurl's write callback.
  fault::fail_next("curl_multi_remove_handle", CURLM_RECURSIVE_API_CALL);
  capture_output([&] { engine_.reset_connection(); });
  ASSERT_EQ(fault::calls("curl_multi_remove_handle"), 1);

  connect();
  EXPECT_EQ(fault::calls("curl_multi_remove_handle"), 2);
  EXPECT_EQ(fault::last_value("curl_multi_remove_handle"),
            reinterpret_cast<std::uintptr_t>(retired));
  // Detached once is enough: the next transfer needs no second pass.
  connect();
  EXPECT_EQ(fault::calls("curl_multi_remove_handle"), 3);
}

// A reconnection attempt whose transfer cannot even be set up counts as an attempt.
TEST(ReconnectionSetup, FailedAttemptIsRetriedUntilTheAttemptsAreUsedUp) {
  const std::string no_handle = expected::kEasyInitFailedLine + std::string("\n");
  const std::string silence = expected::kNoFramesLine + std::string("\n");
  const auto not_set_up = [](int attempt) {
    return expected::reconnection_not_set_up_line(attempt, expected::kEasyInitText) + "\n";
  };
  const struct {
    const char* name;
    sd_event_time_handler_t handler;
    int attempts_before;
    std::string log;
    bool reported;
  } cases[] = {
      {"reconnect timer, first attempt", &ConsumerImpl::on_reconnect_timer, 0,
       no_handle + not_set_up(1), false},
      {"no-frames timer, ninth attempt", &ConsumerImpl::on_frame_timeout, 8,
       silence + no_handle + not_set_up(9), false},
      {"reconnect timer, tenth attempt", &ConsumerImpl::on_reconnect_timer, 9, no_handle, true},
      {"no-frames timer, tenth attempt", &ConsumerImpl::on_frame_timeout, 9, silence + no_handle,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fault::Reset reset;
    auto loop = test::new_loop();
    ConsumerImpl engine(loop.get());
    engine.replace_url(device_url());
    test::Recorder recorder;
    engine.replace_error_callback(recorder.error_callback());
    engine.TEST_set_reconnect_attempts(c.attempts_before);
    fault::fail_next("curl_easy_init", 0);

    uint64_t before = 0;
    sd_event_now(loop.get(), CLOCK_MONOTONIC, &before);
    const test::Output output = capture_output([&] { c.handler(nullptr, 0, &engine); });
    EXPECT_EQ(output.err, c.log);
    EXPECT_EQ(engine.TEST_reconnect_attempts(), c.attempts_before + 1);
    EXPECT_EQ(engine.stats().reconnect_attempts, 1u);
    EXPECT_FALSE(engine.TEST_transfer());
    if (c.reported) {
      EXPECT_THAT(recorder.errors,
                  ElementsAre(test::ErrorReport{expected::kSetupCode, expected::kEasyInitText}));
      EXPECT_EQ(enabled_state(engine.TEST_reconnect_timer_source()), SD_EVENT_OFF);
    } else {
      EXPECT_THAT(recorder.errors, IsEmpty());
      EXPECT_EQ(enabled_state(engine.TEST_reconnect_timer_source()), SD_EVENT_ONESHOT);
      uint64_t due = 0;
      sd_event_source_get_time(engine.TEST_reconnect_timer_source(), &due);
      EXPECT_GE(due, before + 1'000'000);  // the default delay, 1 s
    }
  }
}

class ConsumerTeardownTest : public ::testing::Test {
 protected:
  ConsumerHarness harness_;
  const fault::Reset reset_;  // last, so that plans end before the engine's teardown
};

TEST_F(ConsumerTeardownTest, ThreeRetirementsAreFreedByOneCleanup) {
  harness_.connect_recording();
  Consumer& consumer = harness_.consumer();
  ConsumerImpl* const engine = ConsumerHarness::engine_of_last_transfer();
  consumer.connect();
  consumer.connect();
  consumer.disconnect();
  EXPECT_EQ(engine->TEST_bridge().retired_count(), 3u);
  EXPECT_EQ(fault::calls("curl_easy_init"), 3);
  EXPECT_EQ(fault::calls("curl_easy_cleanup"), 0);

  EXPECT_GT(sd_event_run(harness_.loop(), 0), 0);
  EXPECT_EQ(engine->TEST_bridge().retired_count(), 0u);
  EXPECT_EQ(fault::calls("curl_easy_cleanup"), 3);
  EXPECT_EQ(sd_event_run(harness_.loop(), 0), 0);
  EXPECT_EQ(engine->stats().transfers_started, 3u);
}

TEST_F(ConsumerTeardownTest, DestroyingRightAfterDisconnectLeavesNothingToRun) {
  harness_.connect_recording();
  harness_.consumer().disconnect();
  const test::Output output = capture_output([&] { harness_.consumer_ptr().reset(); });
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(fault::calls("curl_easy_cleanup"), 1);
  EXPECT_EQ(sd_event_run(harness_.loop(), 0), 0);
  EXPECT_TRUE(harness_.payloads_.empty());
  EXPECT_TRUE(harness_.errors_.empty());
  EXPECT_TRUE(test::freed_by_last_unref(harness_.take_loop()));
}

TEST_F(ConsumerTeardownTest, DestroyingWhileConnectedFreesTheTransfer) {
  harness_.connect_recording();
  harness_.consumer_ptr().reset();
  EXPECT_EQ(fault::calls("curl_easy_cleanup"), 1);
  EXPECT_EQ(fault::calls("curl_url_cleanup"), 1);
  EXPECT_EQ(sd_event_run(harness_.loop(), 0), 0);
  EXPECT_TRUE(test::freed_by_last_unref(harness_.take_loop()));
}

}  // namespace
}  // namespace wenvo::test
