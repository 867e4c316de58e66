// SPDX-License-Identifier: MIT
// wenvo-consume under SIGHUP and SIGUSR1, as an operator sends them to a running unit: the
// totals on request, the config file read again with a changed device restarting its stream
// and an unchanged one streaming on without losing a frame, and neither signal ending the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_sim.h"
#include "payload.h"
#include "recording.h"

namespace {

using ::testing::HasSubstr;
using wenvo::test::DeviceSim;
using wenvo::test::TempDir;
namespace rec = wenvo::recording;

const std::string kConsume = WENVO_CONSUME_PATH;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// wenvo-consume running in the background, its standard error in a file.
class Running {
 public:
  Running(const std::vector<std::string>& args, const std::string& err) : err_(err) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      const int null = open("/dev/null", O_RDWR);
      const int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, 0);
      dup2(null, 1);
      dup2(out, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Running() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  void signal(int number) const { kill(pid_, number); }
  std::string err() const { return read_file(err_); }

  // Waits until standard error holds `part` `times` times; false after 20 s.
  bool wait_for(const std::string& part, std::size_t times = 1) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count(err(), part) < times) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The exit status, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  std::string err_;
};

void write_config(const std::string& path, const DeviceSim& sim, const std::string& more = "") {
  std::ofstream(path) << "host 127.0.0.1\nport " << sim.port() << "\n" << more;
}

// SIGUSR1 shows the totals so far; a SIGHUP that finds the device's settings unchanged
// leaves the stream alone: one transfer, every frame in order.
TEST(ConsumeSignals, TotalsOnRequestAndAnUnchangedReloadLosesNoFrame) {
  constexpr std::uint64_t kSeed = 3;
  DeviceSim sim({"--seed", std::to_string(kSeed), "--rate", "50"});
  const TempDir dir;
  const std::string config = dir.path() + "/front.conf";
  write_config(config, sim, "first-frame-timeout 5\n");
  const std::string file = dir.path() + "/front.wrec";
  Running run({kConsume, "--config", config, "--record", file, "--seconds", "3"},
              dir.path() + "/err");
  ASSERT_TRUE(run.wait_for("wenvo-consume: streaming\n")) << run.err();
  run.signal(SIGUSR1);
  ASSERT_TRUE(run.wait_for("wenvo-consume: so far: ")) << run.err();
  // The same settings, written another way, and an option that needs a restart.
  std::ofstream(config) << "# edited\nport=" << sim.port()
                        << "\nhost 127.0.0.1\nfirst-frame-timeout 5\nstats-interval 2\n";
  run.signal(SIGHUP);
  ASSERT_TRUE(run.wait_for("SIGHUP: the device's settings are unchanged; the stream goes on"))
      << run.err();
  run.signal(SIGHUP);  // twice: still nothing to restart
  ASSERT_TRUE(run.wait_for("SIGHUP: the device's settings are unchanged", 2)) << run.err();
  EXPECT_EQ(run.wait(), 0) << run.err();
  const std::string err = run.err();
  EXPECT_THAT(err, HasSubstr("warning: SIGHUP: --stats-interval changed: that takes effect at "
                             "the next start"));
  EXPECT_EQ(count(err, "--stats-interval changed"), 1u) << err;  // the second found it known

  const rec::LoadResult loaded = rec::load(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  const auto& records = loaded.recording->records;
  ASSERT_GT(records.size(), 50u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(wenvo::sim::verify_payload(kSeed, i, records[i].payload), "") << i;
    EXPECT_EQ(records[i].flags & rec::kFlagTransferStart, i == 0 ? rec::kFlagTransferStart : 0u)
        << i;
  }
  EXPECT_EQ(sim.wait_for_requests(1).size(), 1u);
}

// A changed device restarts the stream there; a config that no longer parses is refused
// with its FILE:LINE and the run goes on as it was.
TEST(ConsumeSignals, AChangedDeviceRestartsItsStreamABrokenConfigIsRefused) {
  DeviceSim first({"--rate", "50"});
  DeviceSim second({"--rate", "50", "--serial", "SN2"});
  const TempDir dir;
  const std::string config = dir.path() + "/front.conf";
  write_config(config, first);
  Running run({kConsume, "--config", config, "--seconds", "3"}, dir.path() + "/err");
  ASSERT_TRUE(run.wait_for("wenvo-consume: streaming\n")) << run.err();

  std::ofstream(config) << "host 127.0.0.1\nport nope\n";
  run.signal(SIGHUP);
  ASSERT_TRUE(run.wait_for("warning: SIGHUP: " + config +
                           ":2: --port: 'nope' is not a port (1-65535); the current options stay"))
      << run.err();

  write_config(config, second, "serial SN2\n");
  run.signal(SIGHUP);
  ASSERT_TRUE(run.wait_for("SIGHUP: the device's settings changed; the stream starts again"))
      << run.err();
  ASSERT_TRUE(run.wait_for("wenvo-consume: streaming\n", 2)) << run.err();
  EXPECT_EQ(run.wait(), 0) << run.err();
  const auto moved = second.wait_for_requests(1);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].status, 200);
  EXPECT_EQ(moved[0].query, "serno=SN2");
  EXPECT_GT(moved[0].frames, 0u);
  EXPECT_EQ(first.wait_for_requests(1).size(), 1u);
}

// An option dropped from the file goes back to its default: the frame timeout that made a
// slow device reconnect every frame no longer applies once its line is gone.
TEST(ConsumeSignals, AnOptionDroppedOnReloadGoesBackToItsDefault) {
  DeviceSim sim({"--rate", "2"});
  const TempDir dir;
  const std::string config = dir.path() + "/front.conf";
  write_config(config, sim, "frame-timeout 0.3\n");
  Running run({kConsume, "--config", config, "--seconds", "6"}, dir.path() + "/err");
  const std::string timed_out = "No frames received in 0.3 seconds, reconnecting.";
  ASSERT_TRUE(run.wait_for(timed_out)) << run.err();

  write_config(config, sim);
  run.signal(SIGHUP);
  const std::string reloaded = "SIGHUP: the device's settings changed; the stream starts again";
  ASSERT_TRUE(run.wait_for(reloaded)) << run.err();
  EXPECT_EQ(run.wait(), 0) << run.err();
  const std::string err = run.err();
  const std::string after = err.substr(err.find(reloaded));
  EXPECT_THAT(after, HasSubstr("wenvo-consume: streaming\n"));
  EXPECT_EQ(count(after, "No frames received"), 0u) << err;
}

// Without --config the command line is all there is: nothing changes, nothing ends.
TEST(ConsumeSignals, WithoutAConfigFileSighupChangesNothing) {
  DeviceSim sim({"--rate", "50"});
  const TempDir dir;
  Running run({kConsume, "--host", "127.0.0.1", "--port", std::to_string(sim.port()), "--seconds",
               "2", "--output", "json"},
              dir.path() + "/err");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  run.signal(SIGHUP);
  ASSERT_TRUE(run.wait_for("SIGHUP: the device's settings are unchanged")) << run.err();
  run.signal(SIGUSR1);
  ASSERT_TRUE(run.wait_for("so far: ")) << run.err();
  EXPECT_EQ(run.wait(), 0) << run.err();
}

}  // namespace
