// SPDX-License-Identifier: MIT
// The fixture of the integration tests: one private sd-event loop per test driven in small
// steps, one simulator, the library's log lines captured as they are written, a recorder of
// what reaches the application (with arrival times), and the times at which transfers started.

#ifndef WENVO_TESTS_INTEGRATION_SUPPORT_H_
#define WENVO_TESTS_INTEGRATION_SUPPORT_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "consumer_impl.h"
#include "device_sim.h"
#include "device_url.h"
#include "expected_texts.h"
#include "loop.h"
#include "payload.h"
#include "recorder.h"
#include "refusing_port.h"
#include "wenvo/consumer.h"

namespace wenvo {

inline void PrintTo(ConnectionState state, std::ostream* os) {
  *os << connection_state_name(state);
}

}  // namespace wenvo

namespace wenvo::test {

using namespace std::chrono_literals;

// One loop, one simulator, and either a Consumer or a bare engine per test. Every test
// also checks that the password never shows up in a log line or a reported text.
class IntegrationTest : public ::testing::Test {
 protected:
  static constexpr char kUser[] = "admin";
  static constexpr char kPassword[] = "pw-Zq81xRk";
  static constexpr std::uint64_t kSeed = 11;

  void TearDown() override {
    consumer_.reset();
    engine_.reset();
    const std::string log = log_->text();
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    for (const Recorder::Error& error : recorder_.errors) {
      EXPECT_EQ(error.text.find(kPassword), std::string::npos) << error.text;
    }
    if (HasFailure()) std::printf("---- library log ----\n%s---------------------\n", log.c_str());
  }

  // Starts the simulator with `scenario` (when given) and the stream arguments.
  DeviceSim& start_sim(std::optional<std::string> scenario, std::vector<std::string> args = {}) {
    DeviceSim::Options options;
    options.scenario = scenario.value_or("");
    options.password = kPassword;
    options.args = {"--seed", std::to_string(kSeed), "--payload-size", "40", "--rate", "20"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    sim_ = std::make_unique<DeviceSim>(options);
    return *sim_;
  }

  // A Consumer on the fixture's loop with the recorder's callbacks, aimed at `port`.
  Consumer& make_consumer(int port, const std::string& serial = "",
                          const std::string& password = kPassword) {
    consumer_ = std::make_unique<Consumer>(loop_.get());
    consumer_->set_host("127.0.0.1", port, kUser, password, serial);
    recorder_.attach(*consumer_);
    return *consumer_;
  }

  // A bare engine, for tests that reach it through its TEST_ calls.
  ConsumerImpl& make_engine(int port) {
    engine_ = std::make_unique<ConsumerImpl>(loop_.get());
    engine_->replace_url(device_url("127.0.0.1", port));
    engine_->TEST_set_credentials(kUser, kPassword);
    engine_->replace_data_callback(recorder_.data_callback());
    engine_->replace_error_callback(recorder_.error_callback());
    return *engine_;
  }

  ConsumerStats stats() const {
    if (consumer_) return consumer_->stats();
    if (engine_) return engine_->stats();
    return {};
  }

  // Notes the time of every transfer start seen so far.
  void poll_transfers() { note_transfer_starts(transfer_starts_, stats().transfers_started); }

  // Dispatches the loop in steps of at most 10 ms until `done()` holds or `timeout`
  // passes; returns `done()`. Before every check of `done()` it notes transfer starts and
  // runs after_step_.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return test::run_until(
        loop_.get(),
        [&] {
          poll_transfers();
          if (after_step_) after_step_();
          return done();
        },
        timeout, 10ms);
  }
  void run_for(std::chrono::milliseconds duration) {
    run_until([] { return false; }, duration);
  }

  std::size_t payload_count() const { return recorder_.payloads.size(); }
  std::size_t error_count() const { return recorder_.errors.size(); }

  // When a watched log line first showed up, and how many payloads had come by then.
  struct LineSeen {
    std::optional<SteadyClock::time_point> at;
    std::size_t payloads = 0;
  };

  // Watches, between loop steps, for the first log line that starts with `prefix`; the
  // result fills in as run_until() and run_for() dispatch. Takes over after_step_.
  const LineSeen& watch_for_line(std::string prefix) {
    line_seen_ = {};
    after_step_ = [this, prefix = std::move(prefix)] {
      if (!line_seen_.at && log_->count_prefix(prefix) > 0) {
        line_seen_.at = SteadyClock::now();
        line_seen_.payloads = payload_count();
      }
    };
    return line_seen_;
  }

  // Payloads [from, to) must be frames 0, 1, ... of one simulator response.
  void expect_stream(std::size_t from, std::size_t to) const {
    ASSERT_LE(to, recorder_.payloads.size());
    for (std::size_t i = from; i < to; ++i) {
      EXPECT_EQ(sim::verify_payload(kSeed, i - from, recorder_.payloads[i]), "") << "payload " << i;
    }
  }

  // Nothing is armed any more: no transfer starts during `quiet`.
  void expect_no_further_transfer(std::chrono::milliseconds quiet = 1500ms) {
    const std::uint64_t before = stats().transfers_started;
    run_for(quiet);
    EXPECT_EQ(stats().transfers_started, before);
  }

  // Declared first so it is destroyed last: it sees everything, teardown included.
  std::unique_ptr<LogCapture> log_ = std::make_unique<LogCapture>();
  LoopPtr loop_ = new_loop();
  std::unique_ptr<DeviceSim> sim_;
  Recorder recorder_;
  std::unique_ptr<Consumer> consumer_;
  std::unique_ptr<ConsumerImpl> engine_;
  std::vector<SteadyClock::time_point> transfer_starts_;
  std::function<void()> after_step_;
  LineSeen line_seen_;
};

}  // namespace wenvo::test

#endif  // WENVO_TESTS_INTEGRATION_SUPPORT_H_
