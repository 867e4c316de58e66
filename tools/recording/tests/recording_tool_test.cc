// SPDX-License-Identifier: MIT
// wenvo-recording run as a user runs it, on recordings made with the format's writer:
// whole, cut in their last record, damaged; and the usage errors.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording.h"

namespace {

using ::testing::HasSubstr;
namespace rec = wenvo::recording;

// Runs the wenvo-recording program through the shell on small files and checks its exit code,
// output and error text. sample() encodes four fixed records; a test writes them whole, cut or
// damaged into the fixture's temporary directory, calls run(), and compares the captured text or
// loads the file the tool wrote. The output of each run goes to the same two files, so run() reads
// them into its Result before returning.
const std::string kTool = WENVO_RECORDING_PATH;

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Wraps one argument for the shell so that spaces and special characters reach the tool unchanged.
// A single quote closes the quoted part, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string quote(const std::string& arg) {
  std::string out = "'";
  for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class RecordingTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/wenvo-recording-tool-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::system(("rm -rf " + quote(dir_)).c_str()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }

  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  Result run(const std::vector<std::string>& args) const {
    std::string command = quote(kTool);
    for (const std::string& arg : args) command += " " + quote(arg);
    // The two streams are captured apart, so a test can tell the report from a note; the empty
    // input keeps the tool from waiting on the terminal.
    command += " >" + quote(path(".out")) + " 2>" + quote(path(".err")) + " </dev/null";
    const int status = std::system(command.c_str());
    Result r;
    // std::system gives a wait status, which has to be unpacked to get the exit code; if the shell
    // did not exit normally the result is -1.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read(path(".out"));
    r.err = read(path(".err"));
    return r;
  }

  std::string dir_;
};

// Four frames: two transfers, 50 ms and 150 ms apart, then a time that goes back.
std::string sample() {
  // The records start at offsets 16, 51, 83 and 117 and the file is 153 bytes long; the tests
  // below use these numbers.
  std::string bytes;
  rec::append_file_header(bytes);
  constexpr std::uint64_t kWall = 1'767'000'000'000'000'000ULL;  // 2025-12-29T09:20:00Z
  rec::append_record(bytes, rec::kFlagTransferStart, kWall, 10'000'000'000ULL, "abc");
  rec::append_record(bytes, 0, kWall + 50'000'000, 10'050'000'000ULL, "");
  // Bit 8 on top of transfer-start makes the value 9, which the dump prints as flags 0x9.
  rec::append_record(bytes, rec::kFlagTransferStart | 8, kWall + 200'000'000, 10'200'000'000ULL,
                     std::string("\x00\xff", 2));
  // The realtime goes on while the monotonic time falls from 10.2 s to 10.1 s, so the two clocks
  // disagree about the order.
  rec::append_record(bytes, 0, kWall + 250'000'000, 10'100'000'000ULL, "xyzw");
  return bytes;
}

TEST_F(RecordingTool, InfoSaysWhatAWholeRecordingHolds) {
  const std::string file = write("sample.wrec", sample());
  const Result text = run({"info", file});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // Payload is 3 + 0 + 2 + 4 = 9 bytes. The span runs from the first monotonic time to the last,
  // 10.0 to 10.1 s, and three steps in 0.1 s give 30 frames/s. With the backward step as 0, the
  // gaps 0, 50 and 150 ms have the median 50.
  EXPECT_EQ(text.out, "file:        " + file +
                          "\n"
                          "format:      version 1\n"
                          "status:      whole\n"
                          "records:     4\n"
                          "payload:     9 bytes, 0 to 4 a record\n"
                          "transfers:   2\n"
                          "first frame: 2025-12-29T09:20:00.000000000Z\n"
                          "last frame:  2025-12-29T09:20:00.250000000Z\n"
                          "span:        0.100 s, 30.00 frames/s\n"
                          "gaps:        median 50.000 ms, longest 150.000 ms before record 2\n"
                          "clock:       1 monotonic time earlier than the one before (replayed "
                          "as no gap)\n");
  const Result json = run({"info", "--json", file});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_THAT(json.out, HasSubstr("\"status\":\"whole\",\"records\":4,\"payload_bytes\":9,"
                                  "\"transfers\":2"));
  EXPECT_THAT(json.out, HasSubstr("\"longest_gap_ns\":150000000,\"longest_gap_before\":2"));
}

TEST_F(RecordingTool, DumpListsEveryRecord) {
  const std::string file = write("sample.wrec", sample());
  const Result r = run({"dump", "--payload", file});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The gap is measured from the previous record and is zero where the time goes back. The line of
  // record 1 ends in a space, since it has neither a flag word nor payload bytes to print after
  // it.
  EXPECT_EQ(r.out,
            "0 offset 16 2025-12-29T09:20:00.000000000Z +0.000 ms 3 bytes transfer-start 616263\n"
            "1 offset 51 2025-12-29T09:20:00.050000000Z +50.000 ms 0 bytes \n"
            "2 offset 83 2025-12-29T09:20:00.200000000Z +150.000 ms 2 bytes transfer-start "
            "flags 0x9 00ff\n"
            "3 offset 117 2025-12-29T09:20:00.250000000Z +0.000 ms 4 bytes 78797a77\n");
  const Result json = run({"dump", "--json", file});
  EXPECT_THAT(json.out, HasSubstr("{\"record\":2,\"offset\":83,\"flags\":9,\"realtime_ns\":"
                                  "1767000000200000000,\"monotonic_ns\":10200000000,\"gap_ns\":"
                                  "150000000,\"size\":2}\n"));
}

// A cut end is normal (a killed writer) and noted; damage is an error at its offset, after
// what came before it.
TEST_F(RecordingTool, CutAndDamagedFilesAreReadUpToTheirEnd) {
  const std::string whole = sample();
  // Three of the four checksum bytes go, leaving 33 of the last record's 36.
  const std::string cut = write("cut.wrec", whole.substr(0, whole.size() - 3));
  std::string damaged_bytes = whole;
  damaged_bytes[83 + 28] ^= 1;  // the third record's payload
  const std::string damaged = write("damaged.wrec", damaged_bytes);

  const Result cut_info = run({"info", cut});
  EXPECT_EQ(cut_info.exit_code, 0);
  EXPECT_THAT(cut_info.out, HasSubstr("status:      cut at offset 117: the last record is cut "
                                      "short (33 of 36 bytes)\nrecords:     3\n"));
  EXPECT_EQ(cut_info.err, "wenvo-recording: note: " + cut +
                              ": offset 117: the last record is cut short (33 of 36 bytes); the "
                              "3 records before it are whole\n");

  const Result damaged_dump = run({"dump", damaged});
  EXPECT_EQ(damaged_dump.exit_code, 1);
  // The two records before the damage are still listed, although the run ends with 1.
  EXPECT_EQ(std::count(damaged_dump.out.begin(), damaged_dump.out.end(), '\n'), 2);
  EXPECT_EQ(damaged_dump.err, "wenvo-recording: " + damaged +
                                  ": offset 83: the payload's checksum does not match (2 bytes)\n");

  const Result not_recording = run({"info", write("text", "hello\n")});
  EXPECT_EQ(not_recording.exit_code, 1);
  EXPECT_THAT(not_recording.err, HasSubstr("offset 0: not a recording"));
}

TEST_F(RecordingTool, CutWritesTheChosenRecordsAsARecording) {
  const std::string file = write("sample.wrec", sample());
  // Times for --from and --to count from the first record; the start is included and the end is
  // not. From 0.05 to 0.2 keeps the records at 0.05 and 0.1 and leaves out the one at exactly 0.2,
  // although it lies between them in the file. A --first past the end gives an empty recording,
  // not an error.
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> payloads;
  } cases[] = {
      {{}, {"abc", "", std::string("\x00\xff", 2), "xyzw"}},
      {{"--first", "1", "--count", "2"}, {"", std::string("\x00\xff", 2)}},
      // By each record's own time: the last one went back to 0.1 s.
      {{"--from", "0.05", "--to", "0.2"}, {"", "xyzw"}},
      {{"--from=0.1"}, {std::string("\x00\xff", 2), "xyzw"}},
      {{"--first", "9"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args{"cut"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(file);
    // Each case writes to the same path, so the tool has to replace an existing file.
    args.push_back(path("out.wrec"));
    const Result r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "wenvo-recording: " + path("out.wrec") + ": " +
                         std::to_string(c.payloads.size()) + " of 4 records\n");
    const rec::LoadResult loaded = rec::load(path("out.wrec"));
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    std::vector<std::string> got;
    for (const rec::Record& record : loaded.recording->records) {
      got.emplace_back(record.payload);
    }
    EXPECT_EQ(got, c.payloads);
  }
  // Records go over unchanged: the whole file cut whole is the same bytes.
  ASSERT_EQ(run({"cut", file, path("copy.wrec")}).exit_code, 0);
  // Equal bytes show that flags and both times survive too, which the payload comparison above
  // does not cover.
  EXPECT_EQ(read(path("copy.wrec")), sample());
}

TEST_F(RecordingTool, CutRefusesDamageUnlessSalvagingAndNeverWritesItsInput) {
  std::string damaged_bytes = sample();
  damaged_bytes[83 + 28] ^= 1;
  const std::string damaged = write("damaged.wrec", damaged_bytes);
  const Result refused = run({"cut", damaged, path("out.wrec")});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("(--salvage keeps the 2 records before it)"));
  // A refused cut must leave no output file behind.
  EXPECT_NE(access(path("out.wrec").c_str(), F_OK), 0);

  const Result salvaged = run({"cut", "--salvage", damaged, path("out.wrec")});
  EXPECT_EQ(salvaged.exit_code, 0) << salvaged.err;
  EXPECT_THAT(salvaged.err, HasSubstr("keeping the 2 records before it"));
  ASSERT_TRUE(rec::load(path("out.wrec")).ok());
  EXPECT_EQ(rec::load(path("out.wrec")).recording->records.size(), 2u);

  const std::string file = write("sample.wrec", sample());
  // The link gives the input a second name, so comparing the two path strings would not be enough
  // to notice it.
  ASSERT_EQ(symlink(file.c_str(), path("alias.wrec").c_str()), 0);
  for (const std::string& out : {file, path("alias.wrec")}) {
    const Result r = run({"cut", "--count", "1", file, out});
    EXPECT_NE(r.exit_code, 0) << out;
    // Opening the output with truncation would already empty the input, so the content is checked
    // as well as the exit code.
    EXPECT_EQ(read(file), sample()) << out;
  }
}

// Exit code 2 is for a command line the tool cannot use; a damaged input file gives 1, as in the
// tests above.
TEST_F(RecordingTool, UsageErrorsExit2) {
  const std::string file = write("sample.wrec", sample());
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "a command is needed"},
      {{"play", file}, "unknown command 'play'"},
      {{"info", file, "--bogus"}, "info: unknown option '--bogus'"},
      {{"info", "--payload", file}, "info: unknown option '--payload'"},
      {{"cut", file, path("o"), "--first"}, "cut: --first needs a value"},
      {{"cut", "--count", "-1", file, path("o")}, "cut: --count: '-1' is not a whole number"},
      {{"cut", "--from", "x", file, path("o")}, "is not a number of seconds"},
      {{"cut", "--from", "2", "--to", "1", file, path("o")}, "--to must be later than --from"},
      {{"info", file, file}, "info takes one FILE"},
      {{"cut", file}, "cut takes FILE and OUT"},
      {{"dump", "--json=yes", file}, "--json takes no value"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_THAT(r.err, HasSubstr("wenvo-recording: "));
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, HasSubstr("try 'wenvo-recording --help'"));
  }
  // Help is answered before operands are checked: cut lacks its files here and still exits with 0.
  const Result help = run({"cut", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: wenvo-recording COMMAND"));
}

}  // namespace
