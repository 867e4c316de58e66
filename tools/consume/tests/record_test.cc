// SPDX-License-Identifier: MIT
// wenvo-consume --record and --metrics-file, and wenvo-device-sim --replay, run as an operator
// runs them: record from the simulator, replay the recording, record it again.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_sim.h"
#include "exposition_parser.h"
#include "payload.h"
#include "recording.h"

namespace {

using ::testing::HasSubstr;
using wenvo::test::CommandResult;
using wenvo::test::DeviceSim;
using wenvo::test::run_command;
using wenvo::test::TempDir;
namespace rec = wenvo::recording;

const std::string kConsume = WENVO_CONSUME_PATH;

std::vector<std::string> consume_args(const DeviceSim& sim, std::vector<std::string> extra) {
  std::vector<std::string> args{kConsume, "--host", "127.0.0.1", "--port",
                                std::to_string(sim.port())};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::shared_ptr<const rec::Recording> load_ok(const std::string& path) {
  rec::LoadResult loaded = rec::load(path);
  EXPECT_TRUE(loaded.ok()) << loaded.error;
  if (!loaded.ok()) return std::make_shared<const rec::Recording>();
  EXPECT_EQ(loaded.recording->cut_note, "");
  return loaded.recording;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Milliseconds from each frame to the next.
std::vector<double> intervals_ms(const rec::Recording& r) {
  std::vector<double> out;
  for (std::size_t i = 1; i < r.records.size(); ++i) {
    out.push_back(static_cast<double>(r.records[i].monotonic_ns - r.records[i - 1].monotonic_ns) /
                  1e6);
  }
  return out;
}

double span_ms(const rec::Recording& r) {
  return static_cast<double>(r.records.back().monotonic_ns - r.records.front().monotonic_ns) / 1e6;
}

// A stream with uneven spacing: fast frames, a pause, slow frames, a burst. Recorded from the
// simulator, replayed and recorded again, the payloads are the same bytes and every gap is
// kept within a few milliseconds; --speed 4 divides every gap by four.
TEST(RecordReplay, RoundTripKeepsEveryPayloadAndTheSpacing) {
  constexpr std::uint64_t kSeed = 11;
  constexpr int kFrames = 35;
  const TempDir dir;
  const std::string first = dir.path() + "/first.wrec";
  const std::string second = dir.path() + "/second.wrec";
  const std::string fast = dir.path() + "/fast.wrec";
  {
    DeviceSim::Options options;
    options.args = {"--seed", std::to_string(kSeed), "--payload-size", "0-500"};
    options.scenario =
        "frames 10 rate 50; stall 0.3; frames 10 rate 10; burst 5; frames inf rate 25\n";
    DeviceSim sim(options);
    const CommandResult r =
        run_command(consume_args(sim, {"--record", first, "--frames", std::to_string(kFrames)}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const auto original = load_ok(first);
  ASSERT_EQ(original->records.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(wenvo::sim::verify_payload(kSeed, i, original->records[i].payload), "") << i;
    EXPECT_EQ(original->records[i].flags, i == 0 ? rec::kFlagTransferStart : 0u) << i;
    // Both clocks move together.
    if (i > 0) {
      const auto wall = static_cast<double>(original->records[i].realtime_ns -
                                            original->records[i - 1].realtime_ns);
      const auto mono = static_cast<double>(original->records[i].monotonic_ns -
                                            original->records[i - 1].monotonic_ns);
      EXPECT_NEAR(wall, mono, 1e6) << i;
    }
  }

  for (const auto& [speed, out] : {std::pair<double, std::string>{1, second}, {4, fast}}) {
    SCOPED_TRACE("--speed " + std::to_string(speed));
    DeviceSim sim({"--replay", first, "--speed", std::to_string(speed)});
    const CommandResult r =
        run_command(consume_args(sim, {"--record", out, "--frames", std::to_string(kFrames)}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto replayed = load_ok(out);
    ASSERT_EQ(replayed->records.size(), original->records.size());
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_EQ(replayed->records[i].payload, original->records[i].payload) << i;
    }
    const std::vector<double> want = intervals_ms(*original);
    const std::vector<double> got = intervals_ms(*replayed);
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(got[i], want[i] / speed, 15) << "gap before frame " << i + 1;
    }
    // The schedule does not drift: the whole span is kept closer still.
    EXPECT_NEAR(span_ms(*replayed), span_ms(*original) / speed, 10);
  }
}

// The first frame after each (re)connection is marked, and only that one.
TEST(RecordReplay, MarksTheFirstFrameOfEachTransfer) {
  DeviceSim::Options options;
  options.args = {"--rate", "100"};
  options.scenario = "frames 3; close\nframes 2; cut\nframes inf\n";
  DeviceSim sim(options);
  const TempDir dir;
  const std::string file = dir.path() + "/transfers.wrec";
  const CommandResult r =
      run_command(consume_args(sim, {"--record", file, "--frames", "7", "--output", "hex"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto got = load_ok(file);
  std::string flags;
  for (const rec::Record& record : got->records) flags += std::to_string(record.flags);
  EXPECT_EQ(flags, "1001010");
}

// Each stream request gets the recording from its start, through the usual authentication;
// with --loop it starts over after the last frame.
TEST(RecordReplay, EveryRequestGetsTheRecordingAndLoopStartsItOver) {
  const TempDir dir;
  const std::string file = dir.path() + "/three.wrec";
  {
    rec::Writer writer;
    ASSERT_EQ(writer.open(file), "");
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(
          writer.write(0, 0, 1'000'000'000ULL + i * 20'000'000ULL, "payload " + std::to_string(i)),
          "");
    }
  }
  DeviceSim::Options options;
  options.args = {"--replay", file, "--loop", "--auth", "basic", "--user", "op"};
  options.password = "secret";
  DeviceSim sim(options);
  const std::string password = dir.write_file("pw", "secret\n");
  for (int run = 0; run < 2; ++run) {
    const std::string out = dir.path() + "/out" + std::to_string(run) + ".wrec";
    const CommandResult r = run_command(consume_args(
        sim, {"--user", "op", "--password-file", password, "--record", out, "--frames", "8"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto got = load_ok(out);
    ASSERT_EQ(got->records.size(), 8u);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(got->records[i].payload, "payload " + std::to_string(i % 3)) << run << " " << i;
    }
  }
  // Two stream requests, each after its 401 challenge, in whatever order they ended.
  const auto requests = sim.wait_for_requests(4);
  int streams = 0;
  for (const auto& request : requests) {
    if (request.line == 0) continue;
    ++streams;
    EXPECT_EQ(request.user, "op");
    EXPECT_EQ(request.auth, "basic");
  }
  EXPECT_EQ(streams, 2);
}

// In a scenario the 'replay' step plays the recording from its first frame, and the other
// frame steps take its payloads in turn; without --loop a replay step ends after the last
// frame.
TEST(RecordReplay, ScenarioStepsServeTheRecordedPayloads) {
  const TempDir dir;
  const std::string file = dir.path() + "/three.wrec";
  {
    rec::Writer writer;
    ASSERT_EQ(writer.open(file), "");
    ASSERT_EQ(writer.write(1, 0, 5'000'000, "A"), "");
    ASSERT_EQ(writer.write(0, 0, 6'000'000, "B"), "");
    ASSERT_EQ(writer.write(0, 0, 7'000'000, "C"), "");
  }
  DeviceSim::Options options;
  options.args = {"--replay", file};
  options.scenario = "replay; frames 2 rate 100; replay 1; close\n";
  DeviceSim sim(options);
  const std::string out = dir.path() + "/out.wrec";
  const CommandResult r = run_command(consume_args(sim, {"--record", out, "--frames", "6"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto got = load_ok(out);
  std::string payloads;
  for (const rec::Record& record : got->records) payloads += record.payload;
  EXPECT_EQ(payloads, "ABCABA");
}

struct BadRecording {
  const char* name;
  std::string content;  // empty: no file at all
  int exit_code;
  std::string message;
};

// A recording that cannot be replayed stops the simulator with the offset and the reason;
// one that is only cut at its end (its writer died) is replayed up to its last whole record.
TEST(RecordReplay, DamagedRecordingsAreRefusedWithTheirOffset) {
  const TempDir dir;
  std::string good;
  rec::append_file_header(good);
  rec::append_record(good, 1, 0, 1'000'000, "first");
  rec::append_record(good, 0, 0, 2'000'000, "second");
  std::string flipped = good;
  flipped[16 + 28 + 2] ^= 1;  // a payload byte of the first record
  std::string header_only = good.substr(0, rec::kFileHeaderSize);
  const BadRecording cases[] = {
      {"missing", "", 1, "cannot replay DIR/missing: cannot open: No such file or directory"},
      {"text", "hello\n", 1, "cannot replay DIR/text: offset 0: not a recording"},
      {"flipped", flipped, 1,
       "cannot replay DIR/flipped: offset 16: the payload's checksum does not match"},
      {"empty-recording", header_only, 1, "cannot replay DIR/empty-recording: it holds no frames"},
  };
  for (const BadRecording& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name;
    if (!c.content.empty()) dir.write_file(c.name, c.content);
    const CommandResult r = run_command({DeviceSim::binary_path(), "--port", "0", "--replay", path},
                                        std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, c.exit_code);
    std::string message = c.message;
    message.replace(message.find("DIR"), 3, dir.path());
    EXPECT_THAT(r.err, HasSubstr("wenvo-device-sim: " + message));
    EXPECT_EQ(r.out, "");
  }

  const std::string scenario = dir.write_file("scenario", "frames 1; replay\n");
  const CommandResult no_recording = run_command(
      {DeviceSim::binary_path(), "--port", "0", "--scenario", scenario}, std::chrono::seconds(10));
  EXPECT_EQ(no_recording.exit_code, 2);
  EXPECT_THAT(no_recording.err, HasSubstr(scenario + ": the replay step needs --replay FILE"));

  const std::string cut = dir.write_file("cut", good.substr(0, good.size() - 3));
  DeviceSim sim({"--replay", cut, "--loop"});
  EXPECT_THAT(sim.stderr_text(),
              HasSubstr("wenvo-device-sim: warning: " + cut + ": offset " +
                        std::to_string(16 + 28 + 5 + 4) +
                        ": the last record is cut short (35 of 38 bytes); replaying the 1 whole "
                        "records before it"));
  const std::string out = dir.path() + "/out.wrec";
  const CommandResult r = run_command(consume_args(sim, {"--record", out, "--frames", "3"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto got = load_ok(out);
  ASSERT_EQ(got->records.size(), 3u);
  for (const rec::Record& record : got->records) EXPECT_EQ(record.payload, "first");
}

// Killed in the middle of a fast stream, the consumer leaves a recording whose every record
// is whole and checks out.
TEST(RecordReplay, AKilledRecorderLeavesAReadableFile) {
  constexpr std::uint64_t kSeed = 5;
  DeviceSim sim({"--seed", std::to_string(kSeed), "--rate", "2000", "--payload-size", "0-4000"});
  const TempDir dir;
  const std::string file = dir.path() + "/killed.wrec";
  const std::vector<std::string> args =
      consume_args(sim, {"--record", file, "--output", "hex", "--flood-limit", "0"});
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Until the file holds a good part of a second of frames.
  struct stat st {};
  for (int i = 0; i < 200 && (stat(file.c_str(), &st) != 0 || st.st_size < 200'000); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  rec::LoadResult loaded = rec::load(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  ASSERT_GT(loaded.recording->records.size(), 10u);
  for (std::size_t i = 0; i < loaded.recording->records.size(); ++i) {
    ASSERT_EQ(wenvo::sim::verify_payload(kSeed, i, loaded.recording->records[i].payload), "") << i;
  }
}

// The metrics file while the stream runs and at its end: valid exposition text (checked by
// the format's grammar and by promtool when it is there) with the library's counters.
TEST(ConsumeMetrics, TheFileFollowsTheStreamAndEndsWithItsTotals) {
  DeviceSim sim({"--rate", "40", "--payload-size", "100"});
  const TempDir dir;
  const std::string file = dir.path() + "/wenvo.prom";
  std::vector<wenvo::test::Exposition> seen;
  auto run = std::async(std::launch::async, [&] {
    return run_command(consume_args(
        sim, {"--metrics-file", file, "--metrics-interval", "0.2", "--seconds", "1.5"}));
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    const std::string text = read_file(file);
    if (!text.empty()) seen.push_back(wenvo::test::parse_exposition(text));
  }
  const CommandResult r = run.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(seen.empty());
  // Every sample names the device: no --serial here, and its address.
  const std::map<std::string, std::string> id = {
      {"serial", ""}, {"host", "127.0.0.1:" + std::to_string(sim.port())}};
  const auto with = [&id](const char* name, const char* value) {
    auto labels = id;
    labels[name] = value;
    return labels;
  };
  double last_frames = 0;
  bool streaming_seen = false;
  for (const auto& e : seen) {
    ASSERT_EQ(e.error, "");
    const double frames = e.value("wenvo_frames_total", id);
    EXPECT_GE(frames, last_frames);  // a counter never goes back
    last_frames = frames;
    if (e.value("wenvo_state", with("state", "streaming")) == 1) {
      streaming_seen = true;
      EXPECT_LT(e.value("wenvo_last_frame_age_seconds", id), 0.5);
    }
  }
  EXPECT_TRUE(streaming_seen);
  const std::string final_text = read_file(file);
  const auto final = wenvo::test::parse_exposition(final_text);
  ASSERT_EQ(final.error, "");
  EXPECT_GE(final.value("wenvo_frames_total", id), 40);
  EXPECT_EQ(final.value("wenvo_transfers_started_total", id), 1);
  EXPECT_THAT(r.out,
              HasSubstr("total: " +
                        std::to_string(static_cast<long>(final.value("wenvo_frames_total", id))) +
                        " frames"));
#ifdef WENVO_PROMTOOL
  const std::string command = std::string(WENVO_PROMTOOL) + " check metrics < " + file;
  EXPECT_EQ(std::system(command.c_str()), 0) << final_text;
#endif
}

// A folder that goes away for a while costs one warning, not one per interval, and the file
// is back once the folder is.
TEST(ConsumeMetrics, AFailingFileIsWarnedAboutOnceAndWrittenAgainLater) {
  DeviceSim sim({"--rate", "20"});
  const TempDir dir;
  const std::string folder = dir.path() + "/textfile";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string file = folder + "/wenvo.prom";
  auto run = std::async(std::launch::async, [&] {
    return run_command(consume_args(
        sim, {"--metrics-file", file, "--metrics-interval", "0.1", "--seconds", "2.5"}));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Moved away first, atomically: removing it in place races with the file being written
  // into it (rm finds the folder not empty).
  const std::string gone = dir.path() + "/gone";
  ASSERT_EQ(std::rename(folder.c_str(), gone.c_str()), 0);
  ASSERT_EQ(std::system(("rm -r '" + gone + "'").c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const CommandResult r = run.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string warning = "wenvo-consume: warning: cannot update the metrics file: " + file +
                              ": cannot create a temporary file beside it: No such file or "
                              "directory\n";
  const std::size_t first = r.err.find(warning);
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << r.err;
  EXPECT_THAT(r.err, HasSubstr("wenvo-consume: the metrics file is written again\n"));
  EXPECT_EQ(wenvo::test::parse_exposition(read_file(file)).error, "");
}

TEST(ConsumeMetrics, UnwritableFilesAreConfigurationErrors) {
  const TempDir dir;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--record", dir.path() + "/no/such.wrec"},
       "cannot record: " + dir.path() + "/no/such.wrec: cannot create: No such file or directory"},
      {{"--metrics-file", dir.path() + "/no/wenvo.prom"},
       "cannot write the metrics file: " + dir.path() +
           "/no/wenvo.prom: cannot create a temporary file beside it"},
      {{"--metrics-interval", "0.01", "--metrics-file", "m.prom"},
       "is not a number of seconds (0.1 to 1000000)"},
      {{"--metrics-interval", "5"}, "--metrics-interval goes with --metrics-file"},
      {{"--record", ""}, "--record: '' is not a file name"},
      {{"--metrics-file", "dir/"}, "is not a file name"},
  };
  for (const auto& [extra, message] : cases) {
    std::vector<std::string> argv{kConsume, "--host", "127.0.0.1", "--port", "9"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const CommandResult r = run_command(argv, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 2) << message;
    EXPECT_THAT(r.err, HasSubstr(message));
  }
}

}  // namespace
