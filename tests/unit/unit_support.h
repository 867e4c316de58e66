// SPDX-License-Identifier: MIT
// Helpers of the unit tests: the shared ones of tests/support/common, and harnesses for an
// engine or a Consumer whose transfers never touch the network: the tests play libcurl's part
// by calling the write callback directly.

#ifndef WENVO_TESTS_UNIT_SUPPORT_H_
#define WENVO_TESTS_UNIT_SUPPORT_H_

#include <gtest/gtest.h>
#include <systemd/sd-event.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "consumer_impl.h"
#include "device_url.h"
#include "expected_texts.h"
#include "fault_injection.h"
#include "loop.h"
#include "process.h"
#include "recorder.h"
#include "reference_codec.h"

namespace wenvo::test {

inline const ErrorReport kInvalidFrame{expected::kProtocolCode, expected::kInvalidFrameText};
inline const ErrorReport kFloodReport{expected::kProtocolCode, expected::kFloodText};

// The enabled state of an event source, SD_EVENT_OFF, SD_EVENT_ON or SD_EVENT_ONESHOT.
inline int enabled_state(sd_event_source* source) {
  int state = -1;
  EXPECT_GE(sd_event_source_get_enabled(source, &state), 0);
  return state;
}

// What a harness's callbacks were handed; payloads_ and errors_ name the recorder's lists.
// A base, so that the recorder outlives the engine whose callbacks write to it.
struct Recording {
  Recorder recorder_;
  std::vector<std::string>& payloads_ = recorder_.payloads;
  std::vector<Recorder::Error>& errors_ = recorder_.errors;
};

// An engine on a private loop with recording callbacks and a current easy handle, so that
// bytes fed to the write callback belong to a live transfer.
class EngineHarness : public Recording {
 public:
  EngineHarness() : loop_(new_loop()), engine_(std::make_unique<ConsumerImpl>(loop_.get())) {
    engine_->replace_data_callback(
        [record = recorder_.data_callback()](const unsigned char* data, size_t size) {
          EXPECT_NE(data, nullptr);
          record(data, size);
        });
    engine_->replace_error_callback(recorder_.error_callback());
    engine_->TEST_set_transfer(CurlEasyPtr(curl_easy_init()));
  }

  ConsumerImpl& engine() { return *engine_; }
  sd_event* loop() { return loop_.get(); }
  std::unique_ptr<ConsumerImpl>& engine_ptr() { return engine_; }

  // Hands `bytes` to the write callback as libcurl would; returns what it reports as taken.
  ssize_t feed(const Bytes& bytes) { return feed_to(engine_.get(), bytes); }

  static ssize_t feed_to(ConsumerImpl* engine, const Bytes& bytes) {
    // The write callback only reads the bytes; libcurl's signature lacks the const.
    return body_write_function()(const_cast<char*>(bytes.data()), 1, bytes.size(), engine);
  }

  std::string buffered() const {
    return std::string(engine_->TEST_receive_buffer().begin(),
                       engine_->TEST_receive_buffer().end());
  }

 private:
  LoopPtr loop_;
  std::unique_ptr<ConsumerImpl> engine_;
};

// A Consumer on a private loop with recording callbacks. libcurl never runs: the loop is not
// dispatched, and the engine is reached the way libcurl reaches it, through the transfer that
// connect() hands to CURLOPT_WRITEDATA. Needs wenvo_fault_injection for that record.
class ConsumerHarness : public Recording {
 public:
  ConsumerHarness() : loop_(new_loop()), consumer_(std::make_unique<Consumer>(loop_.get())) {}

  Consumer& consumer() { return *consumer_; }
  std::unique_ptr<Consumer>& consumer_ptr() { return consumer_; }
  sd_event* loop() { return loop_.get(); }
  LoopPtr take_loop() { return std::move(loop_); }

  // Host, port 80, user name, password, no serial; recording callbacks; connect().
  void connect_recording(const std::string& host = "192.0.2.10") {
    consumer_->set_host(host, 80, "user", "secret", "");
    recorder_.attach(*consumer_);
    consumer_->connect();
  }

  // The engine of the transfer set up last.
  static ConsumerImpl* engine_of_last_transfer() {
    const auto word = fault::last_value("curl_easy_setopt", CURLOPT_PRIVATE);
    EXPECT_TRUE(word.has_value()) << "no transfer was set up";
    if (!word) return nullptr;
    const auto* const transfer = reinterpret_cast<const Transfer*>(*word);
    return static_cast<ConsumerImpl*>(transfer->write_target());
  }

 private:
  LoopPtr loop_;
  std::unique_ptr<Consumer> consumer_;
};

// A test with one such engine and clean fault plans; the plans end before the engine goes.
class EngineTest : public ::testing::Test {
 protected:
  ConsumerImpl& engine() { return harness_.engine(); }

  EngineHarness harness_;
  const fault::Reset reset_;
};

}  // namespace wenvo::test

#endif  // WENVO_TESTS_UNIT_SUPPORT_H_
