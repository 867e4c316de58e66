// SPDX-License-Identifier: MIT
// wenvo-consume writing into a pipe whose reader falls behind: the device stream is paused
// while the output waits, the loop keeps running, and every frame arrives in order.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_sim.h"
#include "payload.h"

namespace {

using namespace std::chrono_literals;
using wenvo::test::DeviceSim;
using wenvo::test::TempDir;

constexpr std::uint64_t kSeed = 5;
constexpr std::size_t kPayloadSize = 4000;

// wenvo-consume with its standard output on a pipe this test reads, standard error in a file.
class Consumer {
 public:
  Consumer(const DeviceSim& sim, std::vector<std::string> extra) : err_path_(dir_.path() + "/err") {
    std::vector<std::string> args{WENVO_CONSUME_PATH, "--host", "127.0.0.1", "--port",
                                  std::to_string(sim.port())};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null_fd = open("/dev/null", O_RDONLY);
      if (err < 0 || null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(fds[1], 1) < 0 ||
          dup2(err, 2) < 0) {
        _exit(127);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Consumer() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Reads standard output to its end.
  std::string read_all() {
    std::string out;
    char chunk[65536];
    for (ssize_t n; (n = read(out_, chunk, sizeof chunk)) != 0;) {
      if (n > 0) out.append(chunk, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    return out;
  }
  void close_output() {
    close(out_);
    out_ = -1;
  }
  // The exit status, or -1 when it did not exit within `timeout`.
  int wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string err() const {
    std::ifstream in(err_path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  TempDir dir_;
  std::string err_path_;
  pid_t pid_ = -1;
  int out_ = -1;
};

DeviceSim::Options fast_device() {
  DeviceSim::Options options;
  options.args = {"--seed",         std::to_string(kSeed),
                  "--payload-size", std::to_string(kPayloadSize),
                  "--rate",         "1000"};
  return options;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(ConsumeSlowReader, BlockedOutputPausesTheStreamAndEveryFrameArrivesInOrder) {
  constexpr std::uint64_t kTotal = 1500;
  DeviceSim sim(fast_device());
  Consumer consume(
      sim, {"--output", "raw", "--frames", std::to_string(kTotal), "--stats-interval", "0.2"});
  // The pipe and then the program's queue fill within a fraction of a second.
  std::this_thread::sleep_for(2500ms);
  const std::string out = consume.read_all();
  ASSERT_EQ(consume.wait(10s), 0) << consume.err();

  std::string_view rest = out;
  std::uint64_t frames = 0;
  while (rest.size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    const std::size_t size = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::size_t>(p[3]) << 24;
    ASSERT_LE(size, rest.size() - 4) << "frame " << frames << " cut off";
    ASSERT_EQ(wenvo::sim::verify_payload(kSeed, frames, rest.substr(4, size)), "")
        << "frame " << frames;
    rest.remove_prefix(4 + size);
    ++frames;
  }
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(frames, kTotal);
  const std::string err = consume.err();
  // Statistics went on while the output was blocked: the loop was not stuck in a write.
  EXPECT_GE(count(err, "(paused: output blocked)"), 3) << err;
  EXPECT_THAT(err, ::testing::HasSubstr("total: 1500 frames"));
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("No frames received")));
}

TEST(ConsumeSlowReader, ReaderThatGoesAwayWhileBlockedEndsTheRunWithStatus0) {
  DeviceSim sim(fast_device());
  Consumer consume(sim, {"--output", "raw"});
  std::this_thread::sleep_for(1500ms);
  consume.close_output();
  EXPECT_EQ(consume.wait(10s), 0) << consume.err();
}

}  // namespace
