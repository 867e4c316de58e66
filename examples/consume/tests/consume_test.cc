// wenvo-consume and the demo script, run as a user runs them, against the device simulator.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_sim.h"
#include "payload.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using wenvo::test::CommandResult;
using wenvo::test::DeviceSim;
using wenvo::test::run_command;
using wenvo::test::TempDir;

// Runs the built program and the demo script as child processes and judges them by what a shell
// would see: exit status, standard output and standard error. Tests that need a device start their
// own simulator with a scenario, and consume_args() points the program at its port. Most go
// through run_command(), which hands back the finished run; the signal test forks by hand because
// it has to act on a process that is still running. Expected payloads are recomputed from the
// simulator's seed and frame number, not stored.
const std::string kConsume = WENVO_CONSUME_PATH;

DeviceSim::Options sim_options(std::vector<std::string> args, std::string scenario = {}) {
  DeviceSim::Options options;
  options.args = std::move(args);
  // An empty scenario leaves the default of DeviceSim::Options in place.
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
    // Fewer than four bytes cannot hold a length. Stopping here also keeps the subtraction of 4
    // below from wrapping.
    if (out.size() < 4) {
      ADD_FAILURE() << "torn length prefix at the end of the output";
      break;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(out.data());
    // Mirrors write_raw(): bc 02 00 00 reads as 188 + 2 * 256 = 700. The top byte is widened
    // before its shift, since 0x80 or more shifted by 24 would not fit an int.
    const std::size_t size = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::size_t>(p[3]) << 24;
    if (out.size() - 4 < size) {
      ADD_FAILURE() << "payload of " << size << " bytes cut off after " << out.size() - 4;
      break;
    }
    // The views point into the caller's buffer, which must outlive them; in the raw test that is
    // r.out.
    payloads.push_back(out.substr(4, size));
    out.remove_prefix(4 + size);
  }
  return payloads;
}

// The first stream ends with half a frame and a dropped connection; the library reconnects
// and the simulator numbers the frames of the second stream from 0 again. The raw output
// must carry exactly the complete frames, in order, byte for byte, sizes from 0 up (payloads
// under 16 bytes carry no header).
TEST(ConsumeRaw, WritesEachPayloadByteForByteAcrossAReconnection) {
  // Given to the simulator and to the checks below alike; the comparison works only while both use
  // the same seed and size range.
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
  // Fatal, because the loop below indexes up to kTotal.
  ASSERT_EQ(payloads.size(), kTotal);
  for (std::uint64_t i = 0; i < kTotal; ++i) {
    // Output index 39 is the last frame of the first stream, number 39; index 40 is number 0 of
    // the second, and index 149 is number 109.
    const std::uint64_t seq = i < kFirst ? i : i - kFirst;
    ASSERT_EQ(payloads[i].size(), wenvo::sim::payload_size(kSeed, seq, kMin, kMax))
        << "frame " << i;
    ASSERT_EQ(wenvo::sim::verify_payload(kSeed, seq, payloads[i]), "") << "frame " << i;
  }
  // Statistics go to standard error, the library's notice of the reconnection too.
  EXPECT_THAT(r.err, HasSubstr("total: 150 frames"));
  EXPECT_THAT(r.err, HasSubstr("Receiving data again after 1 reconnection attempts."));
}

struct UsageCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(ConsumeUsage, RefusesBadCommandLinesWithStatus2) {
  // Each message is a fragment that must appear on standard error. No case gets as far as
  // connecting, so no simulator is needed: most are refused while parsing, the one with --user in
  // run(), and the bad host by set_host().
  const UsageCase cases[] = {
      {{}, "--host is required"},
      {{"--host", "h", "--password", "x"}, "never the command line"},
      {{"--host", "h", "--password=x"}, "never the command line"},
      {{"--host", "h", "--output", "json"}, "stats, hex or raw"},
      {{"--host", "h", "--port", "65536"}, "is not a port"},
      {{"--host", "h", "--frames", "0"}, "positive count"},
      {{"--host", "h", "--seconds", "-1"}, "positive number of seconds"},
      {{"--host", "h", "--retry-after-error", "soon"}, "not a number of seconds"},
      {{"--host", "h", "--frames"}, "--frames needs a value"},
      {{"--host", "h", "--tls=yes"}, "takes no value"},
      {{"--host", "h", "--no-verify"}, "need --tls"},
      {{"--host", "h", "--password-file", "f"}, "needs --user"},
      {{"--host", "h", "stray"}, "unexpected argument 'stray'"},
      {{"--host", "h", "--bogus", "1"}, "unknown option '--bogus'"},
      // Standard input is not a terminal here, so there is no prompt to fall back on.
      {{"--host", "h", "--user", "u"}, "--user needs --password-file"},
      {{"--host", "bad host", "--port", "80"}, "device address was refused"},
  };
  for (const UsageCase& c : cases) {
    std::vector<std::string> argv{kConsume};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandResult r = run_command(argv, std::chrono::seconds(10));
    // Non-fatal checks, so one wrong case does not hide the rest; the message tells which case
    // failed.
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // Standard output may be feeding another program, so a refusal must leave nothing there.
    EXPECT_EQ(r.out, "") << c.message;
  }
}

TEST(ConsumeUsage, HelpAndVersionExit0) {
  const CommandResult help = run_command({kConsume, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("Exit status: 0 done"));
  const CommandResult version = run_command({kConsume, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  // Compares the whole output, so the test has to be built with the same WENVO_VERSION as the
  // program.
  EXPECT_EQ(version.out, "wenvo-consume (libwenvo-consumer) " WENVO_VERSION "\n");
}

TEST(ConsumeErrors, ReportedErrorPrintsCodeAndExits1) {
  // The response body does not show up in the expected message: the text comes from on_error(),
  // which names the status itself when the library passes none.
  DeviceSim sim(sim_options({}, "status 403 body go away\n"));
  const CommandResult r = run_command(consume_args(sim, {}));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("wenvo-consume: error 403: HTTP status 403\n"));
}

TEST(ConsumeErrors, RetryAfterErrorConnectsAgainAndGoesOn) {
  // Two refusals and then a stream: the program has to schedule a retry twice, and the third
  // request delivers the frames.
  DeviceSim sim(sim_options({"--rate", "50"}, "status 403\nstatus 403\nframes inf\n"));
  const auto started = std::chrono::steady_clock::now();
  const CommandResult r = run_command(
      consume_args(sim, {"--retry-after-error", "0.3", "--output", "hex", "--frames", "3"}));
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Exactly three: a further request would mean that a retry fired although the stream was
  // running.
  EXPECT_EQ(sim.wait_for_requests(3).size(), 3u);
  EXPECT_GE(took, std::chrono::milliseconds(600));  // two waits of 0.3 s
  // Matches 1 + 7 + 8 = 16 bytes, the program's limit per line, and the dots are there because 256
  // is more than 16. The first byte runs from 00 to 02 while the program numbers its frames from
  // 1.
  const std::regex hex_line(R"(frame [1-3] size 256: 0[0-2]( 00){7}( [0-9a-f]{2}){8} \.\.\.)");
  std::vector<std::string> lines;
  // Only text that ends in a newline counts as a line; an unfinished one at the end is left out.
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, hex_line)) << line;
  EXPECT_THAT(r.err, HasSubstr("error 403"));
  EXPECT_THAT(r.err, HasSubstr("connecting again in 0.3 s"));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits up to `timeout` for `pid` to exit; returns its wait status, or -1.
int wait_status(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // With WNOHANG, waitpid() returns 0 as long as the child is running, so the loop polls every 20
  // ms until it exits or the deadline passes.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child, so neither a process nor a zombie outlives the test.
      waitpid(pid, &status, 0);
      // WIFEXITED() is false for -1, so a child that had to be killed fails the caller's
      // assertion.
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

TEST(ConsumeSignals, SigintAndSigtermStopCleanlyWithStatus0) {
  DeviceSim sim({"--rate", "20"});
  // Each signal gets a fresh child and output directory, while the simulator serves both in turn.
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const TempDir dir;
    const std::string out_path = dir.path() + "/out";
    std::vector<std::string> args = consume_args(sim, {"--output", "hex"});
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must not change before execv().
    // Building the array before fork() spares the child any allocation.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null_fd = open("/dev/null", O_RDWR);
      if (out < 0 || null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out, 1) < 0 ||
          dup2(null_fd, 2) < 0) {
        // _exit() skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice.
        _exit(127);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Once frames flow, stop it the way a user or a service manager does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    pid_t exited = 0;
    // Works because hex output is line-buffered and reaches the file while the program runs. The
    // child is polled as well, so an early exit ends the wait at once; `exited` then holds its pid
    // and the assertion below fails with its status.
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
    // The program counts frames from 1 and the simulator from 0, hence 01 in frame 2. This also
    // fails if the wait above ran out without any frames.
    EXPECT_THAT(read_file(out_path), HasSubstr("frame 2 size 256: 01"));
  }
}

// The demo's short non-interactive run: the simulator, one provoked reconnection, hex frames.
TEST(Demo, ShortRunStreamsReconnectsAndExits0) {
  // The limit of 60 s leaves room for starting and stopping everything around the 5 s of
  // streaming.
  const CommandResult r =
      run_command({WENVO_DEMO_PATH, WENVO_BUILD_DIR, "--seconds", "5"}, std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("<6>Receiving data again after 1 reconnection attempts."));
  std::smatch total;
  // The count is captured from the summary line that print_summary() writes.
  ASSERT_TRUE(std::regex_search(r.out, total, std::regex(R"(total: (\d+) frames)"))) << r.out;
  EXPECT_GT(std::stoi(total[1]), 20);  // 10 frames/s for 5 s, less the reconnection gap
  // Frame 5 present and frame 6 absent show that the hex part stops after exactly five frames.
  EXPECT_THAT(r.out, HasSubstr("frame 5 size "));
  EXPECT_THAT(r.out, Not(HasSubstr("frame 6 size ")));
  EXPECT_THAT(r.out, HasSubstr("Simulator stopped."));
}

}  // namespace
