// SPDX-License-Identifier: MIT
// Pause and resume against the simulator, in real time: a paused consumer leaves its socket
// unread, keeps its transfer through timeouts it would otherwise take for silence, does not take
// the backlog for a flood, and delivers everything in order once resumed, whichever callback
// paused or resumed it.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "integration_support.h"
#include "loop_bridge.h"

namespace wenvo::test {
namespace {

constexpr char kNoFramesPrefix[] = "<4>No frames received";

using PauseTest = IntegrationTest;

// Bytes waiting in the kernel's receive queue of socket `fd`.
int queued_bytes(int fd) {
  int queued = -1;
  EXPECT_EQ(ioctl(fd, FIONREAD, &queued), 0);
  return queued;
}

TEST_F(PauseTest, PausedSocketIsNotReadAndResumeDeliversTheBacklogInOrder) {
  start_sim("frames inf rate 0");
  ConsumerImpl& engine = make_engine(sim_->port());
  engine.connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 100; }, 20s));

  // The transfer's socket, while libcurl watches it; a paused transfer's is not watched, nor
  // is that of a stream this fast while it waits for its turn after using its share.
  ASSERT_TRUE(run_until([&] { return engine.TEST_bridge().sockets().size() == 1u; }, 5s));
  const int fd = engine.TEST_bridge().sockets().begin()->first;
  engine.pause_from_application();
  const std::size_t at_pause = payload_count();
  EXPECT_TRUE(stats().paused);
  run_for(300ms);
  // The device fills the queue as fast as it can; a reader would drain it again.
  int queued = queued_bytes(fd);
  ASSERT_GT(queued, 0);
  for (int step = 0; step < 100; ++step) {
    run_for(10ms);
    const int now = queued_bytes(fd);
    ASSERT_GE(now, queued) << "the receive queue was read at step " << step;
    queued = now;
  }
  // The bytes pile up in the kernel until TCP's window closes (how far depends on how much
  // the kernel grew the buffer before the pause; at least its initial room).
  EXPECT_GT(queued, 32 * 1024);
  EXPECT_EQ(payload_count(), at_pause);

  engine.resume_from_application();
  EXPECT_FALSE(stats().paused);
  // Every queued byte is a frame of about 50 bytes.
  const std::size_t backlog = static_cast<std::size_t>(queued) / 64;
  ASSERT_TRUE(run_until([&] { return payload_count() >= at_pause + backlog; }, 20s));
  expect_stream(0, payload_count());
  EXPECT_EQ(stats().transfers_started, 1u);
  EXPECT_EQ(error_count(), 0u);
}

// An application that resumes many consumers at once (a publisher catching up after its
// broker's outage, say): their backlogs are unpaused a few transfers a turn, so that no pass
// of the loop reads every one of them. Without that, one call into libcurl read them all.
TEST_F(PauseTest, ConsumersResumedTogetherAreReadAFewPerPass) {
  constexpr std::size_t kConsumers = 96;
  start_sim(std::nullopt, {"--payload-size", "1024", "--rate", "200"});
  struct Device {
    std::unique_ptr<Consumer> consumer;
    std::size_t frames = 0;
    std::uint64_t resumed_frame_iteration = 0;  // of its first frame after the resume; 0: none
  };
  std::vector<Device> devices(kConsumers);
  bool resumed = false;
  for (Device& device : devices) {
    device.consumer = std::make_unique<Consumer>(loop_.get());
    device.consumer->set_host("127.0.0.1", sim_->port(), kUser, kPassword, "");
    device.consumer->set_flood_limit(0);
    device.consumer->set_data_callback(
        [&device, &resumed, this](const unsigned char*, std::size_t) {
          ++device.frames;
          if (resumed && device.resumed_frame_iteration == 0) {
            std::uint64_t iteration = 0;
            sd_event_get_iteration(loop_.get(), &iteration);
            device.resumed_frame_iteration = iteration + 1;
          }
        });
    device.consumer->set_error_callback(
        [](int code, const char* text) { ADD_FAILURE() << "reported " << code << " " << text; });
    device.consumer->connect();
  }
  ASSERT_TRUE(run_until(
      [&] {
        return std::all_of(devices.begin(), devices.end(),
                           [](const Device& device) { return device.frames >= 10; });
      },
      30s));
  for (Device& device : devices) device.consumer->pause();
  // Every socket fills with what the device sends meanwhile.
  run_for(500ms);
  resumed = true;
  for (Device& device : devices) device.consumer->resume();
  ASSERT_TRUE(run_until(
      [&] {
        return std::all_of(devices.begin(), devices.end(), [](const Device& device) {
          return device.resumed_frame_iteration != 0;
        });
      },
      30s));
  std::map<std::uint64_t, std::size_t> resumed_in;
  for (const Device& device : devices) ++resumed_in[device.resumed_frame_iteration];
  std::size_t most = 0;
  for (const auto& [iteration, count] : resumed_in) most = std::max(most, count);
  EXPECT_LE(most, LoopBridge::kResumesPerTurn) << "over " << resumed_in.size() << " passes";
}

// A timeout that a pause outlasts is not taken for a silent device.
struct SuspendedTimerCase {
  const char* name;
  std::chrono::milliseconds frame_timeout;
  std::chrono::milliseconds first_frame_timeout;
  std::size_t frames_before_pause;  // 0: paused before connect()
};

void PrintTo(const SuspendedTimerCase& c, std::ostream* os) { *os << c.name; }

class PauseTimerTest : public IntegrationTest,
                       public ::testing::WithParamInterface<SuspendedTimerCase> {};

TEST_P(PauseTimerTest, PauseLongerThanTheTimeoutKeepsTheTransfer) {
  const SuspendedTimerCase& c = GetParam();
  start_sim("frames inf");
  Consumer& consumer = make_consumer(sim_->port());
  consumer.set_frame_timeout(c.frame_timeout);
  consumer.set_first_frame_timeout(c.first_frame_timeout);
  if (c.frames_before_pause == 0) consumer.pause();
  consumer.connect();
  if (c.frames_before_pause != 0) {
    ASSERT_TRUE(run_until([&] { return payload_count() >= c.frames_before_pause; }, 20s));
    consumer.pause();
  }
  const std::size_t at_pause = payload_count();
  run_for(1500ms);
  EXPECT_EQ(payload_count(), at_pause);
  EXPECT_EQ(log_->count_prefix(kNoFramesPrefix), 0);
  EXPECT_EQ(stats().transfers_started, 1u);

  consumer.resume();
  ASSERT_TRUE(run_until([&] { return payload_count() >= at_pause + 20; }, 20s));
  expect_stream(0, payload_count());
  EXPECT_EQ(log_->count_prefix(kNoFramesPrefix), 0);
  EXPECT_EQ(stats().transfers_started, 1u);
  EXPECT_EQ(stats().reconnect_attempts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, PauseTimerTest,
                         ::testing::Values(SuspendedTimerCase{"NoFrames", 300ms, 0ms, 5},
                                           SuspendedTimerCase{"FirstFrame", 5000ms, 300ms, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PauseTest, NoFramesWindowRestartsOnResume) {
  start_sim("frames 5; silence");
  Consumer& consumer = make_consumer(sim_->port());
  consumer.set_frame_timeout(500ms);
  recorder_.on_payload = [&](const std::string&) {
    if (payload_count() == 5) consumer.pause();
  };
  consumer.connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 5; }, 20s));
  run_for(1200ms);
  EXPECT_EQ(stats().transfers_started, 1u);

  recorder_.on_payload = nullptr;
  const SteadyClock::time_point resumed = SteadyClock::now();
  consumer.resume();
  // The device stays silent: the timeout comes a whole window after the resume, not at once
  // for the frame found before the pause.
  ASSERT_TRUE(run_until([&] { return transfer_starts_.size() >= 2; }, 10s));
  EXPECT_GE(seconds_between(resumed, transfer_starts_[1]), 0.45);
  EXPECT_EQ(log_->count("<4>No frames received in 0.5 seconds, reconnecting."), 1);
}

TEST_F(PauseTest, StreamThatEndedDuringAPauseEndsAfterResumeLikeAnyTransfer) {
  start_sim("frames 8 rate 0; close\nframes inf");
  Consumer& consumer = make_consumer(sim_->port());
  consumer.set_reconnect_policy(10, 100ms);
  recorder_.on_payload = [&](const std::string&) {
    if (payload_count() == 2) consumer.pause();
  };
  consumer.connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 2; }, 20s));
  // The device has sent everything and closed meanwhile; nobody has noticed yet.
  run_for(700ms);
  EXPECT_EQ(payload_count(), 2u);
  EXPECT_EQ(stats().transfers_started, 1u);
  EXPECT_EQ(stats().state, ConnectionState::kStreaming);

  recorder_.on_payload = nullptr;
  consumer.resume();
  // The frames sent before the end come first, then the usual reconnection.
  ASSERT_TRUE(run_until([&] { return payload_count() >= 8 + 10; }, 20s));
  expect_stream(0, 8);
  expect_stream(8, payload_count());
  EXPECT_EQ(stats().transfers_started, 2u);
  EXPECT_EQ(stats().last_completion_code, 200);
  EXPECT_EQ(error_count(), 0u);
}

// The engine's clock for the flood guard, moved past the grace period by the test.
SteadyClock::duration clock_offset{};
ConsumerImpl::Clock::time_point offset_now() { return ConsumerImpl::Clock::now() + clock_offset; }

TEST_F(PauseTest, BacklogFoundAtOnceAfterResumeIsNoFlood) {
  clock_offset = {};
  start_sim("frames inf rate 10");
  ConsumerImpl& engine = make_engine(sim_->port());
  engine.TEST_set_clock(&offset_now);
  engine.connect();
  ASSERT_TRUE(run_until([&] { return payload_count() >= 3; }, 20s));
  // Past the grace period: the guard counts.
  clock_offset = 11s;
  ASSERT_TRUE(run_until([&] { return payload_count() >= 6; }, 20s));
  EXPECT_FALSE(engine.TEST_frame_times().empty());

  engine.pause_from_application();
  const std::size_t at_pause = payload_count();
  run_for(3s);
  const SteadyClock::time_point resumed = SteadyClock::now();
  engine.resume_from_application();
  ASSERT_TRUE(run_until([&] { return payload_count() >= at_pause + 25; }, 20s));
  // The premise: more frames found within a second than the guard allows.
  const auto in_first_second =
      std::count_if(recorder_.payload_times.begin() + static_cast<std::ptrdiff_t>(at_pause),
                    recorder_.payload_times.end(),
                    [&](SteadyClock::time_point t) { return seconds_between(resumed, t) < 1.0; });
  EXPECT_GT(in_first_second, 20);
  EXPECT_EQ(error_count(), 0u);
  EXPECT_EQ(stats().floods_detected, 0u);
  expect_stream(0, payload_count());
  clock_offset = {};
}

// Pause and resume called from each callback. A row arms its hooks; unless it resumes
// itself, the test checks that delivery stops, then resumes from outside.
struct CallbackCase {
  const char* name;
  const char* scenario;
  std::function<void(Consumer&, Recorder&)> arm;
  std::optional<std::size_t> frozen_at;  // frames delivered when the pause took hold
  std::size_t first_response_frames;     // frames of a first response, before a reconnection
  std::size_t errors;
  bool resumes_itself = false;
};

void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

class PauseCallbackTest : public IntegrationTest,
                          public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(PauseCallbackTest, DeliveryStopsAndEverythingFollowsInOrder) {
  const CallbackCase& c = GetParam();
  start_sim(c.scenario);
  Consumer& consumer = make_consumer(sim_->port());
  consumer.set_reconnect_policy(10, 100ms);
  c.arm(consumer, recorder_);
  consumer.connect();

  std::size_t at_pause = 0;
  if (!c.resumes_itself) {
    ASSERT_TRUE(run_until([&] { return stats().paused && payload_count() > 0; }, 20s));
    at_pause = payload_count();
    if (c.frozen_at) {
      EXPECT_EQ(at_pause, *c.frozen_at);
    }
    run_for(700ms);
    EXPECT_EQ(payload_count(), at_pause);
    consumer.resume();
  }
  ASSERT_TRUE(run_until([&] { return payload_count() >= at_pause + 30; }, 20s));
  EXPECT_FALSE(stats().paused);
  const std::size_t first = c.first_response_frames;
  expect_stream(0, first);
  expect_stream(first, payload_count());
  EXPECT_EQ(stats().transfers_started, first == 0 ? 1u : 2u);
  EXPECT_EQ(error_count(), c.errors);
}

const CallbackCase kCallbackCases[] = {
    {"DataCallbackPauses", "frames inf",
     [](Consumer& consumer, Recorder& recorder) {
       recorder.on_payload = [&](const std::string&) {
         if (recorder.payloads.size() == 5) consumer.pause();
       };
     },
     5, 0, 0},
    {"DataCallbackPausesAndResumes", "frames inf",
     [](Consumer& consumer, Recorder& recorder) {
       recorder.on_payload = [&](const std::string&) {
         if (recorder.payloads.size() == 5) {
           consumer.pause();
           consumer.resume();
         }
       };
     },
     std::nullopt, 0, 0, true},
    {"StateCallbackPausesWhenStreaming", "frames inf",
     [](Consumer& consumer, Recorder&) {
       consumer.set_state_callback([&](ConnectionState state) {
         if (state == ConnectionState::kStreaming) consumer.pause();
       });
     },
     std::nullopt, 0, 0},
    {"StateCallbackResumesWhenConnecting", "frames inf",
     [](Consumer& consumer, Recorder&) {
       consumer.pause();
       consumer.set_state_callback([&](ConnectionState state) {
         if (state == ConnectionState::kConnecting) consumer.resume();
       });
     },
     std::nullopt, 0, 0, true},
    {"LogCallbackPausesOnTheReconnectionNotice", "frames 3; close\nframes inf",
     [](Consumer& consumer, Recorder&) {
       consumer.set_log_callback([&](int, const char* line) {
         if (std::strncmp(line, "Receiving data again", 20) == 0) consumer.pause();
       });
     },
     3, 3, 0},
    {"ErrorCallbackPausesAndReconnects", "frames 3; invalid\nframes inf",
     [](Consumer& consumer, Recorder& recorder) {
       recorder.on_error = [&](int, const std::string&) {
         consumer.pause();
         consumer.connect();
       };
     },
     3, 3, 1},
};

INSTANTIATE_TEST_SUITE_P(Callbacks, PauseCallbackTest, ::testing::ValuesIn(kCallbackCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wenvo::test
