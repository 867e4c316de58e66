// SPDX-License-Identifier: MIT
// Applying one device's settings: the defaults are the library's and apply cleanly; a value
// the library refuses comes back as text, the address told apart from the other settings.
#include <systemd/sd-event.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "consumer_settings.h"

namespace wenvo::feed {
namespace {

// An sd_event is reference counted, so the unique_ptr has to drop its reference with
// sd_event_unref() instead of deleting it.
struct EventUnref {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};

class ConsumerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sd_event_new() writes through a plain pointer, which loop_ then takes over. If the assertion
    // fails, SetUp() returns before a consumer is made on a null loop.
    sd_event* raw = nullptr;
    ASSERT_GE(sd_event_new(&raw), 0);
    loop_.reset(raw);
    consumer_ = std::make_unique<Consumer>(loop_.get());
  }
  // The valid starting point: each test alters a copy, so a refusal comes from the altered field
  // alone.
  static ConsumerSettings device() {
    ConsumerSettings s;
    s.host = "127.0.0.1";
    s.serial = "A1";
    return s;
  }
  // Declared before consumer_, since members are destroyed in reverse order and the consumer must
  // go before its loop.
  std::unique_ptr<sd_event, EventUnref> loop_;
  std::unique_ptr<Consumer> consumer_;
};

TEST_F(ConsumerSettingsTest, DefaultsAndBoundsApply) {
  EXPECT_TRUE(apply_settings(device(), *consumer_).ok());
  // Values at the edge of what is accepted: the highest port, the flood limit at its bound, a zero
  // frame timeout, a jitter of exactly 1 and an empty status list.
  ConsumerSettings s = device();
  s.port = 65535;
  s.user = "viewer";
  s.password = "pw";
  s.flood_limit = kMaxFloodLimit;
  s.frame_timeout = std::chrono::milliseconds(0);
  s.reconnect_growth = 2;
  s.reconnect_jitter = 1;
  s.final_statuses = {};
  s.final_kinds = {FailureKind::kTls};
  const SettingsError refused = apply_settings(s, *consumer_);
  EXPECT_TRUE(refused.ok()) << refused.text;
}

// One way to spoil a valid device. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits or underscores; `address` is the side of the split the error
// should fall on.
struct Refusal {
  const char* name;
  std::function<void(ConsumerSettings&)> change;
  bool address;
};

class RefusedSettingTest : public ConsumerSettingsTest,
                           public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedSettingTest, ComesBackAsText) {
  ConsumerSettings s = device();
  GetParam().change(s);
  const SettingsError refused = apply_settings(s, *consumer_);
  EXPECT_FALSE(refused.ok());
  // The refusal's text is printed on a mismatch, to show which setting was really refused.
  EXPECT_EQ(refused.address, GetParam().address) << refused.text;
  // The consumer keeps working for the next device.
  EXPECT_TRUE(apply_settings(device(), *consumer_).ok());
}

// Serial, port and host count as the address; the others do not. Several values sit just past a
// bound, such as kMaxFloodLimit + 1, -1 ms and status 99.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSettingTest,
    ::testing::Values(
        Refusal{"SerialWithABlank", [](ConsumerSettings& s) { s.serial = "A B"; }, true},
        Refusal{"PortZero", [](ConsumerSettings& s) { s.port = 0; }, true},
        Refusal{"EmptyHost", [](ConsumerSettings& s) { s.host.clear(); }, true},
        Refusal{"FloodLimitAboveItsBound",
                [](ConsumerSettings& s) { s.flood_limit = kMaxFloodLimit + 1; }, false},
        Refusal{"NegativeTimeout",
                [](ConsumerSettings& s) { s.connect_timeout = std::chrono::milliseconds(-1); },
                false},
        Refusal{"JitterAboveOne", [](ConsumerSettings& s) { s.reconnect_jitter = 2; }, false},
        Refusal{"StatusOutOfRange", [](ConsumerSettings& s) { s.final_statuses = {99}; }, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace wenvo::feed
