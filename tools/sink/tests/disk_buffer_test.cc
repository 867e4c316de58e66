// SPDX-License-Identifier: MIT
// The disk buffer on its own: order across segments and restarts, a cut last record, and what
// each policy does once the bound is reached.
#include "disk_buffer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wenvo::sink {
namespace {

// Writes numbered frames into a disk buffer in a temporary directory, then drains it, in two tests
// after reopening it, and checks which frames come back. frame() derives every field that varies
// from the sequence number, so a test rebuilds the expected frame instead of storing it.
// settings() keeps segments small so that a few dozen frames span several files. Each test
// declares its BufferDir before the buffer, so the buffer is destroyed before the directory is
// removed.
class BufferDir {
 public:
  BufferDir() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/wenvo-disk-buffer.XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~BufferDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::vector<std::string> segments() const {
    std::vector<std::string> out;
    DIR* const dir = opendir((path_ + "/q").c_str());
    if (dir == nullptr) return out;
    while (const dirent* entry = readdir(dir)) {
      if (std::string(entry->d_name).find(".wbuf") != std::string::npos) {
        out.push_back(path_ + "/q/" + entry->d_name);
      }
    }
    closedir(dir);
    // readdir gives no order. The cut-record test takes the last path as the newest segment, which
    // relies on file names that sort in the order they were written.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

BufferedFrame frame(std::uint64_t sequence, std::size_t size = 200) {
  BufferedFrame f;
  f.run_id = "00000000000000aa";
  f.subject = "wenvo.SN.frames";
  f.serial = "SN";
  f.host = "10.0.0.1";
  f.device = 3;
  f.sequence = sequence;
  f.received_realtime_ns = 1'000'000'000ULL * sequence;
  // Frame 1 is all 'b', frame 25 all 'z', frame 26 all 'a': neighbours differ, so a swapped
  // payload shows.
  f.payload.assign(size, static_cast<char>('a' + sequence % 26));
  return f;
}

DiskBuffer::Settings settings(const BufferDir& dir, std::uint64_t max_bytes = 1 << 20,
                              BufferFull policy = BufferFull::kPause) {
  DiskBuffer::Settings s;
  s.directory = dir.path() + "/q";
  s.max_bytes = max_bytes;
  s.when_full = policy;
  s.segment_bytes = 2048;  // about eight frames a segment
  return s;
}

const DiskBuffer::Say kQuiet = [](int, const std::string&) {};

// Everything left unread, settled as it is read.
std::vector<BufferedFrame> drain(DiskBuffer& buffer, bool* earlier_seen = nullptr) {
  std::vector<BufferedFrame> out;
  BufferedFrame f;
  std::uint64_t segment = 0;
  bool earlier = false;
  while (buffer.next(f, segment, earlier)) {
    // Overwritten for each frame, so the caller gets the flag of the last one; an empty buffer
    // leaves it untouched.
    if (earlier_seen != nullptr) *earlier_seen = earlier;
    out.push_back(f);
    buffer.settle(segment);
  }
  return out;
}

TEST(DiskBuffer, FramesComeBackInOrderAcrossRestartsWithEveryField) {
  BufferDir dir;
  {
    DiskBuffer buffer(settings(dir), kQuiet);
    DiskBuffer::Dropped dropped;
    for (std::uint64_t i = 1; i <= 30; ++i) ASSERT_TRUE(buffer.append(frame(i), dropped));
    ASSERT_TRUE(buffer.flush());
    EXPECT_EQ(buffer.frames(), 30u);
    EXPECT_GT(dir.segments().size(), 2u);
    // Ten read and settled; the rest stays for the next start.
    BufferedFrame f;
    std::uint64_t segment = 0;
    // Starts as the opposite of what is expected, so the check fails if next() leaves it unset.
    bool earlier = true;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(buffer.next(f, segment, earlier));
      EXPECT_FALSE(earlier);
      buffer.settle(segment);
    }
  }
  DiskBuffer again(settings(dir), kQuiet);
  // A segment partly settled is kept whole: the frames after the tenth and maybe a few of
  // the first ten come back, in order, every field as written.
  bool earlier = false;
  const std::vector<BufferedFrame> back = drain(again, &earlier);
  EXPECT_TRUE(earlier);
  ASSERT_GE(back.size(), 20u);
  const std::uint64_t first = back.front().sequence;
  for (std::size_t i = 0; i < back.size(); ++i) {
    // Counting on from the first frame returned makes a gap or a swap fail as well. At eight
    // frames a segment, settling ten finishes the first segment and two frames of the second, so
    // 22 frames come back, from frame 9 on.
    const BufferedFrame want = frame(first + i);
    EXPECT_EQ(back[i].sequence, want.sequence);
    EXPECT_EQ(back[i].payload, want.payload);
    EXPECT_EQ(back[i].run_id, want.run_id);
    EXPECT_EQ(back[i].subject, want.subject);
    EXPECT_EQ(back[i].serial, want.serial);
    EXPECT_EQ(back[i].host, want.host);
    EXPECT_EQ(back[i].device, want.device);
    EXPECT_EQ(back[i].received_realtime_ns, want.received_realtime_ns);
  }
  EXPECT_EQ(back.back().sequence, 30u);
  EXPECT_EQ(again.frames(), 0u);
  again.wait_for_disk();
  EXPECT_TRUE(dir.segments().empty());
}

TEST(DiskBuffer, ACutLastRecordIsLeftOut) {
  BufferDir dir;
  {
    DiskBuffer buffer(settings(dir), kQuiet);
    DiskBuffer::Dropped dropped;
    for (std::uint64_t i = 1; i <= 12; ++i) ASSERT_TRUE(buffer.append(frame(i), dropped));
  }
  const std::vector<std::string> segments = dir.segments();
  ASSERT_FALSE(segments.empty());
  struct stat info {};
  ASSERT_EQ(stat(segments.back().c_str(), &info), 0);
  // Seven bytes less leaves the record of frame 12 incomplete, while frames 1 to 11 stay whole.
  ASSERT_EQ(truncate(segments.back().c_str(), info.st_size - 7), 0);
  DiskBuffer again(settings(dir), kQuiet);
  EXPECT_EQ(again.frames(), 11u);
  const std::vector<BufferedFrame> back = drain(again);
  ASSERT_EQ(back.size(), 11u);
  EXPECT_EQ(back.back().sequence, 11u);
}

struct FullCase {
  const char* name;
  BufferFull policy;
  bool last_taken;  // the last frame offered past the bound was taken
  bool first_kept;  // frame 1 is still there
};

void PrintTo(const FullCase& c, std::ostream* out) { *out << c.name; }

class DiskBufferFull : public ::testing::TestWithParam<FullCase> {};

TEST_P(DiskBufferFull, PolicyDecidesWhatGoes) {
  const FullCase& c = GetParam();
  BufferDir dir;
  // Room for about 40 frames of 200 bytes; 60 are offered.
  DiskBuffer buffer(settings(dir, 10'000, c.policy), kQuiet);
  DiskBuffer::Dropped dropped;
  std::uint64_t offered = 0;
  // Set once: if frame 41 is the first one refused or the first to push out others, `offered` is
  // still 40 then, so this becomes 40.
  std::uint64_t fitted = 0;
  std::uint64_t dropped_total = 0;
  bool last_taken = false;
  for (; offered < 60; ++offered) {
    last_taken = buffer.append(frame(offered + 1), dropped);
    // The frames before the first one that did not fit as they were.
    if ((!last_taken || dropped.this_run + dropped.earlier > 0) && fitted == 0) fitted = offered;
    // The sum is right only while append() reports the drops of that call alone, not a running
    // total.
    dropped_total += dropped.this_run + dropped.earlier;
  }
  ASSERT_GT(fitted, 20u);
  // Fifty payloads of 200 bytes fill the 10,000 on their own, so with the other fields fewer must
  // fit.
  ASSERT_LT(fitted, 50u);
  buffer.flush();
  EXPECT_EQ(last_taken, c.last_taken);
  EXPECT_EQ(buffer.blocked(), c.policy == BufferFull::kPause);
  EXPECT_LE(buffer.bytes(), 10'000u);
  const std::vector<BufferedFrame> back = drain(buffer);
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.front().sequence == 1, c.first_kept);
  if (c.policy == BufferFull::kPause) {
    // Nothing is taken after the first refusal, though the loop goes on offering up to frame 60.
    EXPECT_EQ(back.size(), fitted);
  } else {
    EXPECT_GT(dropped_total, 0u);
    EXPECT_EQ(back.size() + dropped_total, offered) << "every frame kept or counted";
  }
  // Drops may leave gaps, so only a strictly rising order is asked for, which also rules out
  // duplicates.
  for (std::size_t i = 1; i < back.size(); ++i) {
    EXPECT_LT(back[i - 1].sequence, back[i].sequence);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, DiskBufferFull,
    ::testing::Values(FullCase{"Pause", BufferFull::kPause, false, true},
                      FullCase{"DropNewest", BufferFull::kDropNewest, false, true},
                      FullCase{"DropOldest", BufferFull::kDropOldest, true, false}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace wenvo::sink
