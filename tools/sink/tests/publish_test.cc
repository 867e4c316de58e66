// SPDX-License-Identifier: MIT
// wenvo-consume and wenvo-fleet publishing into real nats-server processes on loopback, the
// stream read back with the C client and compared with what the tools received.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-event.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device_sim.h"
#include "nats_sink.h"
#include "nats_test_support.h"
#include "payload.h"
#include "shard.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;

constexpr char kStream[] = "WENVO_TEST";

std::uint64_t header_number(const StoredMessage& message, const char* name) {
  const auto found = message.headers.find(name);
  return found == message.headers.end() ? 0 : std::stoull(found->second);
}

// A summary figure of the CLI's last "publishing: ..." line, e.g. "paused" in "paused 2x".
std::uint64_t summary_figure(const std::string& err, const std::string& name) {
  const std::regex figure(name + " ([0-9]+)");
  std::uint64_t value = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), figure); it != std::sregex_iterator();
       ++it) {
    value = std::stoull((*it)[1]);
  }
  return value;
}

// The segment files a disk buffer holds.
std::size_t buffer_segments(const std::string& directory) {
  std::size_t count = 0;
  if (DIR* const dir = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (std::strstr(entry->d_name, ".wbuf") != nullptr) ++count;
    }
    closedir(dir);
  }
  return count;
}

// The messages of one device, checked: every sequence number from 1 to the count exactly once,
// the headers of version 1, each payload one the simulator made.
void expect_one_device(const std::vector<StoredMessage>& messages, const std::string& serial) {
  ASSERT_FALSE(messages.empty()) << serial;
  std::set<std::uint64_t> seen;
  for (const StoredMessage& message : messages) {
    EXPECT_EQ(message.headers.at(sink::kHeaderVersion), "1");
    EXPECT_EQ(message.headers.at(sink::kHeaderSerial), serial);
    EXPECT_EQ(message.subject, "wenvo." + serial + ".frames");
    EXPECT_NE(header_number(message, sink::kHeaderReceived), 0u);
    const std::uint64_t seq = header_number(message, sink::kHeaderSeq);
    EXPECT_TRUE(seen.insert(seq).second) << serial << " frame " << seq << " stored twice";
    const std::uint64_t sent = sim::load_u64_le(
        reinterpret_cast<const std::uint8_t*>(message.data.data()) + sim::kPayloadSeqOffset);
    EXPECT_EQ(sim::verify_payload(1, sent, message.data), "") << serial << " frame " << seq;
  }
  EXPECT_EQ(*seen.begin(), 1u) << serial;
  EXPECT_EQ(*seen.rbegin(), seen.size()) << serial << ": frames missing";
}

// The CLI publishing `frames` frames of `sim` with small bounds, its payloads on standard
// output (--output raw, or `output`).
std::vector<std::string> consume_args(const DeviceSim& sim, const std::string& serial,
                                      const std::vector<std::string>& servers, int frames,
                                      const std::vector<std::string>& output = {"--output",
                                                                                "raw"}) {
  std::string urls;
  for (const std::string& server : servers) urls += (urls.empty() ? "" : ",") + server;
  std::vector<std::string> args = {WENVO_CONSUME_PATH,
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(sim.port()),
                                   "--serial",
                                   serial,
                                   "--publish",
                                   urls,
                                   "--create-stream",
                                   kStream,
                                   "--frames",
                                   std::to_string(frames),
                                   "--publish-max-pending",
                                   "40",
                                   "--publish-ack-timeout",
                                   "1",
                                   "--publish-drain-timeout",
                                   "60"};
  args.insert(args.end(), output.begin(), output.end());
  return args;
}

// kStalled: the broker stops answering (SIGSTOP) past the acknowledgement timeout and then
// goes on: the frames published again arrive after the first copies, which it stored.
enum class Fault { kNone, kDownAtStart, kKilledAndRestarted, kRestarted, kStalled };

struct BrokerCase {
  const char* name;
  Fault fault;
  std::vector<std::string> args = {};   // more options for the CLI
  const char* expected_line = nullptr;  // on its standard error
};

void PrintTo(const BrokerCase& c, std::ostream* out) { *out << c.name; }

class PublishToBroker : public ::testing::TestWithParam<BrokerCase> {};

// One device through one broker: everything the CLI received is in the stream once, byte for
// byte; with the broker away for a while, the device was paused meanwhile and nothing is
// lost or stored twice.
TEST_P(PublishToBroker, EveryFrameStoredOnce) {
  const BrokerCase& c = GetParam();
  TempDir dir("wenvo-publish");
  DeviceSim sim({"--rate", "200", "--payload-size", "64-300"});
  NatsServer broker(dir.path(), "n1");
  if (c.fault != Fault::kDownAtStart) broker.start();

  constexpr int kFrames = 800;
  const std::string raw = dir.path() + "/raw";
  const std::string err = dir.path() + "/err";
  std::vector<std::string> args = consume_args(sim, "DEV-1", {broker.url()}, kFrames);
  args.insert(args.end(), c.args.begin(), c.args.end());
  Child cli(args, raw, err);
  const auto paused = [&] {
    return read_text(err).find("pausing the device") != std::string::npos;
  };

  if (c.fault == Fault::kDownAtStart) {
    ASSERT_TRUE(wait_until(paused, 30s)) << read_text(err);
    if (c.expected_line) {
      ASSERT_TRUE(wait_until(
          [&] { return read_text(err).find(c.expected_line) != std::string::npos; }, 30s))
          << read_text(err);
    }
    broker.start();
  } else if (c.fault != Fault::kNone) {
    ASSERT_TRUE(wait_until([&] { return read_raw_frames(raw).size() >= 200; }, 30s))
        << read_text(err);
    if (c.fault == Fault::kStalled) {
      broker.signal(SIGSTOP);
      ASSERT_TRUE(wait_until(paused, 30s)) << read_text(err);
      // Past the one-second acknowledgement timeout and the retry after it.
      ASSERT_TRUE(wait_until(
          [&] { return read_text(err).find("publishing failed") != std::string::npos; }, 30s))
          << read_text(err);
      std::this_thread::sleep_for(500ms);
      broker.signal(SIGCONT);
    } else {
      broker.stop(c.fault == Fault::kKilledAndRestarted ? SIGKILL : SIGTERM);
      ASSERT_TRUE(wait_until(paused, 30s)) << read_text(err);
      broker.start();
    }
  }
  ASSERT_EQ(cli.wait(120s), 0) << read_text(err);

  const std::vector<std::string> frames = read_raw_frames(raw);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  const std::vector<StoredMessage> stored = read_stream(broker.url(), kStream);
  ASSERT_EQ(stored.size(), frames.size()) << read_text(err);
  expect_one_device(stored, "DEV-1");
  for (const StoredMessage& message : stored) {
    const std::uint64_t seq = header_number(message, sink::kHeaderSeq);
    ASSERT_GE(seq, 1u);
    ASSERT_LE(seq, frames.size());
    EXPECT_EQ(message.data, frames[seq - 1]) << "frame " << seq;
  }
  const std::string log = read_text(err);
  EXPECT_EQ(summary_figure(log, "acknowledged"), static_cast<std::uint64_t>(kFrames)) << log;
  EXPECT_EQ(summary_figure(log, "waiting"), 0u) << log;
  if (c.fault == Fault::kNone) {
    // No failure, no retry: the stream holds the frames in the order they came.
    for (std::size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(header_number(stored[i], sink::kHeaderSeq), i + 1);
    }
    EXPECT_EQ(summary_figure(log, "retried"), 0u) << log;
  } else {
    EXPECT_GE(summary_figure(log, "paused"), 1u) << log;
    EXPECT_NE(log.find("resuming the device"), std::string::npos) << log;
  }
  if (c.expected_line) {
    EXPECT_NE(log.find(c.expected_line), std::string::npos) << log;
  }
  // Every frame the stalled broker did not answer in time was published again, and the
  // stream kept one copy of each (its size is checked above).
  if (c.fault == Fault::kStalled) {
    EXPECT_GE(summary_figure(log, "retried"), 1u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PublishToBroker,
                         ::testing::Values(BrokerCase{"Steady", Fault::kNone},
                                           BrokerCase{"DownAtStart", Fault::kDownAtStart},
                                           BrokerCase{"KilledAndRestarted",
                                                      Fault::kKilledAndRestarted},
                                           BrokerCase{"Restarted", Fault::kRestarted},
                                           BrokerCase{"StalledPastTheAckTimeout", Fault::kStalled},
                                           // Closed after the pause limit, opened again.
                                           BrokerCase{"DownPastThePauseLimit",
                                                      Fault::kDownAtStart,
                                                      {"--publish-pause-limit", "0.3"},
                                                      "closing the stream until it catches up"}),
                         [](const auto& test) { return std::string(test.param.name); });

struct FrozenCase {
  const char* name;
  bool buffer;  // with --buffer-dir: the frames wait on disk instead of the device pausing
};

void PrintTo(const FrozenCase& c, std::ostream* out) { *out << c.name; }

class PublishFrozenBroker : public ::testing::TestWithParam<FrozenCase> {};

// The broker stopped (SIGSTOP) for 15 s past the flood guard's grace, with the CLI's default
// flood limit: the device is paused (its backlog then arrives at once, which must not count as
// a flood) or its frames wait on disk, but its stream is never cut. One connection from start
// to end, and every frame stored once, byte for byte.
TEST_P(PublishFrozenBroker, DeviceIsPausedOrBufferedNeverCut) {
  const FrozenCase& c = GetParam();
  TempDir dir("wenvo-frozen-cli");
  DeviceSim sim({"--rate", "10", "--payload-size", "1024"});
  NatsServer broker(dir.path(), "n1");
  broker.start();
  // 11 s before the freeze, 150 frames during it, 6 s after.
  constexpr int kFrames = 320;
  const std::string raw = dir.path() + "/raw";
  const std::string err = dir.path() + "/err";
  const std::string buffer = dir.path() + "/buffer";
  std::vector<std::string> args = consume_args(sim, "DEV-F", {broker.url()}, kFrames);
  if (c.buffer) args.insert(args.end(), {"--buffer-dir", buffer});
  Child cli(args, raw, err);
  ASSERT_TRUE(wait_until([&] { return read_raw_frames(raw).size() >= 110; }, 60s))
      << read_text(err);
  broker.signal(SIGSTOP);
  std::this_thread::sleep_for(15s);
  const std::string frozen_log = read_text(err);
  const std::size_t segments_while_frozen = buffer_segments(buffer);
  broker.signal(SIGCONT);
  ASSERT_EQ(cli.wait(120s), 0) << read_text(err);

  const std::string log = read_text(err);
  EXPECT_EQ(log.find("flood"), std::string::npos) << log;
  EXPECT_EQ(log.find("code 71"), std::string::npos) << log;
  // The simulator lists a request once it noticed its end.
  EXPECT_TRUE(wait_until([&] { return !sim.requests().empty(); }, 10s));
  EXPECT_EQ(sim.requests().size(), 1u) << log;
  if (c.buffer) {
    EXPECT_EQ(log.find("pausing the device"), std::string::npos) << log;
    EXPECT_GE(segments_while_frozen, 1u) << frozen_log;
    EXPECT_EQ(buffer_segments(buffer), 0u) << log;
  } else {
    EXPECT_NE(frozen_log.find("pausing the device"), std::string::npos) << frozen_log;
    EXPECT_NE(log.find("resuming the device"), std::string::npos) << log;
  }
  const std::vector<std::string> frames = read_raw_frames(raw);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  const std::vector<StoredMessage> stored = read_stream(broker.url(), kStream);
  ASSERT_EQ(stored.size(), frames.size()) << log;
  expect_one_device(stored, "DEV-F");
  for (const StoredMessage& message : stored) {
    EXPECT_EQ(message.data, frames[header_number(message, sink::kHeaderSeq) - 1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PublishFrozenBroker,
                         ::testing::Values(FrozenCase{"Paused", false},
                                           FrozenCase{"Buffered", true}),
                         [](const auto& test) { return std::string(test.param.name); });

std::uint64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// A loop that publishes 1 KiB frames at about 2000 a second while its sink lets it, beside a
// 20 ms timer that records how late it fires.
class LoopUnderTest {
 public:
  explicit LoopUnderTest(const sink::NatsConfig& config) {
    sd_event_new(&loop_);
    sink_ = sink::make_nats_sink(
        loop_, config, [this](int, const std::string& line) { log_ += line + "\n"; }, library_);
    sink_->set_backpressure_callback([this](bool full) { paused_ = full; });
    sd_event_add_time_relative(loop_, &producer_, CLOCK_MONOTONIC, 2000, 1, &on_produce, this);
    sd_event_source_set_enabled(producer_, SD_EVENT_ON);
    sd_event_add_time_relative(loop_, &timer_, CLOCK_MONOTONIC, 20'000, 1, &on_timer, this);
    sd_event_source_set_enabled(timer_, SD_EVENT_ON);
  }
  ~LoopUnderTest() {
    sd_event_source_disable_unref(producer_);
    sd_event_source_disable_unref(timer_);
    sink_.reset();
    sd_event_unref(loop_);
  }

  // Runs the loop for `duration`, producing while `produce` holds.
  void run_for(std::chrono::milliseconds duration, bool produce) {
    producing_ = produce;
    const std::uint64_t end = monotonic_us() + duration.count() * 1000;
    while (monotonic_us() < end) sd_event_run(loop_, 10'000);
  }

  sink::FrameSink& sink() { return *sink_; }
  std::uint64_t worst_lateness_us() const { return worst_late_us_; }
  std::uint64_t frames() const { return sequence_; }
  const std::string& log() const { return log_; }

 private:
  static int on_produce(sd_event_source* source, uint64_t, void* userdata) {
    auto* const self = static_cast<LoopUnderTest*>(userdata);
    if (self->producing_ && !self->paused_) {
      for (int i = 0; i < 4; ++i) {
        sink::FrameMeta meta;
        meta.serial = "DEV-L";
        meta.host = "127.0.0.1";
        meta.sequence = ++self->sequence_;
        meta.received_realtime_ns = 1;
        std::string payload(1024, static_cast<char>('a' + self->sequence_ % 26));
        std::memcpy(payload.data(), &meta.sequence, sizeof meta.sequence);
        self->sink_->publish(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                             meta);
      }
    }
    sd_event_source_set_time_relative(source, 2000);
    sd_event_source_set_enabled(source, SD_EVENT_ON);
    return 0;
  }

  static int on_timer(sd_event_source* source, uint64_t usec, void* userdata) {
    auto* const self = static_cast<LoopUnderTest*>(userdata);
    const std::uint64_t now = monotonic_us();
    if (now > usec) self->worst_late_us_ = std::max(self->worst_late_us_, now - usec);
    sd_event_source_set_time(source, now + 20'000);
    sd_event_source_set_enabled(source, SD_EVENT_ON);
    return 0;
  }

  sink::NatsLibrary library_;
  sd_event* loop_ = nullptr;
  std::unique_ptr<sink::FrameSink> sink_;
  sd_event_source* producer_ = nullptr;
  sd_event_source* timer_ = nullptr;
  std::string log_;
  std::uint64_t sequence_ = 0;
  std::uint64_t worst_late_us_ = 0;
  bool producing_ = false;
  bool paused_ = false;
};

// A broker that stops answering (SIGSTOP) for seconds, with its socket buffers full, never
// holds the loop: its 20 ms timer stays on time, the producer is paused instead, and once the
// broker goes on every frame is stored once.
TEST(PublishLoop, FrozenBrokerNeverHoldsTheLoop) {
  TempDir dir("wenvo-frozen");
  NatsServer broker(dir.path(), "n1");
  broker.start();
  sink::NatsConfig config;
  config.servers = {broker.url()};
  config.max_pending = 2000;
  config.ack_timeout = 1s;
  config.stream = sink::StreamSetup{kStream, {"wenvo.*.frames"}};
  {
    LoopUnderTest loop(config);
    loop.run_for(1s, true);
    broker.signal(SIGSTOP);
    // From another thread: a loop that blocks in the broker's socket would never send it.
    std::thread wake([&broker] {
      std::this_thread::sleep_for(4s);
      broker.signal(SIGCONT);
    });
    loop.run_for(5s, true);
    wake.join();
    EXPECT_LT(loop.worst_lateness_us(), 50'000u) << loop.log();
    EXPECT_GE(loop.sink().stats().pauses, 1u) << loop.log();
    EXPECT_EQ(loop.sink().finish(60s), 0u) << loop.log();
    const sink::SinkStats stats = loop.sink().stats();
    EXPECT_EQ(stats.published, loop.frames());
    EXPECT_EQ(stats.acknowledged, loop.frames()) << loop.log();

    const std::vector<StoredMessage> stored = read_stream(broker.url(), kStream);
    ASSERT_EQ(stored.size(), loop.frames()) << loop.log();
    std::set<std::uint64_t> seen;
    for (const StoredMessage& message : stored) {
      const std::uint64_t seq = header_number(message, sink::kHeaderSeq);
      EXPECT_TRUE(seen.insert(seq).second) << "frame " << seq << " stored twice";
      ASSERT_EQ(message.data.size(), 1024u);
      std::uint64_t in_payload = 0;
      std::memcpy(&in_payload, message.data.data(), sizeof in_payload);
      EXPECT_EQ(in_payload, seq);
    }
  }
}

// The same frozen broker with a disk buffer: it shows as away within seconds (its pongs are
// missing), the producer is never paused while the frames wait on disk, the loop stays on
// time, and once the broker goes on every frame is stored once.
TEST(PublishLoop, FrozenBrokerShowsAsAwayAndTheBufferTakesTheFrames) {
  TempDir dir("wenvo-frozen-buffer");
  NatsServer broker(dir.path(), "n1");
  broker.start();
  sink::NatsConfig config;
  config.servers = {broker.url()};
  config.max_pending = 2000;
  config.ack_timeout = 1s;
  config.stream = sink::StreamSetup{kStream, {"wenvo.*.frames"}};
  config.buffer = sink::DiskBuffer::Settings{};
  config.buffer->directory = dir.path() + "/buffer";
  config.buffer->max_bytes = 200'000'000;
  config.buffer->segment_bytes = 1'000'000;
  {
    LoopUnderTest loop(config);
    loop.run_for(1s, true);
    ASSERT_TRUE(loop.sink().stats().connected) << loop.log();
    broker.signal(SIGSTOP);
    const auto frozen = std::chrono::steady_clock::now();
    while (loop.sink().stats().connected && std::chrono::steady_clock::now() - frozen < 30s) {
      loop.run_for(100ms, true);
    }
    const auto noticed = std::chrono::steady_clock::now() - frozen;
    loop.run_for(1s, true);
    const sink::SinkStats away = loop.sink().stats();
    broker.signal(SIGCONT);
    loop.run_for(2s, true);
    loop.run_for(100ms, false);
    EXPECT_FALSE(away.connected) << loop.log();
    // Three missed pongs 2 s apart, with room for a loaded machine.
    EXPECT_LT(noticed, 15s) << loop.log();
    EXPECT_GT(away.buffered, 0u) << loop.log();
    EXPECT_LT(loop.worst_lateness_us(), 50'000u) << loop.log();
    EXPECT_EQ(loop.sink().finish(60s), 0u) << loop.log();
    // The publishing thread settles the buffered frames once their acknowledgements are in,
    // and tells the loop after them: on a loaded machine the figure follows a little later.
    const auto acknowledged = std::chrono::steady_clock::now();
    while (loop.sink().stats().buffered != 0 &&
           std::chrono::steady_clock::now() - acknowledged < 10s) {
      loop.run_for(50ms, false);
    }
    const sink::SinkStats stats = loop.sink().stats();
    EXPECT_EQ(stats.pauses, 0u) << loop.log();
    EXPECT_EQ(stats.acknowledged, loop.frames()) << loop.log();
    EXPECT_EQ(stats.buffered, 0u) << loop.log();

    const std::vector<StoredMessage> stored = read_stream(broker.url(), kStream);
    ASSERT_EQ(stored.size(), loop.frames()) << loop.log();
    std::set<std::uint64_t> seen;
    for (const StoredMessage& message : stored) {
      const std::uint64_t seq = header_number(message, sink::kHeaderSeq);
      EXPECT_TRUE(seen.insert(seq).second) << "frame " << seq << " stored twice";
      std::uint64_t in_payload = 0;
      std::memcpy(&in_payload, message.data.data(), sizeof in_payload);
      EXPECT_EQ(in_payload, seq);
    }
  }
}

// A broker restarted with an empty store: the stream is made again once the connection is
// back, and every frame not acknowledged before the restart is stored once after it.
TEST(PublishStream, MadeAgainWhenTheBrokerComesBackEmpty) {
  TempDir dir("wenvo-empty");
  DeviceSim sim({"--rate", "200", "--payload-size", "64-300"});
  NatsServer broker(dir.path(), "n1");
  broker.start();
  constexpr int kFrames = 800;
  const std::string raw = dir.path() + "/raw";
  const std::string err = dir.path() + "/err";
  Child cli(consume_args(sim, "DEV-6", {broker.url()}, kFrames), raw, err);
  ASSERT_TRUE(wait_until([&] { return read_raw_frames(raw).size() >= 200; }, 30s))
      << read_text(err);
  broker.stop(SIGTERM);
  broker.wipe_store();
  ASSERT_TRUE(wait_until(
      [&] { return read_text(err).find("pausing the device") != std::string::npos; }, 30s))
      << read_text(err);
  broker.start();
  ASSERT_EQ(cli.wait(120s), 0) << read_text(err);

  const std::string log = read_text(err);
  const std::vector<std::string> frames = read_raw_frames(raw);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  const std::size_t first = log.find("stream WENVO_TEST created");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("stream WENVO_TEST created", first + 1), std::string::npos) << log;
  const std::vector<StoredMessage> stored = read_stream(broker.url(), kStream);
  std::set<std::uint64_t> seen;
  for (const StoredMessage& message : stored) {
    const std::uint64_t seq = header_number(message, sink::kHeaderSeq);
    ASSERT_TRUE(seq >= 1 && seq <= frames.size()) << seq;
    EXPECT_TRUE(seen.insert(seq).second) << "frame " << seq << " stored twice";
    EXPECT_EQ(message.data, frames[seq - 1]) << "frame " << seq;
  }
  // What the old store had acknowledged went with it; everything after is there.
  ASSERT_FALSE(seen.empty()) << log;
  EXPECT_EQ(*seen.rbegin(), frames.size());
  EXPECT_EQ(seen.size(), frames.size() - *seen.begin() + 1) << log;
}

struct ExistingStreamCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  const char* expected_line;
  std::vector<std::string> subjects_after;
  std::int64_t max_age_after;
  const char* existing = kStream;  // the stream that is there before
};

void PrintTo(const ExistingStreamCase& c, std::ostream* out) { *out << c.name; }

class PublishExistingStream : public ::testing::TestWithParam<ExistingStreamCase> {};

// A stream that exists with other settings (another publisher's subject, an age limit) is
// left as it is and refused, unless --update-stream asks to change it.
TEST_P(PublishExistingStream, ChangedOnlyWhenAsked) {
  const ExistingStreamCase& c = GetParam();
  TempDir dir("wenvo-existing");
  DeviceSim sim({"--rate", "200", "--payload-size", "100"});
  NatsServer broker(dir.path(), "n1");
  broker.start();
  add_stream(broker.url(), c.existing, {"wenvo.*.frames", "audit.>"}, 3600s);
  std::vector<std::string> args = consume_args(sim, "DEV-7", {broker.url()}, 50);
  args.insert(args.end(), c.args.begin(), c.args.end());
  const CommandResult result = run_command(args);
  EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
  EXPECT_NE(result.err.find(c.expected_line), std::string::npos) << result.err;
  const auto [subjects, max_age] = stream_settings(broker.url(), c.existing);
  EXPECT_EQ(subjects, c.subjects_after);
  EXPECT_EQ(max_age, c.max_age_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishExistingStream,
    ::testing::Values(
        ExistingStreamCase{"RefusedByDefault",
                           {},
                           2,
                           "the stream WENVO_TEST exists with other settings: subjects "
                           "audit.>,wenvo.*.frames (asked for wenvo.*.frames), max age 3600 s "
                           "(asked for none); --update-stream changes it",
                           {"audit.>", "wenvo.*.frames"},
                           3600},
        ExistingStreamCase{"UpdatedWhenAsked",
                           {"--update-stream"},
                           0,
                           "stream WENVO_TEST updated: subjects audit.>,wenvo.*.frames",
                           {"wenvo.*.frames"},
                           0},
        // Another stream has the subjects: no retry makes room for this one.
        ExistingStreamCase{"OverlapsAnotherStream",
                           {},
                           2,
                           "the stream WENVO_TEST cannot be made: its subjects overlap",
                           {"audit.>", "wenvo.*.frames"},
                           3600,
                           "OTHER"}),
    [](const auto& test) { return std::string(test.param.name); });

// Frames over the broker's max_payload are dropped and counted at once: never retried, never
// holding the device, and the run says that not every frame was stored.
TEST(PublishOversized, FramesOverTheBrokersLimitAreDroppedNotRetried) {
  TempDir dir("wenvo-oversized");
  const std::string config = dir.path() + "/nats.conf";
  { std::ofstream(config) << "max_payload: 4096\n"; }
  NatsServer broker(dir.path(), "n1", {"-c", config});
  broker.start();
  DeviceSim sim({"--rate", "200", "--payload-size", "2000-6000"});
  constexpr int kFrames = 200;
  const std::string raw = dir.path() + "/raw";
  const std::string err = dir.path() + "/err";
  Child cli(consume_args(sim, "DEV-8", {broker.url()}, kFrames), raw, err);
  EXPECT_EQ(cli.wait(60s), 1) << read_text(err);

  const std::string log = read_text(err);
  const std::vector<std::string> frames = read_raw_frames(raw);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  const std::vector<StoredMessage> stored = read_stream(broker.url(), kStream);
  std::set<std::uint64_t> seen;
  for (const StoredMessage& message : stored) {
    const std::uint64_t seq = header_number(message, sink::kHeaderSeq);
    ASSERT_TRUE(seq >= 1 && seq <= frames.size()) << seq;
    EXPECT_TRUE(seen.insert(seq).second) << "frame " << seq << " stored twice";
    EXPECT_EQ(message.data, frames[seq - 1]) << "frame " << seq;
  }
  std::uint64_t too_large = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].size() > 4096) {
      ++too_large;
      EXPECT_EQ(seen.count(i + 1), 0u) << "frame " << i + 1;
    } else if (frames[i].size() < 3500) {
      EXPECT_EQ(seen.count(i + 1), 1u) << "frame " << i + 1;
    }
  }
  ASSERT_GT(too_large, 0u);
  EXPECT_EQ(stored.size() + summary_figure(log, "dropped"), frames.size()) << log;
  EXPECT_EQ(summary_figure(log, "retried"), 0u) << log;
  EXPECT_EQ(summary_figure(log, "waiting"), 0u) << log;
  EXPECT_NE(log.find("over the broker's limit of 4096 bytes: dropped"), std::string::npos) << log;
}

struct CauseCase {
  const char* name;
  std::vector<std::string> server_args;
  const char* credentials;  // the file's content; null: none
  bool tls;
  bool server;  // false: nothing listens on the port
  const char* expected;
};

void PrintTo(const CauseCase& c, std::ostream* out) { *out << c.name; }

class PublishFailureCause : public ::testing::TestWithParam<CauseCase> {};

// A broker that cannot be used is named with the reason, not only "not yet connected".
TEST_P(PublishFailureCause, NamedInTheLog) {
  const CauseCase& c = GetParam();
  TempDir dir("wenvo-cause");
  std::vector<std::string> server_args = c.server_args;
  if (c.tls) {
    const TestCertificates certificates = make_test_certificates(dir.path());
    server_args.insert(server_args.end(), {"--tls", "--tlscert", certificates.server_cert,
                                           "--tlskey", certificates.server_key});
  }
  NatsServer broker(dir.path(), "n1", server_args);
  if (c.server) broker.start();
  DeviceSim sim({"--rate", "100", "--payload-size", "100"});
  const std::string url =
      (c.tls ? "tls://127.0.0.1:" : "nats://127.0.0.1:") + std::to_string(broker.port());
  std::vector<std::string> args = consume_args(sim, "DEV-9", {url}, 20);
  args.insert(args.end(), {"--publish-drain-timeout", "2"});
  if (c.credentials != nullptr) {
    const std::string credentials = dir.path() + "/nats.credentials";
    { std::ofstream(credentials) << c.credentials; }
    chmod(credentials.c_str(), 0600);
    args.insert(args.end(), {"--publish-credentials", credentials});
  }
  const CommandResult result = run_command(args);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishFailureCause,
    ::testing::Values(
        CauseCase{"WrongPassword",
                  {"--user", "wenvo", "--pass", "s3cret"},
                  "user wenvo\npassword wrong\n",
                  false,
                  true,
                  "authorization violation"},
        CauseCase{"UntrustedCertificate", {}, nullptr, true, true, "TLS verification failed"},
        CauseCase{"NothingListening", {}, nullptr, false, false, "no route to the broker"}),
    [](const auto& test) { return std::string(test.param.name); });

// Three nodes, three replicas: one node killed mid-stream loses nothing.
TEST(PublishToCluster, NodeKilledMidStreamLosesNothing) {
  TempDir dir("wenvo-cluster");
  DeviceSim sim({"--rate", "200", "--payload-size", "200"});
  NatsCluster cluster({dir.path(), 3, {}});
  const std::vector<std::string> urls = cluster.urls();

  constexpr int kFrames = 1000;
  const std::string raw = dir.path() + "/raw";
  const std::string err = dir.path() + "/err";
  std::vector<std::string> args = consume_args(sim, "DEV-2", urls, kFrames);
  args.insert(args.end(), {"--stream-replicas", "3"});
  Child cli(args, raw, err);
  ASSERT_TRUE(wait_until([&] { return read_raw_frames(raw).size() >= 300; }, 60s))
      << read_text(err);
  cluster.node(0).stop(SIGKILL);
  ASSERT_EQ(cli.wait(120s), 0) << read_text(err);

  const std::vector<std::string> frames = read_raw_frames(raw);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  const std::vector<StoredMessage> stored = read_stream(cluster.node(1).url(), kStream, 60s);
  ASSERT_EQ(stored.size(), frames.size()) << read_text(err);
  expect_one_device(stored, "DEV-2");
  for (const StoredMessage& message : stored) {
    EXPECT_EQ(message.data, frames[header_number(message, sink::kHeaderSeq) - 1]);
  }
}

// Two fleet instances, shares 0/2 and 1/2 of one inventory of ten devices: each device is published
// by exactly one of them, completely and in order.
TEST(PublishSharded, TwoSharesCoverEveryDeviceOnce) {
  TempDir dir("wenvo-shards");
  DeviceSim sim({"--rate", "50", "--payload-size", "100"});
  NatsServer broker(dir.path(), "n1");
  broker.start();
  std::string list;
  std::set<std::string> serials;
  for (int i = 0; i < 10; ++i) {
    const std::string serial = "SN" + std::to_string(1000 + i);
    serials.insert(serial);
    list += "[[device]]\nhost = \"127.0.0.1\"\nport = " + std::to_string(sim.port()) +
            "\nserial = \"" + serial + "\"\n";
  }
  const std::string list_path = dir.write_file("devices.toml", list);
  std::vector<std::unique_ptr<Child>> instances;
  std::vector<std::string> errs;
  for (const char* share : {"0/2", "1/2"}) {
    const std::string name = dir.path() + "/share" + std::string(1, share[0]);
    errs.push_back(name + ".err");
    instances.push_back(std::make_unique<Child>(
        std::vector<std::string>{WENVO_FLEET_PATH, "--inventory", list_path, "--shard", share,
                                 "--threads", "2", "--seconds", "3", "--publish", broker.url(),
                                 "--create-stream", kStream},
        name + ".out", errs.back()));
  }
  for (std::size_t i = 0; i < instances.size(); ++i) {
    ASSERT_EQ(instances[i]->wait(60s), 0) << read_text(errs[i]);
  }

  const std::vector<StoredMessage> stored = read_stream(broker.url(), kStream);
  std::map<std::string, std::vector<StoredMessage>> by_serial;
  std::map<std::string, std::set<std::string>> runs_of;
  for (const StoredMessage& message : stored) {
    const std::string serial = message.headers.at(sink::kHeaderSerial);
    by_serial[serial].push_back(message);
    runs_of[serial].insert(message.headers.at(sink::kHeaderRun));
  }
  std::set<std::string> got;
  for (const auto& [serial, messages] : by_serial) got.insert(serial);
  EXPECT_EQ(got, serials);
  std::map<std::string, std::set<std::string>> serials_of_run;
  for (const auto& [serial, runs] : runs_of) {
    ASSERT_EQ(runs.size(), 1u) << serial << " published by two instances";
    serials_of_run[*runs.begin()].insert(serial);
  }
  ASSERT_EQ(serials_of_run.size(), 2u);
  for (const auto& [serial, messages] : by_serial) {
    expect_one_device(messages, serial);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(header_number(messages[i], sink::kHeaderSeq), i + 1) << serial;
    }
  }
  // Each instance took the share the documented hash gives.
  for (const auto& [run, run_serials] : serials_of_run) {
    std::set<std::uint64_t> shares;
    for (const std::string& serial : run_serials) shares.insert(sink::Shard{0, 2}.of(serial));
    EXPECT_EQ(shares.size(), 1u);
  }
}

// With --publish-drop-when-full the device is never paused: the frames that come while the
// broker is away are dropped, counted, and leave gaps in the sequence; every other frame is
// stored once.
TEST(PublishDropping, FramesDroppedByChoiceAreCountedAndLeaveGaps) {
  TempDir dir("wenvo-drop");
  DeviceSim sim({"--rate", "200", "--payload-size", "128"});
  NatsServer broker(dir.path(), "n1");
  constexpr int kFrames = 400;
  const std::string raw = dir.path() + "/raw";
  const std::string err = dir.path() + "/err";
  std::vector<std::string> args = consume_args(sim, "DEV-3", {broker.url()}, kFrames);
  args.insert(args.end(), {"--publish-drop-when-full", "--stats-interval", "0.1"});
  Child cli(args, raw, err);
  ASSERT_TRUE(wait_until([&] { return summary_figure(read_text(err), "dropped") >= 20; }, 30s))
      << read_text(err);
  broker.start();
  ASSERT_EQ(cli.wait(120s), 0) << read_text(err);

  const std::string log = read_text(err);
  const std::vector<std::string> frames = read_raw_frames(raw);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  const std::vector<StoredMessage> stored = read_stream(broker.url(), kStream);
  const std::uint64_t dropped = summary_figure(log, "dropped");
  EXPECT_EQ(summary_figure(log, "paused"), 0u) << log;
  EXPECT_EQ(log.find("pausing the device"), std::string::npos) << log;
  EXPECT_EQ(stored.size() + dropped, frames.size()) << log;
  std::set<std::uint64_t> seen;
  for (const StoredMessage& message : stored) {
    const std::uint64_t seq = header_number(message, sink::kHeaderSeq);
    ASSERT_TRUE(seq >= 1 && seq <= frames.size()) << seq;
    EXPECT_TRUE(seen.insert(seq).second) << "frame " << seq << " stored twice";
    EXPECT_EQ(message.data, frames[seq - 1]) << "frame " << seq;
  }
  EXPECT_LT(seen.size(), frames.size());
}

struct SecuredCase {
  const char* name;
  std::vector<std::string> server_args;
  std::string credentials;  // the file's content
  bool unit_credential;     // handed over as $CREDENTIALS_DIRECTORY/nats, not the option
  bool tls;
};

void PrintTo(const SecuredCase& c, std::ostream* out) { *out << c.name; }

class PublishSecured : public ::testing::TestWithParam<SecuredCase> {};

// The broker's credentials come from a file or the unit's credentials, TLS from the URL.
TEST_P(PublishSecured, CredentialsFromAFileAndTlsFromTheUrl) {
  const SecuredCase& c = GetParam();
  TempDir dir("wenvo-secured");
  std::vector<std::string> server_args = c.server_args;
  std::string ca;
  if (c.tls) {
    const TestCertificates certificates = make_test_certificates(dir.path());
    ca = certificates.ca_cert;
    server_args.insert(server_args.end(), {"--tls", "--tlscert", certificates.server_cert,
                                           "--tlskey", certificates.server_key});
  }
  DeviceSim sim({"--rate", "100", "--payload-size", "100"});
  NatsServer broker(dir.path(), "n1", server_args);
  broker.start();
  const std::string url =
      (c.tls ? "tls://127.0.0.1:" : "nats://127.0.0.1:") + std::to_string(broker.port());
  std::vector<std::string> args = consume_args(sim, "DEV-4", {url}, 50);
  const std::string credentials_dir = dir.path() + "/credentials";
  mkdir(credentials_dir.c_str(), 0700);
  const std::string credentials = credentials_dir + "/nats";
  { std::ofstream(credentials) << c.credentials; }
  chmod(credentials.c_str(), 0600);
  if (c.unit_credential) {
    args.insert(args.begin(), {"env", "CREDENTIALS_DIRECTORY=" + credentials_dir});
  } else {
    args.insert(args.end(), {"--publish-credentials", credentials});
  }
  if (c.tls) args.insert(args.end(), {"--publish-ca-file", ca});
  Child cli(args, dir.path() + "/raw", dir.path() + "/err");
  ASSERT_EQ(cli.wait(60s), 0) << read_text(dir.path() + "/err");
  EXPECT_EQ(read_text(dir.path() + "/err").find("warning"), std::string::npos)
      << read_text(dir.path() + "/err");

  // Acknowledged: the broker took the connection and stored every frame.
  EXPECT_EQ(summary_figure(read_text(dir.path() + "/err"), "acknowledged"), 50u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishSecured,
    ::testing::Values(
        SecuredCase{"UserAndPassword",
                    {"--user", "wenvo", "--pass", "s3cret"},
                    "# the broker\nuser wenvo\npassword s3cret\n",
                    false,
                    false},
        SecuredCase{
            "TokenAsUnitCredential", {"--auth", "t0ken-value"}, "token t0ken-value\n", true, false},
        SecuredCase{"TlsWithUser",
                    {"--user", "wenvo", "--pass", "s3cret"},
                    "user wenvo\npassword s3cret\n",
                    false,
                    true}),
    [](const auto& test) { return std::string(test.param.name); });

// --output json --stats: the stats and summary objects carry the publishing counters, and
// only with --publish; so do the summary line and the metrics file.
TEST(PublishJson, StatsAndSummaryCarryTheCounters) {
  TempDir dir("wenvo-json");
  DeviceSim sim({"--rate", "200", "--payload-size", "100"});
  NatsServer broker(dir.path(), "n1");
  broker.start();
  const std::string metrics = dir.path() + "/wenvo.prom";
  const CommandResult published = run_command(consume_args(
      sim, "DEV-5", {broker.url()}, 100,
      {"--output", "json", "--stats", "--stats-interval", "0.1", "--metrics-file", metrics}));
  ASSERT_EQ(published.exit_code, 0) << published.err;
  EXPECT_NE(published.out.find("\"type\":\"stats\""), std::string::npos);
  EXPECT_NE(published.out.find("\"published\":"), std::string::npos);
  const std::string summary = published.out.substr(published.out.find("\"type\":\"summary\""));
  for (const char* field :
       {"\"published\":100,", "\"handed_over\":100,", "\"acknowledged\":100,", "\"waiting\":0,",
        "\"dropped\":0,", "\"oversized\":0,", "\"buffered\":0,", "\"buffered_bytes\":0,",
        "\"broker_connected\":true"}) {
    EXPECT_NE(summary.find(field), std::string::npos) << field << " in " << summary;
  }
  const std::string prom = read_text(metrics);
  for (const char* family :
       {"wenvo_publish_handed_over_total", "wenvo_publish_acknowledged_total"}) {
    EXPECT_TRUE(std::regex_search(prom, std::regex(std::string(family) + "\\{[^}]*\\} 100\n")))
        << family << " in " << prom;
  }
  EXPECT_TRUE(std::regex_search(prom, std::regex("wenvo_publish_waiting\\{[^}]*\\} 0\n"))) << prom;
  const CommandResult plain =
      run_command({WENVO_CONSUME_PATH, "--host", "127.0.0.1", "--port", std::to_string(sim.port()),
                   "--frames", "20", "--output", "json", "--stats"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out.find("published"), std::string::npos) << plain.out;
}

struct UsageCase {
  std::vector<std::string> args;
  const char* expected;
  bool cli_only = false;  // the CLI's own option syntax, not the publishing options' checks
};

// Both programs read the publishing options through the same checks, and refuse a bad one
// with its text and status 2.
TEST(PublishUsage, RefusesBadPublishingOptionsWithStatus2) {
  const std::vector<std::vector<std::string>> bases = {
      {WENVO_CONSUME_PATH, "--host", "h", "--serial", "S"},
      {WENVO_FLEET_PATH, "--host", "h", "--port", "1", "--devices", "1", "--seconds", "0.1"}};
  const std::vector<UsageCase> cases = {
      {{"--publish", "http://h:4222"}, "nats://HOST:PORT or tls://HOST:PORT"},
      {{"--publish", "nats://bob:pw@h:4222"}, "with --publish-credentials"},
      {{"--publish", "nats://h:1,tls://tok@h:2"}, "with --publish-credentials"},
      {{"--publish", "nats://a:1,"}, "nats://HOST:PORT or tls://HOST:PORT"},
      {{"--subject", "a.b"}, "need --publish"},
      {{"--create-stream", "S"}, "need --publish"},
      {{"--publish-drop-when-full"}, "need --publish"},
      {{"--publish", "nats://h:1", "--subject", "a..b"}, "empty token"},
      {{"--publish", "nats://h:1", "--subject", "a.*"}, "may not contain '*'"},
      {{"--publish", "nats://h:1", "--publish-max-pending", "0"}, "count of frames"},
      {{"--publish", "nats://h:1", "--publish-ack-timeout", "soon"}, "number of seconds"},
      {{"--publish", "nats://h:1", "--stream-replicas", "6"}, "count of replicas"},
      {{"--publish", "nats://h:1", "--create-stream", "a.b"}, "stream name"},
      {{"--publish", "nats://h:1", "--publish-drop-when-full=1"}, "takes no value", true},
      {{"--shard", "2/2"}, "a share K/N"},
      {{"--shard", "1"}, "a share K/N"},
      {{"--publish-password", "x"}, "unknown option", true},
  };
  for (const std::vector<std::string>& base : bases) {
    for (const UsageCase& c : cases) {
      if (c.cli_only && base[0] != WENVO_CONSUME_PATH) continue;
      std::vector<std::string> argv = base;
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const CommandResult result = run_command(argv);
      EXPECT_EQ(result.exit_code, 2) << base[0] << ": " << c.expected;
      EXPECT_NE(result.err.find(c.expected), std::string::npos) << base[0] << ": " << result.err;
    }
  }
  // A default subject needs the serial it expands, and a share the serial it hashes.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--publish", "nats://h:1"}, {"--shard", "0/2"}}) {
    std::vector<std::string> argv = {WENVO_CONSUME_PATH, "--host", "h"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult result = run_command(argv);
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_NE(result.err.find("--serial"), std::string::npos) << result.err;
  }
}

struct FleetOutageCase {
  const char* name;
  // Without: the broker is down from the start, past the pause limit. With --buffer-dir (each
  // loop its own, DIR/loop-N): the broker is killed mid-run.
  bool buffer;
  std::size_t threads;
  std::set<std::string> serials;
  const char* seconds;
};

void PrintTo(const FleetOutageCase& c, std::ostream* out) { *out << c.name; }

class PublishFleetOutage : public ::testing::TestWithParam<FleetOutageCase> {};

// The devices of one fleet loop publish through one sink. Without a buffer, while the broker is
// away past the pause limit every one of their streams is closed, and all are opened again once
// it catches up; with one, the outage pauses and closes no stream. Either way each device's
// frames are stored once, numbered from 1 without a gap, and the summary counts them.
TEST_P(PublishFleetOutage, EveryDeviceStoredOnce) {
  const FleetOutageCase& c = GetParam();
  TempDir dir("wenvo-fleet-outage");
  DeviceSim sim({"--rate", "100", "--payload-size", "100"});
  NatsServer broker(dir.path(), "n1");
  if (c.buffer) broker.start();
  std::string list;
  for (const std::string& serial : c.serials) {
    list += "[[device]]\nhost = \"127.0.0.1\"\nport = " + std::to_string(sim.port()) +
            "\nserial = \"" + serial + "\"\n";
  }
  const std::string err = dir.path() + "/err";
  const std::string buffer = dir.path() + "/buffer";
  std::vector<std::string> args = {WENVO_FLEET_PATH,
                                   "--inventory",
                                   dir.write_file("devices.toml", list),
                                   "--threads",
                                   std::to_string(c.threads),
                                   "--seconds",
                                   c.seconds,
                                   "--publish",
                                   broker.url(),
                                   "--create-stream",
                                   kStream,
                                   "--publish-max-pending",
                                   "20",
                                   "--publish-pause-limit",
                                   "0.3"};
  if (c.buffer) args.insert(args.end(), {"--buffer-dir", buffer});
  Child fleet(args, dir.path() + "/out", err);
  const auto segments = [&] {
    std::size_t count = 0;
    for (std::size_t i = 0; i < c.threads; ++i) {
      count += buffer_segments(buffer + "/loop-" + std::to_string(i));
    }
    return count;
  };
  if (c.buffer) {
    // Every loop publishing (the simulator lists a request only once it ended).
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string log = read_text(err);
          for (std::size_t i = 0; i < c.threads; ++i) {
            if (log.find("loop " + std::to_string(i) + ": connected") == std::string::npos) {
              return false;
            }
          }
          return log.find("stream WENVO_TEST created") != std::string::npos;
        },
        30s))
        << read_text(err);
    std::this_thread::sleep_for(1s);
    broker.stop(SIGKILL);
    EXPECT_TRUE(wait_until([&] { return segments() >= c.threads; }, 10s)) << read_text(err);
    std::this_thread::sleep_for(500ms);
  } else {
    // Each stream ends once the pause limit is past.
    ASSERT_GE(sim.wait_for_requests(c.serials.size(), 30s).size(), c.serials.size())
        << read_text(err);
  }
  broker.start();
  ASSERT_EQ(fleet.wait(120s), 0) << read_text(err);

  const std::string log = read_text(err);
  const std::string out = read_text(dir.path() + "/out");
  if (c.buffer) {
    EXPECT_EQ(log.find("closing the stream"), std::string::npos) << log;
    // One connection per device: no stream was closed and opened again.
    EXPECT_EQ(sim.requests().size(), c.serials.size());
    EXPECT_NE(out.find("unacknowledged 0, buffered on disk 0"), std::string::npos) << out;
    EXPECT_EQ(segments(), 0u);
  } else {
    // Each device streamed again after its stream was closed, and ended once more at the end.
    EXPECT_GE(sim.wait_for_requests(2 * c.serials.size()).size(), 2 * c.serials.size());
    EXPECT_NE(out.find("unacknowledged 0"), std::string::npos) << out;
  }
  const std::vector<StoredMessage> stored = read_stream(broker.url(), kStream);
  std::map<std::string, std::vector<StoredMessage>> by_serial;
  for (const StoredMessage& message : stored) {
    by_serial[message.headers.at(sink::kHeaderSerial)].push_back(message);
  }
  std::set<std::string> got;
  for (const auto& [serial, messages] : by_serial) {
    got.insert(serial);
    expect_one_device(messages, serial);
  }
  EXPECT_EQ(got, c.serials);
  // The summary counts what the devices delivered, though publishing's end removed them.
  std::uint64_t delivered = 0;
  const std::regex shard_line("shard [0-9]+: ([0-9]+) frames");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), shard_line);
       it != std::sregex_iterator(); ++it) {
    delivered += std::stoull((*it)[1]);
  }
  EXPECT_EQ(delivered, stored.size()) << out;
  EXPECT_NE(out.find("fleet: " + std::to_string(c.serials.size()) + " devices on " +
                     std::to_string(c.threads) + " threads"),
            std::string::npos)
      << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishFleetOutage,
    ::testing::Values(
        FleetOutageCase{
            "OneLoopsDevicesCloseAndReopenTogether", false, 1, {"SN-A", "SN-B", "SN-C"}, "5"},
        FleetOutageCase{
            "EachLoopBuffersThroughAnOutage", true, 2, {"SN-A", "SN-B", "SN-C", "SN-D"}, "8"}),
    [](const auto& test) { return std::string(test.param.name); });

// 32 loops, each its own sink, set up the missing stream at the same moment: the broker may
// tell one that loses the race that its subjects are taken (about one run in six before the
// sink looked again), which must not refuse the stream they all asked for. Every loop
// publishes and the fleet ends with status 0.
TEST(PublishFleet, LoopsMakingTheStreamTogetherAllGoOn) {
  TempDir dir("wenvo-fleet-race");
  DeviceSim sim({"--rate", "20", "--payload-size", "100"});
  NatsServer broker(dir.path(), "n1");
  broker.start();
  const std::string err = dir.path() + "/err";
  Child fleet(
      {WENVO_FLEET_PATH, "--host", "127.0.0.1", "--port", std::to_string(sim.port()), "--devices",
       "32", "--serial", "SN-R", "--threads", "32", "--seconds", "2", "--subject",
       "wenvo.race.frames", "--publish", broker.url(), "--create-stream", kStream},
      dir.path() + "/out", err);
  ASSERT_EQ(fleet.wait(60s), 0) << read_text(err);
  const std::string log = read_text(err);
  EXPECT_EQ(log.find("cannot be made"), std::string::npos) << log;
  const std::string out = read_text(dir.path() + "/out");
  for (int loop = 0; loop < 32; ++loop) {
    EXPECT_NE(out.find("publish " + std::to_string(loop) + ": published"), std::string::npos)
        << out;
  }
  std::size_t acknowledged = 0;
  const std::regex acked("acknowledged ([0-9]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), acked); it != std::sregex_iterator();
       ++it) {
    acknowledged += std::stoull((*it)[1]);
  }
  EXPECT_GT(acknowledged, 0u) << out;
  EXPECT_EQ(read_stream(broker.url(), kStream).size(), acknowledged) << out;
}

// The fleet, too, leaves a stream with other settings as it is and ends with status 2 at
// once, long before its --seconds.
TEST(PublishFleet, RefusesAStreamThatDiffers) {
  TempDir dir("wenvo-fleet-stream");
  DeviceSim sim({"--rate", "100", "--payload-size", "100"});
  NatsServer broker(dir.path(), "n1");
  broker.start();
  add_stream(broker.url(), kStream, {"wenvo.*.frames", "audit.>"}, 3600s);
  const std::string list =
      "[[device]]\nhost = \"127.0.0.1\"\nport = " + std::to_string(sim.port()) +
      "\nserial = \"SN-R\"\n";
  const std::string err = dir.path() + "/err";
  Child fleet({WENVO_FLEET_PATH, "--inventory", dir.write_file("devices.toml", list), "--threads",
               "1", "--seconds", "60", "--publish", broker.url(), "--create-stream", kStream},
              dir.path() + "/out", err);
  EXPECT_EQ(fleet.wait(30s), 2) << read_text(err);
  EXPECT_NE(read_text(err).find("exists with other settings"), std::string::npos) << read_text(err);
  const auto [subjects, max_age] = stream_settings(broker.url(), kStream);
  EXPECT_EQ(subjects, (std::vector<std::string>{"audit.>", "wenvo.*.frames"}));
  EXPECT_EQ(max_age, 3600);
}

// The CLI of a device in another share exits 0 without touching the device; in its own
// share it streams.
TEST(PublishSharded, CliTakesOnlyTheDevicesOfItsShare) {
  DeviceSim sim({"--rate", "100"});
  const std::string serial = "SN-42";
  const std::uint64_t own = sink::Shard{0, 3}.of(serial);
  const CommandResult other = run_command(
      {WENVO_CONSUME_PATH, "--host", "127.0.0.1", "--port", std::to_string(sim.port()), "--serial",
       serial, "--shard", std::to_string((own + 1) % 3) + "/3", "--frames", "3"});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_NE(other.err.find("nothing to do here"), std::string::npos) << other.err;
  EXPECT_TRUE(sim.requests().empty());
  const CommandResult mine =
      run_command({WENVO_CONSUME_PATH, "--host", "127.0.0.1", "--port", std::to_string(sim.port()),
                   "--serial", serial, "--shard", std::to_string(own) + "/3", "--frames", "3"});
  EXPECT_EQ(mine.exit_code, 0) << mine.err;
  EXPECT_NE(mine.out.find("total: 3 frames"), std::string::npos) << mine.out;
}

// Every stored message of `run` is one of `frames` (by Wenvo-Seq, byte for byte), once.
// Returns the sequence numbers seen.
std::set<std::uint64_t> expect_run_stored_once(const std::vector<StoredMessage>& stored,
                                               const std::string& run,
                                               const std::vector<std::string>& frames) {
  std::set<std::uint64_t> seen;
  for (const StoredMessage& message : stored) {
    if (message.headers.at(sink::kHeaderRun) != run) continue;
    const std::uint64_t seq = header_number(message, sink::kHeaderSeq);
    EXPECT_TRUE(seq >= 1 && seq <= frames.size()) << seq;
    if (seq < 1 || seq > frames.size()) continue;
    EXPECT_TRUE(seen.insert(seq).second) << "frame " << seq << " stored twice";
    EXPECT_EQ(message.data, frames[seq - 1]) << "frame " << seq;
    EXPECT_EQ(message.headers.at(sink::kHeaderMsgId), run + ".0." + std::to_string(seq));
  }
  return seen;
}

struct BufferCase {
  const char* name;
  bool wipe_store;  // the broker comes back with an empty store
  int signal_number;
};

void PrintTo(const BufferCase& c, std::ostream* out) { *out << c.name; }

class PublishBuffered : public ::testing::TestWithParam<BufferCase> {};

// With a disk buffer the device streams on while the broker is away: nothing is paused, the
// frames wait on disk and are published once it is back. Every frame is then stored once,
// byte for byte (with an empty store, every frame it had not acknowledged before), and the
// buffer's segments are gone.
TEST_P(PublishBuffered, DeviceStreamsOnThroughAnOutage) {
  const BufferCase& c = GetParam();
  TempDir dir("wenvo-buffered");
  DeviceSim sim({"--rate", "200", "--payload-size", "64-300"});
  NatsServer broker(dir.path(), "n1");
  broker.start();
  constexpr int kFrames = 1000;
  const std::string raw = dir.path() + "/raw";
  const std::string err = dir.path() + "/err";
  const std::string buffer = dir.path() + "/buffer";
  std::vector<std::string> args = consume_args(sim, "DEV-7", {broker.url()}, kFrames);
  args.insert(args.end(), {"--buffer-dir", buffer, "--buffer-max-bytes", "10000000"});
  Child cli(args, raw, err);
  ASSERT_TRUE(wait_until([&] { return read_raw_frames(raw).size() >= 200; }, 30s))
      << read_text(err);
  broker.stop(c.signal_number);
  if (c.wipe_store) broker.wipe_store();
  // 300 frames at 200 a second, far past the bound of 40 unacknowledged ones.
  const std::size_t before = read_raw_frames(raw).size();
  ASSERT_TRUE(wait_until([&] { return read_raw_frames(raw).size() >= before + 300; }, 30s))
      << read_text(err);
  // A stream set-up under way may hold the publishing thread for up to 2 s.
  EXPECT_TRUE(wait_until([&] { return buffer_segments(buffer) >= 1; }, 10s)) << read_text(err);
  broker.start();
  ASSERT_EQ(cli.wait(120s), 0) << read_text(err);

  const std::string log = read_text(err);
  EXPECT_EQ(log.find("pausing the device"), std::string::npos) << log;
  const std::vector<std::string> frames = read_raw_frames(raw);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  const std::vector<StoredMessage> stored = read_stream(broker.url(), kStream);
  ASSERT_FALSE(stored.empty()) << log;
  const std::set<std::uint64_t> seen =
      expect_run_stored_once(stored, stored.front().headers.at(sink::kHeaderRun), frames);
  ASSERT_FALSE(seen.empty()) << log;
  if (c.wipe_store) {
    // What the old store acknowledged went with it; everything after is there.
    EXPECT_EQ(*seen.rbegin(), frames.size());
    EXPECT_EQ(seen.size(), frames.size() - *seen.begin() + 1) << log;
  } else {
    EXPECT_EQ(seen.size(), frames.size()) << log;
  }
  EXPECT_EQ(summary_figure(log, "waiting"), 0u) << log;
  EXPECT_EQ(buffer_segments(buffer), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, PublishBuffered,
                         ::testing::Values(BufferCase{"KilledAndRestarted", false, SIGKILL},
                                           BufferCase{"RestartedEmpty", true, SIGTERM}),
                         [](const auto& test) { return std::string(test.param.name); });

// The publisher killed with -9 while the broker is away: the next start with the same buffer
// publishes what the first run left on disk, with its run's ids, before its own frames. Both
// runs' frames are stored once each, byte for byte.
TEST(PublishBuffered, KilledPublisherLeavesItsFramesForTheNextStart) {
  TempDir dir("wenvo-buffer-kill");
  DeviceSim sim({"--rate", "200", "--payload-size", "64-300"});
  NatsServer broker(dir.path(), "n1");
  broker.start();
  const std::string buffer = dir.path() + "/buffer";
  const auto run_cli = [&](const std::string& name, int frames) {
    std::vector<std::string> args = consume_args(sim, "DEV-8", {broker.url()}, frames);
    args.insert(args.end(), {"--buffer-dir", buffer});
    return std::make_unique<Child>(args, dir.path() + "/" + name + ".raw",
                                   dir.path() + "/" + name + ".err");
  };
  const std::unique_ptr<Child> first = run_cli("first", 100000);
  const std::string raw1 = dir.path() + "/first.raw";
  ASSERT_TRUE(wait_until([&] { return read_raw_frames(raw1).size() >= 200; }, 30s));
  broker.stop(SIGTERM);
  const std::size_t before = read_raw_frames(raw1).size();
  ASSERT_TRUE(wait_until([&] { return read_raw_frames(raw1).size() >= before + 200; }, 30s));
  // The device holds still; past the acknowledgement timeout (1 s) everything received is
  // on disk: the segments stop growing.
  ASSERT_EQ(kill(sim.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(2s);
  std::uintmax_t size = 0;
  int still = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        std::uintmax_t now = 0;
        for (const auto& entry : std::filesystem::directory_iterator(buffer))
          now += entry.file_size();
        still = now == size && now > 0 ? still + 1 : 0;
        size = now;
        return still >= 30;  // 1.5 s unchanged
      },
      30s));
  first->kill_now(SIGKILL);
  first->wait(10s);
  ASSERT_EQ(kill(sim.pid(), SIGCONT), 0);
  EXPECT_GE(buffer_segments(buffer), 1u);

  broker.start();
  const std::unique_ptr<Child> second = run_cli("second", 100);
  ASSERT_EQ(second->wait(120s), 0) << read_text(dir.path() + "/second.err");
  const std::string log = read_text(dir.path() + "/second.err");
  EXPECT_NE(log.find("from an earlier run"), std::string::npos) << log;

  const std::vector<std::string> frames1 = read_raw_frames(raw1);
  const std::vector<std::string> frames2 = read_raw_frames(dir.path() + "/second.raw");
  ASSERT_EQ(frames2.size(), 100u);
  const std::vector<StoredMessage> stored = read_stream(broker.url(), kStream);
  ASSERT_FALSE(stored.empty());
  const std::string run1 = stored.front().headers.at(sink::kHeaderRun);
  std::string run2;
  for (const StoredMessage& message : stored) {
    if (message.headers.at(sink::kHeaderRun) != run1) run2 = message.headers.at(sink::kHeaderRun);
  }
  ASSERT_FALSE(run2.empty()) << log;
  EXPECT_EQ(expect_run_stored_once(stored, run1, frames1).size(), frames1.size()) << log;
  EXPECT_EQ(expect_run_stored_once(stored, run2, frames2).size(), frames2.size()) << log;
  // The earlier run's frames first.
  std::size_t last_of_first = 0;
  std::size_t first_of_second = stored.size();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].headers.at(sink::kHeaderRun) == run1) last_of_first = i;
    if (stored[i].headers.at(sink::kHeaderRun) == run2)
      first_of_second = std::min(first_of_second, i);
  }
  EXPECT_LT(last_of_first, first_of_second);
  EXPECT_EQ(buffer_segments(buffer), 0u) << log;
}

}  // namespace
}  // namespace wenvo::test
