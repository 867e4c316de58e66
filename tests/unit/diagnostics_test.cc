// SPDX-License-Identifier: MIT
// Log lines and the checked libcurl wrappers.

#include <curl/curl.h>
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "consumer_impl.h"
#include "fault_injection.h"
#include "unit_support.h"

namespace wenvo::test {
namespace {

struct CurlUrlFree {
  void operator()(char* text) const { curl_free(text); }
};

void write_to(LogSink& sink, int priority, bool stderr_only, const char* format, ...) {
  va_list args;
  va_start(args, format);
  sink.write(priority, stderr_only, format, args);
  va_end(args);
}

// A sink without a callback writes the line on stderr.
template <typename... Args>
void log_to_stderr(int priority, const char* format, Args... args) {
  LogSink sink;
  write_to(sink, priority, false, format, args...);
}

TEST(LogLine, WritesPrefixTextAndOneLineFeedToStderrOnly) {
  const std::string timer_signature = expected::kTimerCallbackSignature;
  const struct {
    const char* name;
    std::function<void()> log;
    std::string expected;
  } cases[] = {
      {"info with %d",
       [] { log_to_stderr(kLogInfo, "Receiving data again after %d reconnection attempts.", 3); },
       expected::receiving_again_line(3) + "\n"},
      {"warning with %g of 5.0",
       [] { log_to_stderr(kLogWarning, "No frames received in %g seconds, reconnecting.", 5.0); },
       expected::kNoFramesLine + std::string("\n")},
      {"error with a signature",
       [&] {
         log_to_stderr(kLogError, "%s: sd_event_now: %s", timer_signature.c_str(),
                       strerror(EINVAL));
       },
       expected::error_line(expected::kTimerCallbackSignature,
                            std::string("sd_event_now: ") + strerror(EINVAL)) +
           "\n"},
      {"empty text", [] { log_to_stderr(kLogWarning, "%s", ""); },
       expected::warning_line("") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Output output = capture_output(c.log);
    EXPECT_EQ(output.err, c.expected);
    EXPECT_EQ(output.out, "");
  }
}

TEST(LogSink, GoesToTheCallbackWhenSetElseToStderr) {
  std::vector<std::pair<int, std::string>> seen;
  LogSink sink;
  const struct {
    const char* name;
    bool with_callback;
    bool throws;
    bool stderr_only;
    bool to_callback;
  } cases[] = {
      {"no callback", false, false, false, false},
      {"callback", true, false, false, true},
      {"callback that throws", true, true, false, true},
      {"callback bypassed", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    const bool throws = c.throws;
    sink.replace(c.with_callback ? LogCallback([&seen, throws](int priority, const char* line) {
      seen.emplace_back(priority, line);
      if (throws) throw std::runtime_error("log callback");
    })
                                 : LogCallback());
    const test::Output output =
        capture_output([&] { write_to(sink, kLogWarning, c.stderr_only, "%s %d", "attempt", 7); });
    EXPECT_EQ(seen.size(), c.to_callback ? 1U : 0U);
    if (c.to_callback) {
      EXPECT_EQ(seen[0].first, kLogWarning);
      EXPECT_EQ(seen[0].second, "attempt 7");
    }
    const bool on_stderr = !c.to_callback || c.throws;
    EXPECT_EQ(output.err, on_stderr ? std::string("<4>attempt 7\n") : std::string());
    EXPECT_FALSE(sink.running());
  }
}

// Consumers on several loop threads write to the one stderr: every line arrives whole, its
// prefix, text and line feed together, the long ones (beyond any stack buffer) included.
TEST(LogSink, LinesOfThreadsLoggingAtOnceStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string long_text(3000, 'x');
  const LogCapture capture;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        LogSink sink;
        for (int i = 0; i < kLines; ++i) {
          // Odd threads write lines longer than the sink's stack buffer.
          write_to(sink, t % 2 == 0 ? kLogWarning : kLogError, false, "thread %d line %d %s", t, i,
                   t % 2 == 0 ? "short" : long_text.c_str());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  std::vector<int> next(kThreads, 0);
  int torn = 0;
  for (const std::string& line : capture.lines()) {
    int t = -1;
    int i = -1;
    int end = 0;
    const bool parsed =
        std::sscanf(line.c_str(), "<%*[34]>thread %d line %d %n", &t, &i, &end) == 2 && t >= 0 &&
        t < kThreads;
    const std::string expected_prefix = t % 2 == 0 ? "<4>" : "<3>";
    if (!parsed || line.compare(0, 3, expected_prefix) != 0 || i != next[t] ||
        line.substr(static_cast<std::size_t>(end)) != (t % 2 == 0 ? "short" : long_text)) {
      if (++torn <= 3) ADD_FAILURE() << "torn line: " << line.substr(0, 120);
      continue;
    }
    ++next[t];
  }
  EXPECT_EQ(torn, 0);
  EXPECT_THAT(next, ::testing::Each(kLines));
}

TEST(LogLine, TimerCallbackReportsAFailedLoopClockAsAnErrorLine) {
  const fault::Reset reset;
  auto loop = test::new_loop();
  ConsumerImpl engine(loop.get());
  fault::fail_next("sd_event_now", -EINVAL);
  int result = 0;
  const test::Output output = capture_output([&] {
    result = LoopBridge::timer_callback(engine.TEST_bridge().multi(), 0, &engine.TEST_bridge());
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(output.err, expected::error_line(expected::kTimerCallbackSignature,
                                             std::string("sd_event_now: ") + strerror(EINVAL)) +
                            "\n");
  EXPECT_EQ(output.out, "");
}

// The three steps of arming a time source, each refused in turn: the caller's own line names
// the refused call, and the source is not left running with a stale deadline. Without the
// loop's time libcurl's timer is armed from the monotonic clock all the same.
TEST(TimerArming, EachRefusedStepIsLoggedInItsCallersLine) {
  const struct {
    const char* function;
    long selector;
    int libcurl_timer_state;
  } steps[] = {
      {"sd_event_now", fault::kAnySelector, SD_EVENT_ONESHOT},
      {"sd_event_source_set_time", fault::kAnySelector, SD_EVENT_OFF},
      {"sd_event_source_set_enabled", SD_EVENT_ONESHOT, SD_EVENT_OFF},
  };
  const std::string refused = std::string(": ") + strerror(EINVAL);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.function);
    {
      SCOPED_TRACE("libcurl's timer");
      const fault::Reset reset;
      auto loop = test::new_loop();
      ConsumerImpl engine(loop.get());
      fault::fail_always(step.function, -EINVAL, step.selector);
      int result = 0;
      const test::Output output = capture_output([&] {
        result =
            LoopBridge::timer_callback(engine.TEST_bridge().multi(), 250, &engine.TEST_bridge());
      });
      EXPECT_EQ(result, 1);
      EXPECT_EQ(
          output.err,
          expected::error_line(expected::kTimerCallbackSignature, step.function + refused) + "\n");
      fault::reset();
      EXPECT_EQ(test::enabled_state(engine.TEST_bridge().timer_source()), step.libcurl_timer_state);
    }
    {
      // Armed by connect(), while libcurl's timer fails the same way with its own line.
      SCOPED_TRACE("first-frame timeout");
      const fault::Reset reset;
      test::ConsumerHarness harness;
      harness.consumer().set_first_frame_timeout(std::chrono::seconds(2));
      fault::fail_always(step.function, -EINVAL, step.selector);
      const test::Output output = capture_output([&] { harness.connect_recording(); });
      ConsumerImpl* const engine = test::ConsumerHarness::engine_of_last_transfer();
      fault::reset();
      const std::string line = expected::warning_line(step.function + refused) + "\n";
      EXPECT_NE(output.err.find(line), std::string::npos) << output.err;
      EXPECT_EQ(output.err.find(line), output.err.rfind(line)) << "logged once: " << output.err;
      ASSERT_NE(engine, nullptr);
      EXPECT_EQ(test::enabled_state(engine->TEST_frame_timeout_source()), SD_EVENT_OFF);
    }
  }
}

// Runs `call` and returns the exception it throws, checking its exact dynamic type.
template <typename Expected>
std::string thrown_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    EXPECT_EQ(typeid(e), typeid(Expected)) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

class CheckedWrapperTest : public ::testing::Test {
 protected:
  CheckedWrapperTest() : easy_(curl_easy_init()), multi_(curl_multi_init()), url_(curl_url()) {}

  const fault::Reset reset_;
  CurlEasyPtr easy_;
  CurlMultiPtr multi_;
  CurlUrlPtr url_;
};

TEST_F(CheckedWrapperTest, RefusalsThrowTheirTypeWithTheOptionName) {
  fault::fail_next("curl_easy_setopt", CURLE_UNKNOWN_OPTION, 0, 1, CURLOPT_CAPATH);
  EXPECT_EQ(thrown_text<std::runtime_error>([&] {
              checked_easy_setopt(easy_.get(), WENVO_OPTION(CURLOPT_CAPATH), "/etc/ssl/certs");
            }),
            std::string("curl_easy_setopt(CURLOPT_CAPATH) failed: ") +
                curl_easy_strerror(CURLE_UNKNOWN_OPTION));

  fault::fail_next("curl_multi_setopt", CURLM_UNKNOWN_OPTION);
  EXPECT_EQ(thrown_text<std::runtime_error>([&] {
              checked_multi_setopt(multi_.get(), WENVO_OPTION(CURLMOPT_TIMERDATA), nullptr);
            }),
            std::string("curl_multi_setopt(CURLMOPT_TIMERDATA) failed: ") +
                curl_multi_strerror(CURLM_UNKNOWN_OPTION));

  // A real refusal by libcurl's URL parser: the code is printed as a number, not as text.
  const CurlUrlPtr probe(curl_url());
  const int code = curl_url_set(probe.get(), CURLUPART_PORT, "99999", 0);
  ASSERT_NE(code, CURLUE_OK);
  EXPECT_EQ(thrown_text<std::invalid_argument>(
                [&] { checked_url_set(url_.get(), WENVO_OPTION(CURLUPART_PORT), "99999"); }),
            "curl_url_set(CURLUPART_PORT) failed with error code " + std::to_string(code));
}

TEST_F(CheckedWrapperTest, LongTextsAreCutTo1023Characters) {
  const std::string name(2000, 'N');
  fault::fail_always("curl_easy_setopt", CURLE_UNKNOWN_OPTION);
  fault::fail_always("curl_multi_setopt", CURLM_UNKNOWN_OPTION);
  const struct {
    const char* wrapper;
    std::function<std::string()> run;
    std::string start;
  } cases[] = {
      {"easy",
       [&] {
         return thrown_text<std::runtime_error>(
             [&] { checked_easy_setopt(easy_.get(), CURLOPT_CAPATH, name.c_str(), "x"); });
       },
       "curl_easy_setopt(NNN"},
      {"multi",
       [&] {
         return thrown_text<std::runtime_error>([&] {
           checked_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, name.c_str(), nullptr);
         });
       },
       "curl_multi_setopt(NNN"},
      {"url",
       [&] {
         return thrown_text<std::invalid_argument>(
             [&] { checked_url_set(url_.get(), CURLUPART_PORT, name.c_str(), "-1"); });
       },
       "curl_url_set(NNN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wrapper);
    const std::string text = c.run();
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_EQ(text.substr(0, c.start.size()), c.start);
    EXPECT_EQ(text.find_first_not_of('N', c.start.size()), std::string::npos);
  }
}

TEST_F(CheckedWrapperTest, SuccessfulCallsWriteNothingAndTakeEffect) {
  int marker = 0;
  bool threw = false;
  const test::Output output = capture_output([&] {
    try {
      checked_easy_setopt(easy_.get(), WENVO_OPTION(CURLOPT_PRIVATE), &marker);
      checked_multi_setopt(multi_.get(), WENVO_OPTION(CURLMOPT_MAXCONNECTS), 3L);
      checked_url_set(url_.get(), WENVO_OPTION(CURLUPART_HOST), "192.0.2.10");
    } catch (...) {
      threw = true;
    }
  });
  EXPECT_FALSE(threw);
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(output.out, "");

  void* back = nullptr;
  curl_easy_getinfo(easy_.get(), CURLINFO_PRIVATE, &back);
  EXPECT_EQ(back, &marker);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(url_.get(), CURLUPART_HOST, &host, 0), CURLUE_OK);
  const std::unique_ptr<char, CurlUrlFree> owned(host);
  EXPECT_STREQ(host, "192.0.2.10");
}

}  // namespace
}  // namespace wenvo::test
