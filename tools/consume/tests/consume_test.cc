// SPDX-License-Identifier: MIT
// wenvo-consume and the demo script, run as a user runs them, against the device simulator.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_sim.h"
#include "payload.h"
#include "reference_codec.h"
#include "wenvo/consumer.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using wenvo::test::CommandResult;
using wenvo::test::DeviceSim;
using wenvo::test::run_command;
using wenvo::test::TempDir;

const std::string kConsume = WENVO_CONSUME_PATH;

DeviceSim::Options sim_options(std::vector<std::string> args, std::string scenario = {}) {
  DeviceSim::Options options;
  options.args = std::move(args);
  if (!scenario.empty()) options.scenario = std::move(scenario);
  return options;
}

std::vector<std::string> consume_args(const DeviceSim& sim, std::vector<std::string> extra) {
  std::vector<std::string> args{kConsume, "--host", "127.0.0.1", "--port",
                                std::to_string(sim.port())};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Splits raw output into payloads; fails the test on a torn record.
std::vector<std::string_view> split_raw(std::string_view out) {
  std::vector<std::string_view> payloads;
  while (!out.empty()) {
    constexpr std::size_t kPrefix = wenvo::test::kFrameLengthSize;
    if (out.size() < kPrefix) {
      ADD_FAILURE() << "torn length prefix at the end of the output";
      break;
    }
    const std::size_t size = wenvo::test::read_le32(out.data());
    if (out.size() - kPrefix < size) {
      ADD_FAILURE() << "payload of " << size << " bytes cut off after " << out.size() - kPrefix;
      break;
    }
    payloads.push_back(out.substr(kPrefix, size));
    out.remove_prefix(kPrefix + size);
  }
  return payloads;
}

// The first stream ends with half a frame and a dropped connection; the library reconnects
// and the simulator numbers the frames of the second stream from 0 again. The raw output
// must carry exactly the complete frames, in order, byte for byte, sizes from 0 up (payloads
// under 16 bytes carry no header).
TEST(ConsumeRaw, WritesEachPayloadByteForByteAcrossAReconnection) {
  constexpr std::uint64_t kSeed = 7;
  constexpr std::size_t kMin = 0, kMax = 700;
  constexpr std::uint64_t kFirst = 40, kTotal = 150;
  DeviceSim sim(sim_options({"--seed", std::to_string(kSeed), "--payload-size",
                             std::to_string(kMin) + "-" + std::to_string(kMax), "--rate", "0"},
                            "frames " + std::to_string(kFirst) + "; cut\nframes inf\n"));

  const CommandResult r =
      run_command(consume_args(sim, {"--output", "raw", "--frames", std::to_string(kTotal)}));

  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string_view> payloads = split_raw(r.out);
  ASSERT_EQ(payloads.size(), kTotal);
  for (std::uint64_t i = 0; i < kTotal; ++i) {
    const std::uint64_t seq = i < kFirst ? i : i - kFirst;
    ASSERT_EQ(payloads[i].size(), wenvo::sim::payload_size(kSeed, seq, kMin, kMax))
        << "frame " << i;
    ASSERT_EQ(wenvo::sim::verify_payload(kSeed, seq, payloads[i]), "") << "frame " << i;
  }
  // Statistics go to standard error, the library's notice of the reconnection too.
  EXPECT_THAT(r.err, HasSubstr("total: 150 frames"));
  EXPECT_THAT(r.err,
              HasSubstr("\nwenvo-consume: Receiving data again after 1 reconnection attempts.\n"));
}

struct UsageCase {
  std::vector<std::string> args;
  std::string message;
};

// Started with a low soft descriptor limit, the CLI runs with the hard one: a shell's or a
// unit's default soft limit is no limit of the operator's.
TEST(ConsumeLimits, RaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 200) GTEST_SKIP() << "hard descriptor limit " << limit.rlim_max;
  DeviceSim sim({"--rate", "20"});
  std::vector<std::string> args = {
      "bash", "-c",
      R"(ulimit -Sn 200 && { "$0" "$@" & } && sleep 1 && grep "^Max open files" /proc/$!/limits;
         wait $!)"};
  const std::vector<std::string> consume = consume_args(sim, {"--seconds", "2"});
  args.insert(args.end(), consume.begin(), consume.end());
  const CommandResult r = run_command(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string hard =
      limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
  const std::regex line("Max open files +(\\S+) +(\\S+) +files");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(r.out, match, line)) << r.out;
  EXPECT_EQ(match[1].str(), hard);
  EXPECT_EQ(match[2].str(), hard);
}

TEST(ConsumeUsage, RefusesBadCommandLinesWithStatus2) {
  const UsageCase cases[] = {
      {{}, "--host is required"},
      {{"--host", "h", "--password", "x"}, "never the command line"},
      {{"--host", "h", "--password=x"}, "never the command line"},
      {{"--host", "h", "--output", "xml"}, "stats, hex, raw or json"},
      {{"--host", "h", "--stats"}, "--stats goes with --output json"},
      {{"--host", "h", "--stats-interval", "0.01"}, "at least 0.1"},
      {{"--host", "h", "--config"}, "--config needs a value"},
      {{"--host", "h", "--config", "/nonexistent/wenvo.conf"}, "cannot open /nonexistent"},
      {{"--host", "h", "--port", "65536"}, "is not a port"},
      {{"--host", "h", "--frames", "0"}, "positive count"},
      {{"--host", "h", "--seconds", "-1"}, "positive number of seconds"},
      {{"--host", "h", "--retry-after-error", "soon"}, "not a number of seconds"},
      {{"--host", "h", "--frames"}, "--frames needs a value"},
      {{"--host", "h", "--tls=yes"}, "takes no value"},
      {{"--host", "h", "--no-verify"}, "need --tls"},
      {{"--host", "h", "--ca-file", "ca.pem"}, "need --tls"},
      {{"--host", "h", "--flood-limit", "100001"}, "is not a frame count (0 to 100000)"},
      {{"--host", "h", "--flood-limit=-1"}, "is not a frame count"},
      {{"--host", "h", "--reconnect-attempts", "4294967296"}, "is not a count of attempts"},
      {{"--host", "h", "--first-frame-timeout", "-1"}, "is not a number of seconds (0, or"},
      {{"--host", "h", "--reconnect-delay", "0.0001"}, "is not a number of seconds"},
      {{"--host", "h", "--connect-timeout", "2000000"}, "is not a number of seconds"},
      {{"--host", "h", "--frame-timeout", "inf"}, "is not a number of seconds"},
      {{"--host", "h", "--reconnect-growth", "0.5"}, "is not a factor from 1 to 100"},
      {{"--host", "h", "--reconnect-jitter", "1.5"}, "is not a fraction from 0 to 1"},
      {{"--host", "h", "--reconnect-max-delay", "-1"}, "is not a number of seconds"},
      {{"--host", "h", "--final-statuses", "401,"}, "comma-separated list of HTTP statuses"},
      {{"--host", "h", "--final-statuses", "600"}, "comma-separated list of HTTP statuses"},
      {{"--host", "h", "--final-statuses", ""}, "comma-separated list of HTTP statuses"},
      {{"--host", "h", "--auth", "ntlm"}, "any, digest or basic"},
      {{"--host", "h", "--password-file", "f"}, "needs --user"},
      {{"--host", "h", "stray"}, "unexpected argument 'stray'"},
      {{"--host", "h", "--bogus", "1"}, "unknown option '--bogus'"},
      {{"--host", "h", "--bogus"}, "unknown option '--bogus'"},
      {{"-p", "0", "--host", "h"}, "-p: '0' is not a port (1-65535)"},
      // Standard input is not a terminal here, so there is no prompt to fall back on.
      {{"--host", "h", "--user", "u"}, "--user needs --password-file"},
      {{"--host", "bad host", "--port", "80"}, "device address was refused"},
  };
  for (const UsageCase& c : cases) {
    std::vector<std::string> argv{kConsume};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandResult r = run_command(argv, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.out, "") << c.message;
  }
}

TEST(ConsumeUsage, HelpAndVersionExit0) {
  const CommandResult help = run_command({kConsume, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("Exit status: 0 done"));
  // The versions come from the loaded libraries: wenvo::version() of this build's library (the
  // one this test loads too) and the file it was loaded from.
  const std::string library = wenvo::version();
  EXPECT_EQ(library, std::to_string(WENVO_CONSUMER_VERSION_MAJOR) + "." +
                         std::to_string(WENVO_CONSUMER_VERSION_MINOR) + "." +
                         std::to_string(WENVO_CONSUMER_VERSION_PATCH));
  const CommandResult version = run_command({kConsume, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(run_command({kConsume, "-V"}).out, version.out);
  EXPECT_TRUE(std::regex_match(
      version.out, std::regex("wenvo-consume " WENVO_VERSION "\nlibwenvo-consumer " + library +
                              " \\(" WENVO_BUILD_DIR "/src/libwenvo-consumer\\.so\\." + library +
                              "\\)\nlibcurl [0-9]+\\.[0-9]+\\.[0-9]+ \\(OpenSSL/[^)]+\\)\n")))
      << version.out;
}

// Options from a file: one per line without dashes, comments and blank lines skipped, a
// value after blanks or '='; options after --config override the file's.
TEST(ConsumeConfig, FileOptionsApplyAndTheCommandLineOverridesThem) {
  DeviceSim sim({"--rate", "50", "--serial", "SN-7"});
  const TempDir dir;
  const std::string config = dir.write_file(
      "device.conf", "# a device\n\n  host 127.0.0.1\nport=" + std::to_string(sim.port()) +
                         "\nserial   SN-7  \noutput stats\nframes 100\n");
  const CommandResult r =
      run_command({kConsume, "--config", config, "--output", "hex", "--frames", "2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("frame 2 size 256:"));
  EXPECT_THAT(r.out, Not(HasSubstr("frame 3 ")));

  const UsageCase bad_files[] = {
      {{"--port 80"}, "device.conf:1: write 'port' without the dashes"},
      {{"host h\nconfig other.conf"}, "device.conf:2: config files cannot nest"},
      {{"host h\nbogus 1"}, "unknown option '--bogus'"},
      // Cut short at its NUL, the host would have been a valid address.
      {{std::string("host 127.0.0.1\0evil.example", 27)},
       "the host must not contain control characters (byte 0x00 at offset 9)"},
  };
  for (const UsageCase& c : bad_files) {
    const std::string path = dir.write_file("device.conf", c.args[0] + "\n");
    const CommandResult bad = run_command({kConsume, "--config=" + path});
    EXPECT_EQ(bad.exit_code, 2) << c.message;
    EXPECT_THAT(bad.err, HasSubstr(c.message));
  }
}

// Each line of a config file is one option with its value: a name alone there never takes
// the next argument, from the file or the command line, and an error about a line names the
// file and the line. The command line's own errors carry no file name.
TEST(ConsumeConfig, LinesTakeTheirValuesFromThemselvesAndErrorsNameFileAndLine) {
  const TempDir dir;
  const struct {
    std::string content;
    std::vector<std::string> after;  // command-line arguments after --config
    std::string message;
  } cases[] = {
      // Before, "--port" became the host and "80" a stray argument.
      {"host\n", {"--port", "80"}, "device.conf:1: --host needs a value"},
      {"host h\nserial\n", {"--frames", "1"}, "device.conf:2: --serial needs a value"},
      {"host h\nport\n", {}, "device.conf:2: --port needs a value"},
      {"host =\n", {}, "device.conf:1: --host: '' is not a host name"},
      {"host h\n\n# comment\nport abc\n", {}, "device.conf:4: --port: 'abc' is not a port"},
      {"host h\ntls yes\n", {}, "device.conf:2: --tls takes no value"},
      {"host h\nbogus 1\n", {}, "device.conf:2: unknown option '--bogus'"},
      {"host h\n", {"--port", "abc"}, "wenvo-consume: --port: 'abc' is not a port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string path = dir.write_file("device.conf", c.content);
    std::vector<std::string> argv{kConsume, "--config", path};
    argv.insert(argv.end(), c.after.begin(), c.after.end());
    const CommandResult r = run_command(argv, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

// A CA file or directory that cannot be used stops the run at its start with status 2 and the
// path, instead of failing every handshake; usable ones are used.
TEST(ConsumeTls, CaFilesAreCheckedAtTheStart) {
  const TempDir dir;
  const wenvo::test::TestCertificates certs = wenvo::test::make_test_certificates(dir.path());
  DeviceSim sim(sim_options(
      {"--rate", "50", "--tls-cert", certs.server_cert, "--tls-key", certs.server_key}));
  const std::string missing = dir.path() + "/none";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // expected in standard error
  };
  std::vector<Case> cases = {
      {{"--ca-file", certs.ca_cert}, 0, "total: 1 frame "},
      {{"--ca-path", certs.ca_dir}, 0, "total: 1 frame "},
      {{"--ca-file", missing}, 2, "--ca-file " + missing + ": cannot open: No such file"},
      {{"--ca-file", certs.ca_dir}, 2, "--ca-file " + certs.ca_dir + ": is a directory"},
      {{"--ca-path", missing}, 2, "--ca-path " + missing + ": No such file"},
      {{"--ca-path", certs.ca_cert}, 2, "--ca-path " + certs.ca_cert + ": is not a directory"},
  };
  // Permissions hold only for others than root.
  if (geteuid() != 0) {
    const std::string locked = dir.path() + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0600), 0);
    cases.push_back({{"--ca-path", locked}, 2, "--ca-path " + locked + ": cannot search it"});
    const std::string unreadable = dir.write_file("unreadable.pem", "");
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    cases.push_back(
        {{"--ca-file", unreadable}, 2, "--ca-file " + unreadable + ": cannot open: Permission"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args{"--tls", "--frames", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandResult r = run_command(consume_args(sim, args), std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_THAT(r.err + r.out, HasSubstr(c.err));
  }
}

// A password file that others may read is used with a warning; an empty or missing one is a
// configuration error (2), which a service manager should not retry.
TEST(ConsumePasswordFile, WarnsWhenOthersMayReadItAndRefusesAnEmptyOne) {
  DeviceSim::Options options = sim_options({"--auth", "digest", "--rate", "50"});
  options.password = "right";
  DeviceSim sim(options);
  const TempDir dir;
  struct Case {
    std::string content;
    mode_t mode;
    int exit_code;
    std::string err;  // expected in standard error; empty: no warning
  };
  const Case cases[] = {
      {"right\n", 0600, 0, ""},
      {"right\r\nignored\n", 0640, 0, "may be read by its group (mode 0640); chmod 600 it"},
      {"right", 0644, 0, "may be read by others (mode 0644)"},
      {"", 0600, 2, "holds no password: its first line is empty"},
      {"\nright\n", 0600, 2, "holds no password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const std::string path = dir.write_file("pw", c.content);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const CommandResult r = run_command(
        consume_args(sim, {"--user", "admin", "--password-file", path, "--frames", "1"}));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.err.empty()) {
      EXPECT_THAT(r.err, Not(HasSubstr("warning")));
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
  }
  const CommandResult missing = run_command(consume_args(
      sim, {"--user", "admin", "--password-file", dir.path() + "/none", "--frames", "1"}));
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_THAT(missing.err, HasSubstr("cannot open " + dir.path() + "/none"));
  // A folder is not a password file: the path is named too.
  const CommandResult folder = run_command(
      consume_args(sim, {"--user", "admin", "--password-file", dir.path(), "--frames", "1"}));
  EXPECT_EQ(folder.exit_code, 2);
  EXPECT_THAT(folder.err,
              HasSubstr("cannot open " + dir.path() + ": it is a directory, not a regular file"));
}

// 403 is one of the final statuses, which no restart mends: exit 3.
TEST(ConsumeErrors, ReportedErrorPrintsCodeAndExits3ForAFinalStatus) {
  DeviceSim sim(sim_options({}, "status 403 body go away\n"));
  const CommandResult r = run_command(consume_args(sim, {}));
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_THAT(r.err, HasSubstr("wenvo-consume: error 403: HTTP status 403\n"));
}

TEST(ConsumeErrors, RetryAfterErrorConnectsAgainAndGoesOn) {
  DeviceSim sim(sim_options({"--rate", "50"}, "status 403\nstatus 403\nframes inf\n"));
  const auto started = std::chrono::steady_clock::now();
  const CommandResult r = run_command(
      consume_args(sim, {"--retry-after-error", "0.3", "--output", "hex", "--frames", "3"}));
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sim.wait_for_requests(3).size(), 3u);
  EXPECT_GE(took, std::chrono::milliseconds(600));  // two waits of 0.3 s
  const std::regex hex_line(R"(frame [1-3] size 256: 0[0-2]( 00){7}( [0-9a-f]{2}){8} \.\.\.)");
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, hex_line)) << line;
  EXPECT_THAT(r.err, HasSubstr("error 403"));
  EXPECT_THAT(r.err, HasSubstr("connecting again in 0.3 s"));
}

std::string read_file(const std::string& path);
std::vector<std::string> split_lines(const std::string& text);

// Standard base64 to bytes; fails the test on a character outside the alphabet.
std::string from_base64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string::npos) {
      ADD_FAILURE() << "not base64: " << c;
      return out;
    }
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    if ((count += 6) >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xff);
    }
  }
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// Runs jq on `text`, each line parsed on its own as one JSON value, and returns jq's
// standard output; jq fails on a line that is not valid JSON on its own.
std::string jq_lines(const std::string& text, const std::string& filter) {
  const TempDir dir;
  const std::string path = dir.write_file("out.jsonl", text);
  const CommandResult r = run_command({"jq", "-r", "-R", "fromjson | " + filter, path});
  EXPECT_EQ(r.exit_code, 0) << "jq: " << r.err << "\non:\n" << text.substr(0, 2000);
  return r.out;
}

// The stream is cut after a few frames; the library reconnects. Every line of the output is
// one JSON object, frames carry consecutive indices and their whole payload in base64, the
// reconnection shows before the first frame it brought, and --stats adds statistics and a
// closing summary.
TEST(ConsumeJson, FramesReconnectionAndStatsAreOneObjectPerLine) {
  constexpr std::uint64_t kFirst = 5, kTotal = 12;
  constexpr std::size_t kMin = 0, kMax = 300;
  DeviceSim sim(sim_options({"--seed", "3", "--payload-size",
                             std::to_string(kMin) + "-" + std::to_string(kMax), "--rate", "20"},
                            "frames " + std::to_string(kFirst) + "; cut\nframes inf\n"));
  const CommandResult r =
      run_command(consume_args(sim, {"--output", "json", "--stats", "--stats-interval", "0.2",
                                     "--frames", std::to_string(kTotal)}));
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // One tab-separated row per object: type, then the fields of that type.
  const std::vector<std::string> rows = split_lines(
      jq_lines(r.out,
               R"([.type, (.time | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z$")),
          .index, .size, .payload, .reconnect_attempts, .frames, .exit_status] | @tsv)"));
  std::uint64_t frames = 0;
  bool reconnect_seen = false, stats_seen = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> field;
    std::stringstream row(rows[i]);
    for (std::string f; std::getline(row, f, '\t');) field.push_back(f);
    field.resize(8);
    SCOPED_TRACE(rows[i].substr(0, 120));
    EXPECT_EQ(field[1], "true") << "time field";
    if (field[0] == "frame") {
      ++frames;
      ASSERT_EQ(field[2], std::to_string(frames));
      const std::uint64_t seq = frames <= kFirst ? frames - 1 : frames - 1 - kFirst;
      const std::string payload = from_base64(field[4]);
      EXPECT_EQ(field[3], std::to_string(payload.size()));
      EXPECT_EQ(payload.size(), wenvo::sim::payload_size(3, seq, kMin, kMax));
      EXPECT_EQ(wenvo::sim::verify_payload(3, seq, payload), "");
      if (frames == kFirst + 1) {
        EXPECT_TRUE(reconnect_seen) << "reconnect after its frame";
      }
    } else if (field[0] == "reconnect") {
      EXPECT_EQ(frames, kFirst);
      EXPECT_EQ(field[5], "1");
      reconnect_seen = true;
    } else if (field[0] == "stats") {
      stats_seen = true;
    } else if (field[0] == "state") {
      // ConsumeJson.StateChangesAreObjectsInOrder looks at them.
    } else if (field[0] == "summary") {
      EXPECT_EQ(i, rows.size() - 1) << "the summary is the last line";
      EXPECT_EQ(field[6], std::to_string(kTotal));
      EXPECT_EQ(field[7], "0");
    } else {
      ADD_FAILURE() << "unexpected type " << field[0];
    }
  }
  EXPECT_EQ(frames, kTotal);
  EXPECT_TRUE(reconnect_seen);
  EXPECT_TRUE(stats_seen);
}

// An error report is an object too; with --retry-after-error it says when the next try comes.
TEST(ConsumeJson, ErrorReportIsAnObject) {
  DeviceSim sim(sim_options({}, "status 403\nframes inf\n"));
  const CommandResult r = run_command(
      consume_args(sim, {"--output", "json", "--retry-after-error", "0.2", "--frames", "1"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> rows = split_lines(
      jq_lines(r.out, R"(select(.type != "state") | [.type, .code, .text, .retry_in] | @tsv)"));
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0], "error\t403\tHTTP status 403\t0.2");
  EXPECT_THAT(rows[1], testing::StartsWith("frame\t"));
}

// Every change of the connection's state is an object, in the order of the changes, with the
// reconnection attempts before the transfer they start; the state the run ends in comes last.
TEST(ConsumeJson, StateChangesAreObjectsInOrder) {
  DeviceSim sim(sim_options({"--rate", "50"}, "frames 3; close\nstatus 500\nframes inf\n"));
  const CommandResult r = run_command(
      consume_args(sim, {"--output", "json", "--reconnect-delay", "0.2", "--frames", "6"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string rows =
      jq_lines(r.out, R"(select(.type != "frame") | [.type, .state, .reconnect_attempts,
                                            .last_completion_code] | @tsv)");
  EXPECT_EQ(rows,
            "state\tconnecting\t0\t\n"
            "state\tstreaming\t0\t\n"
            "state\twaiting to reconnect\t0\t200\n"
            "reconnect\t\t1\t\n"
            "state\tconnecting\t1\t\n"
            "state\twaiting to reconnect\t1\t500\n"
            "reconnect\t\t2\t\n"
            "state\tconnecting\t2\t\n"
            "state\tstreaming\t2\t\n");
}

// A wrong password, with 401 taken off the final statuses: each attempt is a 401 after
// --reconnect-delay; once --reconnect-attempts are used up the 401 is reported and the run
// exits 1.
TEST(ConsumeJson, WrongPasswordIsReportedAfterTheReconnectAttempts) {
  DeviceSim::Options options = sim_options({"--auth", "digest"});
  options.password = "right";
  DeviceSim sim(options);
  const TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  const CommandResult r = run_command(consume_args(
      sim,
      {"--user", "admin", "--password-file", dir.write_file("pw", "wrong\n"), "--output", "json",
       "--reconnect-attempts", "2", "--reconnect-delay", "0.4", "--final-statuses", "403"}));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_GE(took, std::chrono::milliseconds(800));  // two delays
  EXPECT_LT(took, std::chrono::seconds(8));         // not the default ten of 1 s
  EXPECT_THAT(r.err, HasSubstr("wenvo-consume: error 401: HTTP status 401\n"));
  const std::string rows = jq_lines(
      r.out, R"([.type, .state // .code, .reconnect_attempts, .last_completion_code] | @tsv)");
  EXPECT_EQ(rows,
            "state\tconnecting\t0\t\n"
            "state\twaiting to reconnect\t0\t401\n"
            "reconnect\t\t1\t\n"
            "state\tconnecting\t1\t\n"
            "state\twaiting to reconnect\t1\t401\n"
            "reconnect\t\t2\t\n"
            "state\tconnecting\t2\t\n"
            "error\t401\t\t\n"
            "state\tfailed\t2\t\n");
}

struct HealthCase {
  const char* name;
  std::string scenario;
  std::vector<std::string> args;
  int exit_code;
  std::string err;  // expected in standard error
  std::string out;  // expected in standard output
};

// A run that --seconds ends exits 1 while the device is failing: an error report that no frame
// followed, or no frame at all while the library retries failed transfers (a wrong password).
// A device that recovered exits 0. The status line names the failure.
TEST(ConsumeExit, SecondsRunExits1WhenTheDeviceIsFailingAtItsEnd) {
  const HealthCase cases[] = {
      {"wrong password",
       "",
       {"--user", "admin", "--password-file", "WRONG", "--seconds", "2.5", "--final-statuses",
        "403"},
       1,
       "time is up while the device is failing: HTTP status 401 (retrying)",
       "last error: HTTP status 401 (retrying)"},
      // The first-frame timeout replaces the transfer without a change of state.
      {"no first frame",
       "silence\n",
       {"--first-frame-timeout", "0.4", "--seconds", "1.5"},
       1,
       "time is up while the device is failing: no frame within 0.4 s (retrying)",
       "last error: no frame within 0.4 s (retrying)"},
      {"no first frame, the timeout off",
       "silence\n",
       {"--first-frame-timeout", "0", "--seconds", "1.2"},
       0,
       "",
       "0 reconnection attempts, 0 errors reported"},
      {"frames, a cut, frames",
       "frames 5; cut\nframes inf\n",
       {"--seconds", "2.5"},
       0,
       "waiting to reconnect after HTTP status 200",
       "1 reconnection attempt, 0 errors reported"},
      {"error report, retried in vain",
       "status 403\n",
       {"--retry-after-error", "0.2", "--seconds", "1.5"},
       1,
       "time is up while the device is failing: 403 HTTP status 403",
       "last error: 403 HTTP status 403"},
      {"error report, then frames",
       "status 403\nframes inf\n",
       {"--retry-after-error", "0.2", "--seconds", "1.5"},
       0,
       "error 403",
       "1 error reported"},
      {"frames", "", {"--seconds", "1.2"}, 0, "", "0 errors reported"},
  };
  for (const HealthCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSim::Options options = sim_options({"--auth", "digest", "--rate", "20"}, c.scenario);
    options.password = "right";
    DeviceSim sim(options);
    const TempDir dir;
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (arg == "WRONG") arg = dir.write_file("pw", "wrong\n");
    }
    if (std::find(args.begin(), args.end(), "--user") == args.end()) {
      args.insert(args.end(),
                  {"--user", "admin", "--password-file", dir.write_file("right", "right\n")});
    }
    const CommandResult r = run_command(consume_args(sim, args));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_THAT(r.out, HasSubstr(c.out));
  }
}

struct LimitCase {
  const char* name;
  std::string scenario;
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> err;  // each expected in standard error
  std::chrono::milliseconds at_least;
};

// A transfer that brings no first frame, with or without its headers, is replaced after
// --first-frame-timeout, and once --reconnect-attempts are used up the failure is reported
// (-110). --frame-timeout does the same for a stream that falls silent.
TEST(ConsumeLimits, TimeoutsReplaceASilentTransfer) {
  const std::string replaced =
      "wenvo-consume: warning: No frames received in 0.5 seconds, "
      "reconnecting.\n";
  const LimitCase cases[] = {
      {"no first frame, headers sent",
       "begin; silence\n",
       {"--first-frame-timeout", "0.5", "--reconnect-attempts", "1"},
       1,
       {replaced, "wenvo-consume: error -110: No frames received in 0.5 seconds.\n"},
       std::chrono::milliseconds(950)},
      {"no first frame, no headers",
       "silence\n",
       {"--first-frame-timeout", "0.5", "--reconnect-attempts", "1"},
       1,
       {replaced, "error -110: No frames received in 0.5 seconds."},
       std::chrono::milliseconds(950)},
      {"silent after three frames",
       "frames 3; silence\nframes inf\n",
       {"--frame-timeout", "0.5", "--output", "hex", "--frames", "5"},
       0,
       {replaced, "wenvo-consume: Receiving data again after 1 reconnection attempts.\n"},
       std::chrono::milliseconds(450)},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSim sim(sim_options({"--rate", "20"}, c.scenario));
    const auto started = std::chrono::steady_clock::now();
    const CommandResult r = run_command(consume_args(sim, c.args));
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.at_least);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    for (const std::string& line : c.err) EXPECT_THAT(r.err, HasSubstr(line));
    // The replacement reached the simulator.
    EXPECT_GE(sim.wait_for_requests(2, std::chrono::seconds(5)).size(), 2u);
  }
}

// A frame is buffered whole while it arrives, so the tool refuses one announcing more than
// 64 MiB unless --max-frame-size raises the bound.
TEST(ConsumeLimits, FramesAbove64MiBAreRefusedUnlessTheBoundIsRaised) {
  const std::string announced = "hex 01 00 00 04; silence\n";  // 64 MiB + 1, then nothing
  const LimitCase cases[] = {
      {"default", announced, {"--seconds", "5"}, 1, {"wenvo-consume: error 71: "}, {}},
      {"raised", announced, {"--seconds", "1", "--max-frame-size", "67108865"}, 0, {}, {}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSim sim(sim_options({}, c.scenario));
    const CommandResult r = run_command(consume_args(sim, c.args));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    for (const std::string& line : c.err) EXPECT_THAT(r.err, HasSubstr(line));
    if (c.exit_code == 0) {
      EXPECT_THAT(r.err, Not(HasSubstr("error 71")));
    }
  }
}

// A stream of 30 frames/s trips the default flood guard (more than 20 in a second) once its
// 10 s of grace are over; a raised limit or none lets it run.
TEST(ConsumeLimits, FloodLimitIsTheDeviceRateTheGuardAllows) {
  const LimitCase cases[] = {
      {"default", "", {}, 1, {"wenvo-consume: error 71: "}, std::chrono::milliseconds(9500)},
      {"raised", "", {"--flood-limit", "100"}, 0, {}, std::chrono::seconds(12)},
      {"off", "", {"--flood-limit", "0"}, 0, {}, std::chrono::seconds(12)},
  };
  // The cases wait for the grace period together.
  std::vector<std::future<void>> runs;
  for (const LimitCase& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c] {
      SCOPED_TRACE(c.name);
      DeviceSim sim({"--rate", "30"});
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--seconds", "12"});
      const auto started = std::chrono::steady_clock::now();
      const CommandResult r = run_command(consume_args(sim, args));
      EXPECT_GE(std::chrono::steady_clock::now() - started, c.at_least);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
      for (const std::string& line : c.err) EXPECT_THAT(r.err, HasSubstr(line));
      if (c.exit_code == 0) {
        EXPECT_THAT(r.out, HasSubstr(" 0 errors reported"));
      }
    }));
  }
  for (std::future<void>& run : runs) run.get();
}

// A service manager's SIGTERM during an outage: the status says the device was failing.
TEST(ConsumeExit, SigtermWhileTheDeviceIsFailingExits1) {
  DeviceSim sim(sim_options({}, "status 403\n"));
  std::vector<std::string> argv{"timeout", "--preserve-status", "-s", "TERM", "1.5"};
  const std::vector<std::string> consume = consume_args(sim, {"--retry-after-error", "0.2"});
  argv.insert(argv.end(), consume.begin(), consume.end());
  const CommandResult r = run_command(argv);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("terminated while the device is failing: 403 HTTP status 403"));
}

// Under systemd, standard error is the journal stream that JOURNAL_STREAM names: every line,
// the library's included, then carries its priority. Anywhere else none does. The story: a
// 500, a reconnection that brings a frame (the library's notice), a 403.
TEST(ConsumeErrors, LinesCarryTheirPriorityWhenStandardErrorIsTheJournal) {
  const auto story = [] {
    return std::make_unique<DeviceSim>(
        sim_options({}, "status 500\nframes 1; close\nstatus 403\n"));
  };
  const std::vector<std::string> expected = {
      "<6>wenvo-consume: connecting",
      "<4>wenvo-consume: warning: Transfer failed: HTTP status 500; reconnecting in 0.1 s (attempt "
      "1 of 10).",
      "<6>wenvo-consume: waiting to reconnect after HTTP status 500 (http status)",
      "<6>wenvo-consume: connecting",
      "<6>wenvo-consume: Receiving data again after 1 reconnection attempts.",
      "<6>wenvo-consume: streaming",
      "<6>wenvo-consume: waiting to reconnect after HTTP status 200 (closed: The device ended "
      "the stream (HTTP status 200))",
      "<6>wenvo-consume: connecting",
      "<3>wenvo-consume: error 403: HTTP status 403",
      "<6>wenvo-consume: failed after HTTP status 403 (http status)",
  };
  const TempDir dir;
  const std::string err = dir.path() + "/err";
  const std::string command =
      "exec 2>" + err + "; JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec \"$@\"";
  std::vector<std::string> argv{"/bin/sh", "-c", command, "sh"};
  const auto journal_sim = story();
  const std::vector<std::string> consume = consume_args(*journal_sim, {"--reconnect-delay", "0.1"});
  argv.insert(argv.end(), consume.begin(), consume.end());
  const CommandResult r = run_command(argv);
  EXPECT_EQ(r.exit_code, 3);  // the story ends with a final 403
  EXPECT_EQ(split_lines(read_file(err)), expected);

  std::vector<std::string> plain_expected;
  for (const std::string& line : expected) plain_expected.push_back(line.substr(3));
  const auto plain_sim = story();
  const CommandResult plain = run_command(consume_args(*plain_sim, {"--reconnect-delay", "0.1"}));
  EXPECT_EQ(plain.exit_code, 3);
  EXPECT_EQ(split_lines(plain.err), plain_expected);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits up to `timeout` for `pid` to exit; returns its wait status, or -1.
int wait_status(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

TEST(ConsumeSignals, SigintAndSigtermStopCleanlyWithStatus0) {
  DeviceSim sim({"--rate", "20"});
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const TempDir dir;
    const std::string out_path = dir.path() + "/out";
    std::vector<std::string> args = consume_args(sim, {"--output", "hex"});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null_fd = open("/dev/null", O_RDWR);
      if (out < 0 || null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out, 1) < 0 ||
          dup2(null_fd, 2) < 0) {
        _exit(127);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Once frames flow, stop it the way a user or a service manager does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    pid_t exited = 0;
    while (read_file(out_path).find("frame 2 ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline &&
           (exited = waitpid(pid, &status, WNOHANG)) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(exited, 0) << "exited before the signal, wait status " << status;
    kill(pid, signal_number);
    status = wait_status(pid, std::chrono::seconds(10));

    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_THAT(read_file(out_path), HasSubstr("frame 2 size 256: 01"));
  }
}

// The demo's short non-interactive run: the simulator, one provoked reconnection, hex frames.
TEST(Demo, ShortRunStreamsReconnectsAndExits0) {
  const CommandResult r =
      run_command({WENVO_DEMO_PATH, WENVO_BUILD_DIR, "--seconds", "5"}, std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.err,
              HasSubstr("wenvo-consume: Receiving data again after 1 reconnection attempts."));
  std::smatch total;
  ASSERT_TRUE(std::regex_search(r.out, total, std::regex(R"(total: (\d+) frames)"))) << r.out;
  EXPECT_GT(std::stoi(total[1]), 20);  // 10 frames/s for 5 s, less the reconnection gap
  EXPECT_THAT(r.out, HasSubstr("frame 5 size "));
  EXPECT_THAT(r.out, Not(HasSubstr("frame 6 size ")));
  EXPECT_THAT(r.out, HasSubstr("Simulator stopped."));
}

// What ends a run, by cause: the final statuses (401, 403 and 404 here) and TLS failures exit
// 3 at once, so a unit does not restart into them; the rest are retried with a warning per
// attempt and exit 1.
TEST(ConsumeExit, FailureCausesEndWithTheirStatus) {
  struct ExitCase {
    const char* name;
    std::vector<std::string> sim_args;
    std::string scenario;
    std::vector<std::string> args;  // PORT: a port that refuses, PW: the wrong password file
    int exit_code;
    bool retried;
    const char* err;
  };
  const TempDir dir;
  const wenvo::test::TestCertificates certs = wenvo::test::make_test_certificates(dir.path());
  const std::string tls_sim = "tls";
  const ExitCase cases[] = {
      {"wrong password",
       {"--auth", "digest"},
       "",
       {"--user", "admin", "--password-file", "PW"},
       3,
       false,
       "error 401: HTTP status 401"},
      {"wrong password, not final",
       {"--auth", "digest"},
       "",
       {"--user", "admin", "--password-file", "PW", "--final-statuses", "none"},
       1,
       true,
       "warning: Transfer failed: HTTP status 401; reconnecting in 0.05 s (attempt 1 of 1)."},
      {"wrong serial",
       {"--serial", "X1"},
       "",
       {"--serial", "X2"},
       3,
       false,
       "error 404: HTTP status 404"},
      {"refused port", {}, "", {"--port", "PORT"}, 1, true, "warning: Transfer failed: "},
      {"unresolvable name",
       {},
       "",
       {"--host", "no-such-device.invalid"},
       1,
       true,
       "Could not resolve host: no-such-device.invalid"},
      {"TLS verification fails", {"tls"}, "", {"--tls"}, 3, true, "certificate"},
      {"TLS to a plain port", {}, "", {"--tls"}, 3, true, "warning: Transfer failed: "},
      {"headers then silence",
       {},
       "begin; silence\n",
       {"--first-frame-timeout", "0.3"},
       1,
       true,
       "No frames received in 0.3 seconds, reconnecting."},
  };
  const std::string wrong = dir.write_file("wrong", "wrong\n");
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sim_args = c.sim_args;
    if (!sim_args.empty() && sim_args[0] == tls_sim) {
      sim_args = {"--tls-cert", certs.server_cert, "--tls-key", certs.server_key};
    }
    DeviceSim::Options options = sim_options(sim_args, c.scenario);
    options.password = "right";
    DeviceSim sim(options);
    // Bound, never listening: refused.
    const int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<std::string> args = {"--reconnect-attempts", "1", "--reconnect-delay", "0.05"};
    for (std::string arg : c.args) {
      if (arg == "PORT") arg = std::to_string(ntohs(address.sin_port));
      if (arg == "PW") arg = wrong;
      args.push_back(arg);
    }
    const CommandResult r = run_command(consume_args(sim, args));
    close(refusing);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.err.find("reconnecting") != std::string::npos, c.retried) << r.err;
  }
}

}  // namespace
