// SPDX-License-Identifier: MIT
// What an operator (or someone sharing a directory with the unit) may hand the tools by
// name: links planted where a file is written, FIFOs and devices where one is read, files
// far too long for what they hold, and recordings whose times jump by centuries. Each is
// refused at once with the name and the reason, or played within bounds; nothing hangs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_sim.h"
#include "recording.h"

namespace {

using ::testing::HasSubstr;
using wenvo::test::CommandResult;
using wenvo::test::DeviceSim;
using wenvo::test::run_command;
using wenvo::test::TempDir;
namespace rec = wenvo::recording;

const std::string kConsume = WENVO_CONSUME_PATH;

// A directory others can write to, with what they could leave in it: a link to a file only
// its owner may read, a FIFO nobody writes, and a file far longer than a password.
class SharedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    precious_ = dir_.write_file("precious", "root only\n");
    ASSERT_EQ(chmod(precious_.c_str(), 0600), 0);
    ASSERT_EQ(symlink(precious_.c_str(), path("planted").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
    dir_.write_file("long", std::string(1 << 20, 'p'));
  }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  // What `text` says with DIR for the directory.
  std::string expand(std::string text) const {
    for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) {
      text.replace(at, 3, dir_.path());
    }
    return text;
  }

  std::string precious_contents() const {
    std::ifstream in(precious_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  TempDir dir_;
  std::string precious_;
};

TEST_F(SharedDirectory, ConsumeRefusesWhatIsNotARegularFileAtOnce) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--record", "DIR/planted"},
       "cannot record: DIR/planted: cannot create: it is a symbolic link, which is not followed "
       "for writing"},
      {{"--record", "DIR/fifo"}, "cannot record: DIR/fifo: cannot create: it is a FIFO"},
      {{"--user", "u", "--password-file", "DIR/fifo"},
       "cannot open DIR/fifo: it is a FIFO, not a regular file"},
      {{"--user", "u", "--password-file", "/dev/zero"},
       "cannot open /dev/zero: it is a character device, not a regular file"},
      {{"--user", "u", "--password-file", "DIR/long"},
       "cannot read DIR/long: it holds more than 16384 bytes"},
      {{"--config", "DIR/fifo"}, "cannot open DIR/fifo: it is a FIFO, not a regular file"},
      {{"--config", "/dev/zero"}, "cannot open /dev/zero: it is a character device"},
      {{"--serial", "S1", "--publish", "nats://127.0.0.1:9", "--publish-credentials", "DIR/fifo"},
       "cannot publish: cannot open DIR/fifo: it is a FIFO, not a regular file"},
      {{"--serial", "S1", "--publish", "nats://127.0.0.1:9", "--publish-credentials", "/dev/zero"},
       "cannot publish: cannot open /dev/zero: it is a character device"},
      {{"--serial", "S1", "--publish", "nats://127.0.0.1:9", "--publish-credentials", "DIR/long"},
       "cannot publish: cannot read DIR/long: it holds more than 16384 bytes"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kConsume, "--host",    "127.0.0.1", "--port",
                                  "9",      "--seconds", "30"};
    for (const std::string& arg : c.args) argv.push_back(expand(arg));
    SCOPED_TRACE(argv[7] + " " + argv.back());
    // A blocking open() would wait for a writer for ever: the timeout catches it.
    const CommandResult r = run_command(argv, std::chrono::seconds(10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr("wenvo-consume: " + expand(c.message)));
  }
  EXPECT_EQ(precious_contents(), "root only\n");
}

TEST_F(SharedDirectory, SimulatorRefusesWhatIsNotARegularFileAtOnce) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--replay", "DIR/fifo"}, "cannot replay DIR/fifo: cannot open: it is a FIFO"},
      {{"--replay", "/dev/zero"}, "cannot replay /dev/zero: cannot open: it is a character device"},
      {{"--auth", "basic", "--password-file", "/dev/zero"},
       "cannot open /dev/zero: it is a character device"},
      {{"--auth", "basic", "--password-file", "DIR/long"},
       "cannot read DIR/long: it holds more than 16384 bytes"},
      {{"--scenario", "DIR/fifo"}, "cannot open DIR/fifo: it is a FIFO"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{DeviceSim::binary_path(), "--port", "0"};
    for (const std::string& arg : c.args) argv.push_back(expand(arg));
    SCOPED_TRACE(argv.back());
    const CommandResult r = run_command(argv, std::chrono::seconds(10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("wenvo-device-sim: " + expand(c.message)));
  }
}

// A recording whose monotonic times jump by 2^63 ns and more (damaged, or made up) is
// replayed with the long gaps cut to the cap, said once at the start: the frames before the
// jump come with their spacing, then the replay waits, instead of overflowing into a flood.
TEST(ReplayGaps, CenturiesBetweenFramesAreCappedNotAFlood) {
  const TempDir dir;
  std::string bytes;
  rec::append_file_header(bytes);
  const std::uint64_t kJump = std::uint64_t{1} << 63;
  const std::uint64_t times[] = {1'000'000'000,         1'050'000'000,         1'100'000'000,
                                 1'100'000'000 + kJump, 1'150'000'000 + kJump, UINT64_MAX};
  for (const std::uint64_t t : times) rec::append_record(bytes, 0, 0, t, "frame");
  const std::string file = dir.write_file("jump.wrec", bytes);
  const std::string out = dir.path() + "/out.wrec";

  DeviceSim sim({"--replay", file});
  const CommandResult r =
      run_command({kConsume, "--host", "127.0.0.1", "--port", std::to_string(sim.port()),
                   "--record", out, "--seconds", "2"},
                  std::chrono::seconds(20));
  EXPECT_FALSE(r.timed_out);
  const rec::LoadResult replayed = rec::load(out);
  ASSERT_TRUE(replayed.ok()) << replayed.error << r.err;
  // The three frames before the jump; a flood would have brought all six at once and more.
  ASSERT_EQ(replayed.recording->records.size(), 3u) << r.err;
  const auto& records = replayed.recording->records;
  EXPECT_NEAR(static_cast<double>(records[2].monotonic_ns - records[0].monotonic_ns) / 1e6, 100,
              40);
  EXPECT_THAT(sim.stderr_text(),
              HasSubstr("wenvo-device-sim: warning: " + file +
                        ": 2 gaps between frames longer than 3600 s at this speed (the first "
                        "before offset 127) replayed as 3600 s"));
}

}  // namespace
