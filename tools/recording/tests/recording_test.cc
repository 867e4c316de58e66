// SPDX-License-Identifier: MIT
// The recording format: what the writer produces reads back exactly, and a cut or damaged
// file stops the reader at the right offset with the right verdict.
#include "recording.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using wenvo::recording::Reader;
using wenvo::recording::Record;
using Status = Reader::Status;
namespace rec = wenvo::recording;

// Checks the recording format from both ends: bytes built in memory by encode are read back
// through read_all, and files written by the Writer are read back through load. The fixed frames
// in kFrames feed both paths, so record_offset can predict where a record begins and where a cut
// or damaged input must stop the reader. Damage is made by editing a good encoding and comparing
// the verdict. The last test checks replay gaps on made-up times, without a file.
struct Frame {
  std::uint32_t flags;
  std::uint64_t realtime_ns;
  std::uint64_t monotonic_ns;
  std::string payload;
};

// Three records: a first frame of a transfer, an empty payload, and binary bytes.
const std::vector<Frame> kFrames = {
    {rec::kFlagTransferStart, 1'767'000'000'123'456'789ULL, 5'000'000'000ULL, "abc"},
    {0, 1'767'000'000'223'456'789ULL, 5'100'000'000ULL, ""},
    {0, 1'767'000'000'323'456'789ULL, 5'200'000'001ULL, std::string("\0\xff\x80 x\n", 6)},
};

// Builds the expected file image in memory: one file header, then the records in order. The writer
// test compares a file on disk with this byte for byte.
std::string encode(const std::vector<Frame>& frames) {
  std::string bytes;
  rec::append_file_header(bytes);
  for (const Frame& f : frames) {
    rec::append_record(bytes, f.flags, f.realtime_ns, f.monotonic_ns, f.payload);
  }
  return bytes;
}

// Offset of record `index` of encode(kFrames).
std::size_t record_offset(std::size_t index) {
  // A record takes 28 header bytes, its payload and 4 trailer bytes, so the three records start at
  // 16, 51 and 83. An index equal to the number of frames gives 121, the end of the file.
  std::size_t at = rec::kFileHeaderSize;
  for (std::size_t i = 0; i < index; ++i) {
    at += rec::kRecordHeaderSize + kFrames[i].payload.size() + rec::kRecordTrailerSize;
  }
  return at;
}

struct ReadResult {
  std::vector<Record> records;
  Status status;
  std::string problem;
};

ReadResult read_all(std::string_view bytes) {
  ReadResult result;
  Reader reader(bytes);
  Record record;
  // The assignment inside the condition keeps the last status, so the verdict that ends the loop
  // is what the caller gets.
  while ((result.status = reader.next(record)) == Status::kRecord) {
    result.records.push_back(record);
  }
  result.problem = reader.problem();
  // Once finished, it stays finished.
  EXPECT_EQ(reader.next(record), result.status);
  return result;
}

TEST(RecordingCrc, MatchesTheStandardCheckValue) {
  EXPECT_EQ(rec::crc32("123456789", 9), 0xcbf43926u);
  EXPECT_EQ(rec::crc32("", 0), 0u);
  // Continuing a CRC over a second piece equals one CRC over both.
  EXPECT_EQ(rec::crc32("6789", 4, rec::crc32("12345", 5)), 0xcbf43926u);
}

TEST(RecordingFormat, HeaderAndRecordBytesAreLittleEndianAsDocumented) {
  std::string bytes;
  rec::append_file_header(bytes);
  ASSERT_EQ(bytes.size(), rec::kFileHeaderSize);
  EXPECT_EQ(bytes.substr(0, 8), "WENVOREC");
  // The explicit length is needed because the literal holds zero bytes; without it the string
  // would end after the first byte.
  EXPECT_EQ(bytes.substr(8, 4), std::string("\x01\x00\x10\x00", 4));  // version 1, size 16
  const std::size_t at = bytes.size();
  rec::append_record(bytes, 1, 0x0102030405060708ULL, 0x1112131415161718ULL, "hi");
  const std::string record = bytes.substr(at);
  ASSERT_EQ(record.size(), rec::kRecordHeaderSize + 2 + rec::kRecordTrailerSize);
  // Payload length at 0, flags at 4, realtime at 8 and monotonic time at 16, each lowest byte
  // first. Bytes 24 to 27 are not compared here, and the payload starts at 28.
  EXPECT_EQ(record.substr(0, 24), std::string("\x02\0\0\0\x01\0\0\0"
                                              "\x08\x07\x06\x05\x04\x03\x02\x01"
                                              "\x18\x17\x16\x15\x14\x13\x12\x11",
                                              24));
  EXPECT_EQ(record.substr(28, 2), "hi");
}

TEST(RecordingReader, ReadsBackEveryFieldOfEveryRecord) {
  const std::string bytes = encode(kFrames);
  const ReadResult r = read_all(bytes);
  ASSERT_EQ(r.status, Status::kEnd) << r.problem;
  ASSERT_EQ(r.records.size(), kFrames.size());
  for (std::size_t i = 0; i < kFrames.size(); ++i) {
    EXPECT_EQ(r.records[i].offset, record_offset(i));
    EXPECT_EQ(r.records[i].flags, kFrames[i].flags);
    EXPECT_EQ(r.records[i].realtime_ns, kFrames[i].realtime_ns);
    EXPECT_EQ(r.records[i].monotonic_ns, kFrames[i].monotonic_ns);
    EXPECT_EQ(r.records[i].payload, kFrames[i].payload);
  }
}

// A header written by a later version of the same format (version 1, longer header) is read:
// the fields the reader does not know are skipped.
TEST(RecordingReader, SkipsTheUnknownTailOfALongerHeader) {
  std::string bytes = encode(kFrames);
  // The header size is a 16-bit field at offset 10, so 20 in its low byte announces four bytes
  // more than the usual 16.
  bytes[10] = 20;
  bytes.insert(rec::kFileHeaderSize, "\x7f\x7f\x7f\x7f");
  // The header checksum at offset 12 covers the 12 bytes before it, including the size just
  // changed. Without a new one the reader would stop at the checksum and never use the size.
  const std::uint32_t crc = rec::crc32(bytes.data(), 12);
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<char>(crc >> (8 * i));
  const ReadResult r = read_all(bytes);
  EXPECT_EQ(r.status, Status::kEnd) << r.problem;
  ASSERT_EQ(r.records.size(), kFrames.size());
  EXPECT_EQ(r.records[0].offset, 20u);
}

struct Damage {
  const char* name;
  std::function<void(std::string&)> apply;
  Status status;
  std::size_t records;  // whole records read before the verdict
  std::string problem;  // begins the reader's problem()
};

// Changes one header byte and seals the header again, so the reader passes the checksum and has to
// judge the field itself. The position must lie in the first 12 bytes, as the four after them are
// overwritten with the checksum.
std::string with_header_field(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  const std::uint32_t crc = rec::crc32(bytes.data(), 12);
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<char>(crc >> (8 * i));
  return bytes;
}

TEST(RecordingReader, NamesTheOffsetOfEveryCutOrDamage) {
  // These are 51, 83 and 121. The third record is 28 + 6 + 4 = 38 bytes, so ending the file at 83
  // + 30 leaves 30 of 38.
  const std::size_t second = record_offset(1);
  const std::size_t third = record_offset(2);
  const std::size_t end = record_offset(3);
  const auto off = [](std::size_t at) { return "offset " + std::to_string(at) + ": "; };
  // Trailing bytes are judged by how many there are: 40 make up a full record header with a wrong
  // checksum, hence corrupt, while three look like the start of a header, hence cut. Offset 16 +
  // 29 is the second byte of "abc".
  const Damage cases[] = {
      {"empty file", [](std::string& b) { b.clear(); }, Status::kCorrupt, 0,
       off(0) + "the file is empty"},
      {"not a recording", [](std::string& b) { b = "GIF89a...........\n"; }, Status::kCorrupt, 0,
       off(0) + "not a recording"},
      {"header cut after the magic", [](std::string& b) { b.resize(11); }, Status::kCorrupt, 0,
       off(0) + "the file header is cut short (11 of 16 bytes)"},
      {"header checksum", [](std::string& b) { b[13] ^= 1; }, Status::kCorrupt, 0,
       off(0) + "the file header's checksum does not match"},
      {"unknown version", [](std::string& b) { b = with_header_field(b, 8, 2); }, Status::kCorrupt,
       0, off(8) + "format version 2 is not supported"},
      {"header shorter than its fields", [](std::string& b) { b = with_header_field(b, 10, 8); },
       Status::kCorrupt, 0, off(10) + "header size 8"},
      {"header only", [](std::string& b) { b.resize(rec::kFileHeaderSize); }, Status::kEnd, 0, ""},
      {"cut inside the second record's header", [&](std::string& b) { b.resize(second + 27); },
       Status::kCut, 1, off(second) + "the last record is cut short in its header (27 of 28"},
      {"cut inside the third payload", [&](std::string& b) { b.resize(third + 30); }, Status::kCut,
       2, off(third) + "the last record is cut short (30 of 38 bytes)"},
      {"last checksum cut", [&](std::string& b) { b.resize(end - 1); }, Status::kCut, 2,
       off(third) + "the last record is cut short (37 of 38 bytes)"},
      {"payload byte flipped", [](std::string& b) { b[rec::kFileHeaderSize + 29] ^= 0x40; },
       Status::kCorrupt, 0, off(16) + "the payload's checksum does not match (3 bytes)"},
      {"length grown", [&](std::string& b) { b[second] = 9; }, Status::kCorrupt, 1,
       off(second) + "the record header's checksum does not match"},
      {"time changed", [&](std::string& b) { b[third + 20] ^= 1; }, Status::kCorrupt, 2,
       off(third) + "the record header's checksum does not match"},
      {"stored checksum changed", [&](std::string& b) { b[end - 1] ^= 0x80; }, Status::kCorrupt, 2,
       off(third) + "the payload's checksum does not match"},
      {"junk after the last record", [](std::string& b) { b += std::string(40, 'x'); },
       Status::kCorrupt, 3, off(end) + "the record header's checksum does not match"},
      {"a few junk bytes after the last record", [](std::string& b) { b += "xyz"; }, Status::kCut,
       3, off(end) + "the last record is cut short in its header (3 of 28"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = encode(kFrames);
    c.apply(bytes);
    const ReadResult r = read_all(bytes);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.records.size(), c.records);
    // Comparing only the beginning lets a case leave out the end of the text, and an empty problem
    // matches anything; the whole text is printed on failure.
    EXPECT_EQ(r.problem.substr(0, c.problem.size()), c.problem) << r.problem;
  }
}

// Every cut of the file reads the records that are whole before it and nothing else, and
// every single flipped bit is caught: CRC-32 finds all of them.
TEST(RecordingReader, EveryCutAndEveryFlippedBitIsFoundNeverMisread) {
  const std::string whole = encode(kFrames);
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
    const ReadResult r = read_all(std::string_view(whole).substr(0, size));
    // Counts the records that end at or before the cut. For size 60, the first ends at 51 and the
    // second at 83, so one is expected.
    std::size_t expected = 0;
    while (expected < kFrames.size() && record_offset(expected + 1) <= size) ++expected;
    EXPECT_EQ(r.records.size(), expected);
    // A cut at 16, 51 or 83 leaves a file that looks finished, so the reader can only say kEnd
    // there.
    const bool at_boundary = size >= rec::kFileHeaderSize && record_offset(expected) == size;
    EXPECT_EQ(r.status, size < rec::kFileHeaderSize ? Status::kCorrupt
                        : at_boundary               ? Status::kEnd
                                                    : Status::kCut);
  }
  for (std::size_t bit = 0; bit < whole.size() * 8; ++bit) {
    std::string bytes = whole;
    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
    const ReadResult r = read_all(bytes);
    // A grown length can make the last record look cut: that is also not a misread.
    ASSERT_NE(r.status, Status::kEnd) << "bit " << bit << " flipped went unnoticed";
    ASSERT_LT(r.records.size(), kFrames.size()) << "bit " << bit;
  }
}

class RecordingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/wenvo-recording-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(RecordingFile, WriterAndLoadRoundTripAndACutFileKeepsItsWholeRecords) {
  const std::string file = path("a.wrec");
  {
    rec::Writer writer;
    ASSERT_EQ(writer.open(file), "");
    for (const Frame& f : kFrames) {
      ASSERT_EQ(writer.write(f.flags, f.realtime_ns, f.monotonic_ns, f.payload), "");
    }
    EXPECT_EQ(writer.records(), kFrames.size());
    EXPECT_EQ(writer.close(), "");
  }
  rec::LoadResult loaded = rec::load(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_EQ(loaded.recording->bytes, encode(kFrames));
  ASSERT_EQ(loaded.recording->records.size(), kFrames.size());
  EXPECT_EQ(loaded.recording->records[2].payload, kFrames[2].payload);
  EXPECT_EQ(loaded.recording->cut_note, "");

  ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(record_offset(2) + 5)), 0);
  loaded = rec::load(file);
  // A cut end is not a failure to load: the whole records are kept and the cut is described in
  // cut_note.
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_EQ(loaded.recording->records.size(), 2u);
  EXPECT_EQ(loaded.recording->cut_note,
            file + ": offset " + std::to_string(record_offset(2)) +
                ": the last record is cut short in its header (5 of 28 bytes)");

  // The zero bytes fill up the five header bytes left, so the reader now has a full header to
  // check and finds damage instead of a cut. The temporary stream closes at the end of the
  // statement, before load opens the file.
  std::ofstream(file, std::ios::app) << std::string(60, '\0');
  loaded = rec::load(file);
  EXPECT_EQ(loaded.error, file + ": offset " + std::to_string(record_offset(2)) +
                              ": the record header's checksum does not match");
}

TEST_F(RecordingFile, SystemErrorsNameTheFile) {
  rec::Writer writer;
  EXPECT_EQ(writer.open(dir_), dir_ + ": cannot create: Is a directory");
  // A failed open must leave the writer closed, because the same object is opened again below.
  EXPECT_FALSE(writer.is_open());
  EXPECT_EQ(rec::load(path("missing")).error,
            path("missing") + ": cannot open: No such file or directory");
  EXPECT_EQ(writer.open("/dev/full"),
            "/dev/full: cannot create: it is a character device, not a "
            "regular file");

  // A write the system refuses half way: a file size limit (with SIGXFSZ ignored) makes
  // write() store part of the record, then fail with EFBIG.
  ASSERT_EQ(writer.open(path("limited")), "");
  // SIGXFSZ ends the process by default; when it is ignored, the write fails with an error
  // instead.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit low = old_limit;
  // Only the soft limit is lowered, so the process may raise it again without privileges.
  low.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  // File header and record would need 16 + 28 + 200 + 4 = 248 bytes, so the limit of 100 falls
  // inside the record.
  const std::string error = writer.write(0, 1, 1, std::string(200, 'x'));
  // The first failure closes the recording, so nothing can be appended behind the partial record.
  const std::string after = writer.write(0, 1, 1, "x");
  // Limit and signal action belong to the whole process, so they are restored before the checks
  // and before other tests run.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(error, path("limited") + ": cannot write: File too large");
  EXPECT_EQ(after, path("limited") + ": the recording is not open for writing");
  EXPECT_EQ(writer.records(), 0u);
  // Whole up to the cut record, as a killed writer leaves it.
  const rec::LoadResult loaded = rec::load(path("limited"));
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_TRUE(loaded.recording->records.empty());
  EXPECT_NE(loaded.recording->cut_note, "");
}

// Replayed gaps: the recorded spacing divided by the speed, none for a time that goes back,
// and never more than the cap, however far apart (or made up) the two times are.
TEST(ReplayGap, FollowsTheRecordingWithinTheCap) {
  using std::chrono::nanoseconds;
  // 2^63 is one more than int64_t can hold, so a difference converted too early to a signed count
  // would turn negative.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 63;
  const nanoseconds cap = rec::kMaxReplayGap;
  // Times are nanoseconds and the gap is divided by the speed: 50,000 becomes 12,500 at speed 4
  // and 100,000 at 0.5. The cap must hold after the division: a gap of the full cap at half speed
  // still gives the cap.
  const struct {
    std::uint64_t from, to;
    double speed;
    nanoseconds want;
  } cases[] = {
      {1'000, 51'000, 1, nanoseconds(50'000)},
      {1'000, 51'000, 4, nanoseconds(12'500)},
      {1'000, 51'000, 0.5, nanoseconds(100'000)},
      {51'000, 1'000, 1, nanoseconds(0)},  // earlier: no gap
      {7, 7, 1, nanoseconds(0)},
      {0, static_cast<std::uint64_t>(cap.count()), 1, cap},
      {0, static_cast<std::uint64_t>(cap.count()) + 1, 1, cap},
      {0, static_cast<std::uint64_t>(cap.count()), 0.5, cap},  // slowed down past the cap
      {0, kHuge, 1, cap},                                      // 292 years: past int64_t
      {0, UINT64_MAX, 1, cap},
      {0, UINT64_MAX, 1e-6, cap},
      {0, kHuge, 1e6, cap},  // still 292 000 s at a million times the speed
      {UINT64_MAX - 10, UINT64_MAX, 1, nanoseconds(10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rec::replay_gap(c.from, c.to, c.speed), c.want)
        << c.from << " -> " << c.to << " at " << c.speed;
  }

  rec::Recording recording;
  for (const std::uint64_t t :
       {std::uint64_t{0}, std::uint64_t{10}, kHuge, kHuge + 10, std::uint64_t{5}, UINT64_MAX}) {
    rec::Record record;
    record.offset = 100 + recording.records.size();
    record.monotonic_ns = t;
    recording.records.push_back(record);
  }
  // Two steps are too long: 10 to 2^63, ending at the third record with offset 102, and 5 to
  // UINT64_MAX. The step back to 5 counts as no gap.
  const rec::LongGaps gaps = rec::long_gaps(recording, 1);
  EXPECT_EQ(gaps.count, 2u);
  EXPECT_EQ(gaps.first_offset, 102u);
  // At this speed the two long steps shrink to about 9 and 18 ms, below the cap.
  EXPECT_EQ(rec::long_gaps(recording, 1e12).count, 0u);
}

}  // namespace
