// SPDX-License-Identifier: MIT
// A hostile device beside good ones on one loop: whatever it sends, the good consumers get
// every frame and no report, the application's own timer on the loop keeps time, and
// silent streams beside it are restarted when their timeout says.

#include <gtest/gtest.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "device_sim.h"
#include "payload.h"
#include "reliability_support.h"
#include "wenvo/consumer.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSeed = 9;
constexpr std::size_t kGoodConsumers = 5;
constexpr std::chrono::milliseconds kTick = 20ms;

std::unique_ptr<DeviceSim> start_sim(const std::string& scenario, const char* rate = "20") {
  DeviceSim::Options options;
  options.args = {"--seed", std::to_string(kSeed), "--payload-size", "48", "--rate", rate};
  options.scenario = scenario;
  return std::make_unique<DeviceSim>(options);
}

// The application's periodic timer: how late each of its expiries ran.
class AppTimer {
 public:
  explicit AppTimer(sd_event* loop) {
    std::uint64_t now = 0;
    sd_event_now(loop, CLOCK_MONOTONIC, &now);
    // Accuracy 1 µs: with 0, sd-event may hold the timer up to 250 ms to coalesce wake-ups.
    EXPECT_GE(sd_event_add_time(loop, &source_, CLOCK_MONOTONIC, now + period_usec(), 1,
                                &AppTimer::expired, this),
              0);
    sd_event_source_set_enabled(source_, SD_EVENT_ON);
  }
  ~AppTimer() { sd_event_source_unref(source_); }
  AppTimer(const AppTimer&) = delete;
  AppTimer& operator=(const AppTimer&) = delete;

  std::vector<double> lateness_ms;

 private:
  static std::uint64_t period_usec() {
    return static_cast<std::uint64_t>(std::chrono::microseconds(kTick).count());
  }
  static int expired(sd_event_source* source, std::uint64_t usec, void* userdata) {
    auto* const self = static_cast<AppTimer*>(userdata);
    const std::uint64_t now = monotonic_usec();
    self->lateness_ms.push_back(static_cast<double>(now - usec) / 1000.0);
    sd_event_source_set_time(source, now + period_usec());
    return 0;
  }
  sd_event_source* source_ = nullptr;
};

struct Good {
  std::unique_ptr<Consumer> consumer;
  Recorder recorder;
};

struct HostileCase {
  const char* name;
  const char* scenario;
  std::size_t hostile_max_frame_size;  // 0: the library's default
  // Of the hostile consumer's last failure, once its device has been at it for a while; kNone:
  // its stream may be cut or not.
  FailureKind hostile_kind;
  int hostile_code;
  bool hostile_retried;  // the failure is retried (else reported at once)
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileNeighbourTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  void add_good(const DeviceSim& sim, std::vector<std::unique_ptr<Good>>& into,
                std::chrono::milliseconds frame_timeout = kDefaultFrameTimeout) {
    auto good = std::make_unique<Good>();
    good->consumer = std::make_unique<Consumer>(loop_.get());
    good->consumer->set_host("127.0.0.1", sim.port(), "admin", "secret", "");
    good->consumer->set_frame_timeout(frame_timeout);
    good->consumer->set_reconnect_policy(kDefaultMaxReconnectAttempts, 100ms);
    good->recorder.attach(*good->consumer);
    good->consumer->connect();
    into.push_back(std::move(good));
  }

  // The hostile device's consumer: flood guard off, so that its device goes on.
  void add_hostile(const DeviceSim& sim, std::size_t max_frame_size) {
    hostile_ = std::make_unique<Consumer>(loop_.get());
    hostile_->set_host("127.0.0.1", sim.port(), "admin", "secret", "");
    hostile_->set_flood_limit(0);
    if (max_frame_size != 0) hostile_->set_max_frame_size(max_frame_size);
    hostile_->set_reconnect_policy(0, 200ms);
    hostile_->set_data_callback([this](const unsigned char*, std::size_t) { ++hostile_frames_; });
    hostile_->set_error_callback([](int, const char*) {});
    hostile_->connect();
  }

  LoopPtr loop_ = new_loop();
  std::unique_ptr<Consumer> hostile_;
  std::uint64_t hostile_frames_ = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// Every good consumer got every frame of the `ran` seconds, in order and without a report, and
// the application's timer kept its time, within generous bounds for a loaded machine: a loop
// held inside one device's reads or decoding was seconds late.
void expect_neighbours_unharmed(const std::vector<std::unique_ptr<Good>>& goods,
                                const AppTimer& timer, double ran) {
  for (std::size_t i = 0; i < goods.size(); ++i) {
    SCOPED_TRACE("good consumer " + std::to_string(i));
    const Good& good = *goods[i];
    const ConsumerStats& stats = good.consumer->stats();
    EXPECT_TRUE(good.recorder.errors.empty());
    EXPECT_EQ(stats.transfers_started, 1u);
    EXPECT_EQ(stats.floods_detected, 0u);
    EXPECT_EQ(stats.state, ConnectionState::kStreaming);
    // 20 frames a second, from frame 0 without a gap.
    EXPECT_GE(static_cast<double>(good.recorder.payloads.size()), ran * 10);
    for (std::size_t f = 0; f < good.recorder.payloads.size(); ++f) {
      ASSERT_EQ(sim::verify_payload(kSeed, f, good.recorder.payloads[f]), "") << "frame " << f;
    }
  }
  const double expected_ticks = ran * 1000.0 / static_cast<double>(kTick.count());
  EXPECT_GE(static_cast<double>(timer.lateness_ms.size()), expected_ticks * 0.5);
  EXPECT_LT(percentile(timer.lateness_ms, 0.99), 200.0);
}

TEST_P(HostileNeighbourTest, GoodConsumersAndTheApplicationsTimerKeepTheirTime) {
  const HostileCase& c = GetParam();
  const auto good_sim = start_sim("frames inf");
  const auto hostile_sim = start_sim(c.scenario);
  std::vector<std::unique_ptr<Good>> goods;
  for (std::size_t i = 0; i < kGoodConsumers; ++i) add_good(*good_sim, goods);
  add_hostile(*hostile_sim, c.hostile_max_frame_size);
  const AppTimer timer(loop_.get());

  constexpr auto kRun = 3s;
  const auto started = SteadyClock::now();
  run_for(loop_.get(), kRun);
  expect_neighbours_unharmed(goods, timer, seconds_between(started, SteadyClock::now()));

  // The hostile device is still read (its stream is not simply starved), or ended as it
  // should be.
  if (c.hostile_kind == FailureKind::kNone) {
    EXPECT_GT(hostile_frames_ + hostile_->stats().error_body_bytes, 0u);
  } else {
    EXPECT_EQ(hostile_->stats().last_failure.kind, c.hostile_kind);
    EXPECT_EQ(hostile_->stats().last_failure.code, c.hostile_code);
    if (c.hostile_retried) {
      EXPECT_GE(hostile_->stats().transfers_started, 2u);
    }
  }
}

// Under the library's own maximum frame size a device may announce 2^31 - 1 bytes and send
// bytes without end: the frame is decoded as it arrives, a delivery at a time, so neither its
// growth nor its decoding holds the loop, and it keeps no room for the fields it skips. The
// device is read all the while, and its frame, if it completes, is refused as invalid (its
// filler leaves a tag without a value at the end).
TEST_F(HostileNeighbourTest, AMaximalFrameUnderTheLibraryDefaultHoldsNoNeighbourUp) {
  const auto good_sim = start_sim("frames inf");
  const auto hostile_sim = start_sim("hex ff ff ff 7f; endless");
  std::vector<std::unique_ptr<Good>> goods;
  for (std::size_t i = 0; i < kGoodConsumers; ++i) add_good(*good_sim, goods);
  add_hostile(*hostile_sim, 0);
  const AppTimer timer(loop_.get());

  const auto started = SteadyClock::now();
  run_for(loop_.get(), 4s);
  const double ran = seconds_between(started, SteadyClock::now());
  expect_neighbours_unharmed(goods, timer, ran);

  EXPECT_EQ(hostile_frames_, 0u);
  const Failure& failure = hostile_->stats().last_failure;
  EXPECT_TRUE(failure.kind == FailureKind::kNone ||
              (failure.kind == FailureKind::kProtocol && failure.code == kErrorProtocol))
      << failure.text;
  hostile_->disconnect();
  const std::vector<SimRequest> requests = hostile_sim->wait_for_requests(1, 10s);
  ASSERT_FALSE(requests.empty());
  // Read at no mean rate beside the others: 4 MiB a second is far below what loopback gives.
  EXPECT_GT(static_cast<double>(requests.front().bytes), ran * (4 << 20));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, HostileNeighbourTest,
    ::testing::Values(
        HostileCase{"EndlessEmptyFrames", "empties", 0, FailureKind::kNone, 0, false},
        // A 64 MiB frame announced, then bytes without end: the frame completes, does not
        // parse, and the hostile stream is cut; its reads meanwhile are the neighbours' load.
        HostileCase{"LongFrameThenEndlessBytes", "hex ff ff ff 03; endless", 64 << 20,
                    FailureKind::kProtocol, kErrorProtocol, false},
        // An error body that never ends is cut after 64 KiB, as a failed attempt of its
        // status, and the attempt is retried.
        HostileCase{"EndlessErrorBody", "status 500 endless", 0, FailureKind::kHttpStatus, 500,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// Silent streams beside a device that keeps its socket readable are judged on time.
TEST_F(HostileNeighbourTest, SilentStreamsBesideABusySocketAreRestartedOnTime) {
  constexpr int kSilent = 5;
  std::string scenario;
  for (int i = 0; i < kSilent; ++i) scenario += "frames 3; silence\n";
  const auto silent_sim = start_sim(scenario + "frames inf");
  const auto hostile_sim = start_sim("empties");
  add_hostile(*hostile_sim, 0);
  std::vector<std::unique_ptr<Good>> silent;
  constexpr auto kTimeout = 1000ms;
  for (int i = 0; i < kSilent; ++i) add_good(*silent_sim, silent, kTimeout);

  const auto started = SteadyClock::now();
  ASSERT_TRUE(run_until(
      loop_.get(),
      [&] {
        return std::all_of(silent.begin(), silent.end(), [](const auto& s) {
          return s->consumer->stats().transfers_started >= 2;
        });
      },
      8s));
  // Three frames at 20 a second, the 1 s timeout, the 100 ms delay: about 1.3 s.
  EXPECT_LT(seconds_between(started, SteadyClock::now()), 5.0);
  for (const auto& s : silent) {
    EXPECT_TRUE(s->recorder.errors.empty());
    EXPECT_EQ(s->consumer->stats().last_failure.kind, FailureKind::kNoFrames);
  }
}

}  // namespace
}  // namespace wenvo::test
