// SPDX-License-Identifier: MIT
// The metrics text: valid exposition format with the values of the stats it was made from,
// and a file that readers only ever see whole.
#include "metrics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exposition_parser.h"

namespace {

using wenvo::ConnectionState;
using wenvo::ConsumerStats;
using wenvo::metrics::Sample;
using wenvo::test::parse_exposition;

// Frame times in the stats are written as offsets back from this instant, in microseconds, so each
// expected age is exact: kNow - 1'500'000 is 1.5 s old.
constexpr std::uint64_t kNow = 1'000'000'000;  // us

// Two devices that share out the interesting values. The first has frames, a completion code, a
// last frame time and the paused flag; the second has an error report, a negative code and no
// frame at all. A value printed under the wrong device therefore shows up as a mismatch.
std::vector<Sample> fleet_samples() {
  ConsumerStats streaming;
  streaming.frames_delivered = 12;
  streaming.payload_bytes = 3072;
  streaming.transfers_started = 2;
  streaming.reconnect_attempts = 1;
  streaming.last_completion_code = 200;
  streaming.last_frame_usec = kNow - 1'500'000;
  streaming.state = ConnectionState::kStreaming;
  streaming.paused = true;
  ConsumerStats failed;
  failed.error_reports = 1;
  // Negative, so that the sign has to survive the formatting as well.
  failed.last_completion_code = -111;
  failed.state = ConnectionState::kWaitingToReconnect;
  // A serial that needs every escape of a label value.
  return {{"X1", streaming}, {"odd \"serial\"\\\n", failed}};
}

// The whole read goes through one open stream, so a rename during it does not switch the reader to
// the new file. A path that cannot be opened gives an empty string, which equals neither version
// in the reader test and so fails there.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(MetricsFormat, ParsesAndCarriesEveryValuePerDevice) {
  const std::string text = wenvo::metrics::format(fleet_samples(), kNow);
  const auto parsed = parse_exposition(text);
  // Fatal, since the lookups below mean nothing when the text did not parse. The text is printed
  // to show where it broke.
  ASSERT_EQ(parsed.error, "") << text;
  const std::map<std::string, std::string> x1 = {{"device", "X1"}};
  // This is the raw serial, with a quote, a backslash and a line feed. Finding a sample under it
  // shows that format's escaping and the parser's unescaping undo each other.
  const std::map<std::string, std::string> odd = {{"device", "odd \"serial\"\\\n"}};
  EXPECT_EQ(parsed.value("wenvo_frames_total", x1), 12);
  EXPECT_EQ(parsed.value("wenvo_payload_bytes_total", x1), 3072);
  EXPECT_EQ(parsed.value("wenvo_transfers_started_total", x1), 2);
  EXPECT_EQ(parsed.value("wenvo_reconnect_attempts_total", x1), 1);
  EXPECT_EQ(parsed.value("wenvo_error_reports_total", odd), 1);
  EXPECT_EQ(parsed.value("wenvo_last_completion_code", odd), -111);
  EXPECT_DOUBLE_EQ(parsed.value("wenvo_last_frame_age_seconds", x1), 1.5);
  EXPECT_EQ(parsed.value("wenvo_paused", x1), 1);
  EXPECT_EQ(parsed.value("wenvo_paused", odd), 0);
  // No frame yet: no age, rather than a made-up one.
  EXPECT_TRUE(std::isnan(parsed.value("wenvo_last_frame_age_seconds", odd)));
  // The state is one-hot per device.
  const char* states[] = {"idle", "connecting", "streaming", "waiting_to_reconnect", "failed"};
  // The zeros are checked as well as the single 1, so a device shown in two states at once fails.
  for (const char* state : states) {
    EXPECT_EQ(parsed.value("wenvo_state", {{"device", "X1"}, {"state", state}}),
              std::string(state) == "streaming" ? 1 : 0)
        << state;
    EXPECT_EQ(parsed.value("wenvo_state", {{"device", odd.at("device")}, {"state", state}}),
              std::string(state) == "waiting_to_reconnect" ? 1 : 0)
        << state;
  }
  // Every family is typed and described; counters follow the _total convention.
  for (const auto& sample : parsed.samples) {
    // Fatal because the at() on the types below would throw for a name that has none.
    ASSERT_TRUE(parsed.types.count(sample.name)) << sample.name;
    EXPECT_FALSE(parsed.help.at(sample.name).empty()) << sample.name;
    // The length check keeps the subtraction from wrapping around on short names. For
    // "wenvo_frames_total", 18 characters, the last 6 are compared from position 12.
    const bool total =
        sample.name.size() > 6 && sample.name.compare(sample.name.size() - 6, 6, "_total") == 0;
    // The comparison works both ways: a counter without the suffix fails, and so does a gauge that
    // has it.
    EXPECT_EQ(parsed.types.at(sample.name) == "counter", total) << sample.name;
  }
}

TEST(MetricsFormat, WithoutADeviceTheSamplesCarryNoDeviceLabel) {
  ConsumerStats stats;
  stats.frames_delivered = 3;
  // An empty device string stands for no device, so the lookup below finds the frame count without
  // giving a label.
  const auto parsed = parse_exposition(wenvo::metrics::format({{"", stats}}, kNow));
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.value("wenvo_frames_total"), 3);
  // No state was set above, so this also fixes idle as the state of fresh stats.
  EXPECT_EQ(parsed.value("wenvo_state", {{"state", "idle"}}), 1);
}

// Identity labels, failures by kind, the build and the wall-clock time of the last frame.
TEST(MetricsFormat, IdentityFailuresBuildAndLastFrameTime) {
  ConsumerStats stats;
  stats.frames_delivered = 7;
  stats.last_frame_usec = kNow - 2'500'000;
  // The device is empty here; serial and host tell the two samples apart instead.
  Sample front("", stats);
  front.serial = "SN1";
  front.host = wenvo::metrics::address_label("192.0.2.10", 8080);
  // One change is reused and only its kind is altered between the calls, which gives two closed,
  // one http_status and one call that must not count.
  wenvo::StateChange change;
  change.failure.kind = wenvo::FailureKind::kClosed;
  front.failures.count(change);
  front.failures.count(change);
  change.failure.kind = wenvo::FailureKind::kHttpStatus;
  front.failures.count(change);
  change.failure.kind = wenvo::FailureKind::kNone;  // a healthy change counts nothing
  front.failures.count(change);
  // Without a serial the labels are still there, so that every file has the same names.
  Sample back("", ConsumerStats{});
  // An IPv6 address is expected in brackets, "[::1]:80", since its own colons would otherwise run
  // into the one before the port.
  back.host = wenvo::metrics::address_label("::1", 80);

  const wenvo::metrics::BuildInfo build{"wenvo-consume", "1.2.3", "4.5.6"};
  wenvo::metrics::Context context;
  // Both clocks name the same instant. The frame is 2.5 s old on the monotonic clock, so its
  // wall-clock time is 1'767'000'000 - 2.5 = 1'766'999'997.5 s.
  context.monotonic_usec = kNow;
  context.realtime_usec = 1'767'000'000'000'000;
  // The context holds only a pointer, so the build information has to outlive the format call.
  context.build = &build;
  const std::string text = wenvo::metrics::format({front, back}, context);
  const auto parsed = parse_exposition(text);
  ASSERT_EQ(parsed.error, "") << text;
  const std::map<std::string, std::string> sn1 = {{"serial", "SN1"}, {"host", "192.0.2.10:8080"}};
  const std::map<std::string, std::string> v6 = {{"serial", ""}, {"host", "[::1]:80"}};
  EXPECT_EQ(parsed.value("wenvo_frames_total", sn1), 7);
  EXPECT_EQ(parsed.value("wenvo_frames_total", v6), 0);
  // All ten kinds are looked up, not just the two that occurred: a kind that never happened must
  // still be there with the value 0.
  const struct {
    const char* kind;
    double count;
  } kinds[] = {{"closed", 2},    {"http_status", 1}, {"connect", 0},   {"resolve", 0},
               {"tls", 0},       {"protocol", 0},    {"no_frames", 0}, {"setup", 0},
               {"no_memory", 0}, {"callback", 0}};
  for (const auto& k : kinds) {
    auto labels = sn1;
    labels["kind"] = k.kind;
    EXPECT_EQ(parsed.value("wenvo_failures_total", labels), k.count) << k.kind;
  }
  // Searched in the raw text, so that the label value is caught whichever sample carries it.
  EXPECT_EQ(text.find("kind=\"none\""), std::string::npos);
  // The information sits in the labels and the value is a constant 1. The labels include the
  // serial and host of the sample, so the lookup has to give all five.
  EXPECT_EQ(parsed.value("wenvo_build_info", {{"serial", "SN1"},
                                              {"host", "192.0.2.10:8080"},
                                              {"program", "wenvo-consume"},
                                              {"version", "1.2.3"},
                                              {"library", "4.5.6"}}),
            1);
  EXPECT_DOUBLE_EQ(parsed.value("wenvo_last_frame_timestamp_seconds", sn1), 1'766'999'997.5);
  EXPECT_TRUE(std::isnan(parsed.value("wenvo_last_frame_timestamp_seconds", v6)));
  EXPECT_EQ(parsed.types.at("wenvo_failures_total"), "counter");
  EXPECT_EQ(parsed.types.at("wenvo_build_info"), "gauge");

  // The short form leaves the families that need the wall clock or the build out.
  const std::string plain = wenvo::metrics::format({front}, kNow);
  // A search of the raw text also catches a leftover HELP or TYPE line of a family that has no
  // samples.
  EXPECT_EQ(plain.find("wenvo_build_info"), std::string::npos);
  EXPECT_EQ(plain.find("wenvo_last_frame_timestamp_seconds"), std::string::npos);
  // Failure counts need neither the wall clock nor the build, so the short form keeps them. The
  // match also fixes serial as the first label.
  EXPECT_NE(plain.find("wenvo_failures_total{serial=\"SN1\""), std::string::npos);
}

// The parser itself refuses what a scraper would refuse.
TEST(MetricsFormat, TheTestParserRefusesBrokenText) {
  // Each text is paired with a part of the error it must cause, so a text refused for some other
  // reason still fails the test.
  const std::pair<const char*, const char*> cases[] = {
      {"a 1", "does not end with a line feed"},
      {"# TYPE a counter\n# TYPE a gauge\na 1\n", "second TYPE"},
      {"a 1\n# TYPE a counter\n", "TYPE for a after its samples"},
      {"a{b=\"1\"} 1\nc 1\na{b=\"2\"} 1\n", "not together"},
      {"a{b=\"1\"} 1\na{b=\"1\"} 2\n", "repeated"},
      {"a{b=\"\\t\"} 1\n", "unknown escape"},
      {"a{b=1} 1\n", "not quoted"},
      {"1a 1\n", "bad metric name"},
      {"a one\n", "bad value"},
  };
  // The error may say more around the expected words. An accepted text has an empty error, in
  // which they cannot be found.
  for (const auto& [text, error] : cases) {
    EXPECT_NE(parse_exposition(text).error.find(error), std::string::npos) << text;
  }
}

#ifdef WENVO_PROMTOOL
TEST(MetricsFormat, PromtoolFindsNoProblem) {
  char path[] = "/tmp/wenvo-metrics-XXXXXX";
  // mkstemp writes the final name over the X's, so the path has to be a writable array. The file
  // exists from here on, and the descriptor is closed because the stream below opens it by name.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(path) << wenvo::metrics::format(fleet_samples(), kNow);
  // popen passes on only standard output, so standard error is joined to it to catch the
  // complaints too.
  const std::string command = std::string(WENVO_PROMTOOL) + " check metrics < " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // Called once the output has been read to its end; it waits for the command and returns its exit
  // status.
  const int status = pclose(pipe);
  unlink(path);
  EXPECT_EQ(status, 0) << output;
  // An exit status of 0 is not enough: a mere remark in the output fails the test too.
  EXPECT_EQ(output, "");
}
#endif

// Gives each test a new directory, so a listing of it holds only what that test and the code under
// it made.
class MetricsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wenvo-metrics-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  // Names keep the line feed that fgets leaves on them, which is why the expected lists say
  // "wenvo.prom\n". With -A the listing includes dot files, so a hidden temporary file would show
  // up too.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    FILE* ls = popen(("ls -A '" + dir_ + "'").c_str(), "r");
    char name[256];
    while (ls != nullptr && std::fgets(name, sizeof name, ls) != nullptr) names.push_back(name);
    if (ls != nullptr) pclose(ls);
    return names;
  }
  std::string dir_;
};

// A reader that opens the file while it is being replaced over and over sees one whole
// version each time, never a mix or a part; and nothing but the file is left behind.
TEST_F(MetricsFile, ReadersOnlyEverSeeAWholeVersion) {
  const std::string path = dir_ + "/wenvo.prom";
  // The two versions differ in length and in letter, so a part of one or a mix of both equals
  // neither.
  const std::string a(100'000, 'a');
  const std::string b(150'000, 'b');
  // Written before the writer starts, so the reader finds a complete file from its first pass.
  ASSERT_EQ(wenvo::metrics::write_atomically(path, a), "");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(wenvo::metrics::write_atomically(path, i % 2 ? a : b), "");
    }
    // Set after the last replacement, so the reader keeps opening the file for as long as it is
    // being replaced.
    done = true;
  });
  int reads = 0;
  while (!done) {
    const std::string seen = read_file(path);
    ASSERT_TRUE(seen == a || seen == b) << "read " << seen.size() << " bytes";
    ++reads;
  }
  writer.join();
  // Had the loop never run, the test would have shown nothing about readers.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(entries(), std::vector<std::string>{"wenvo.prom\n"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Compared exactly, so that other users, such as one a metrics reader runs as, can open the file
  // but not write it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(MetricsFile, FailuresNameTheFileAndLeaveNothingBehind) {
  const std::string missing = dir_ + "/no/such/dir/wenvo.prom";
  // The temporary file belongs in the target's own directory, since a rename is atomic only within
  // one filesystem. A missing directory therefore fails at this first step.
  EXPECT_EQ(wenvo::metrics::write_atomically(missing, "x"),
            missing + ": cannot create a temporary file beside it: No such file or directory");
  // The name is taken by a directory: the rename fails, the temporary file goes.
  const std::string taken = dir_ + "/taken.prom";
  ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((taken + "/inside").c_str(), 0755), 0);
  EXPECT_EQ(wenvo::metrics::write_atomically(taken, "x"),
            taken + ": cannot replace: Is a directory");
  // Only the directory that was there before is listed, so the temporary file of the failed rename
  // has been removed.
  EXPECT_EQ(entries(), std::vector<std::string>{"taken.prom\n"});
}

}  // namespace
