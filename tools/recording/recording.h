// SPDX-License-Identifier: MIT
// Recordings of a device's frame stream: every payload with the times it was received, in a
// versioned file that wenvo-consume --record writes and wenvo-device-sim --replay serves. The
// format is described in docs/recording-format.md; this is its one reader and writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wenvo::recording {

inline constexpr char kMagic[8] = {'W', 'E', 'N', 'V', 'O', 'R', 'E', 'C'};
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kFileHeaderSize = 16;
inline constexpr std::size_t kRecordHeaderSize = 28;  // length, flags, two times, header CRC
inline constexpr std::size_t kRecordTrailerSize = 4;  // payload CRC
// The largest payload a record holds: the largest frame the consumer library accepts.
inline constexpr std::uint32_t kMaxPayloadSize = 0x7fffffff;

// Record flags. Readers ignore bits they do not know.
inline constexpr std::uint32_t kFlagTransferStart = 1;  // first frame of a (re)connection

// CRC-32 (IEEE 802.3, reflected, as zlib and PNG compute it) of `size` bytes, continuing `crc`.
std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

// One frame as recorded. `payload` points into the reader's bytes.
struct Record {
  std::uint64_t offset = 0;  // of the record in the file
  std::uint32_t flags = 0;
  std::uint64_t realtime_ns = 0;   // CLOCK_REALTIME when the frame was received
  std::uint64_t monotonic_ns = 0;  // CLOCK_MONOTONIC when the frame was received
  std::string_view payload;
};

// The file header, and one record, as bytes appended to `out`.
void append_file_header(std::string& out);
void append_record(std::string& out, std::uint32_t flags, std::uint64_t realtime_ns,
                   std::uint64_t monotonic_ns, std::string_view payload);

// Reads a recording held in memory, record by record. Never reads outside `bytes`.
class Reader {
 public:
  enum class Status {
    kRecord,   // `record` holds the next record
    kEnd,      // the file ends after the last whole record
    kCut,      // the file ends inside a record: everything before it is whole
    kCorrupt,  // a header or record is damaged, or the file is not a recording
  };

  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // Checks the file header on the first call. After kEnd, kCut or kCorrupt every later call
  // returns the same; problem() then says what and where ("offset N: ...").
  Status next(Record& record);

  const std::string& problem() const { return problem_; }
  // Where the problem lies, or where the next record starts.
  std::uint64_t offset() const { return offset_; }

 private:
  Status fail(Status status, std::uint64_t at, const std::string& what);

  std::string_view bytes_;
  std::uint64_t offset_ = 0;
  bool header_read_ = false;
  Status final_ = Status::kRecord;
  std::string problem_;
};

// A whole recording read from a file, for replaying. Its records point into `bytes`, so it
// stays where it was made.
struct Recording {
  Recording() = default;
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  std::string bytes;  // the file's content
  std::vector<Record> records;
  std::string cut_note;  // not empty when the file ended inside a record: where, and what
};

struct LoadResult {
  std::shared_ptr<const Recording> recording;  // set on success
  std::string error;  // "FILE: offset N: ..." or "FILE: <system error>"; empty on success
  bool ok() const { return error.empty(); }
};

// Reads and checks every record of `path`. A cut last record is left out with a note (a
// recording is cut when its writer stopped mid-record); anything damaged is an error.
LoadResult load(const std::string& path);

// The longest pause a replay keeps between two frames. A longer recorded gap (a device away
// for hours, or a damaged or made-up time) is replayed as this: the replay goes on, neither
// waiting for centuries nor, with the gap overflowing, sending everything at once.
inline constexpr std::chrono::nanoseconds kMaxReplayGap = std::chrono::hours(1);

// The pause between frames received at monotonic `from_ns` and `to_ns`, replayed `speed`
// (> 0) times as fast: none when `to_ns` is not later, at most kMaxReplayGap.
std::chrono::nanoseconds replay_gap(std::uint64_t from_ns, std::uint64_t to_ns, double speed);

// The gaps of `recording` that replay_gap() shortens at `speed`, and the offset of the record
// after the first of them.
struct LongGaps {
  std::size_t count = 0;
  std::uint64_t first_offset = 0;
};
LongGaps long_gaps(const Recording& recording, double speed);

// Writes a recording as frames arrive: the header at open(), then each record with one
// write() as it comes, so a writer that dies leaves a file that is whole up to its last
// record, and at most one record is buffered.
class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Creates or truncates `path` and writes the header. Returns an error text, empty on
  // success.
  std::string open(const std::string& path);

  // Appends one record. Returns an error text (the system's reason), empty on success; after
  // a failure the file ends in a cut record and nothing more is written.
  std::string write(std::uint32_t flags, std::uint64_t realtime_ns, std::uint64_t monotonic_ns,
                    std::string_view payload);

  // Closes the file; returns an error text when the last writes could not be completed.
  std::string close();

  bool is_open() const { return fd_ >= 0; }
  std::uint64_t records() const { return records_; }

 private:
  std::string write_bytes();

  int fd_ = -1;
  std::string path_;
  std::string buffer_;  // the record being written; reused
  std::uint64_t records_ = 0;
  bool failed_ = false;
};

}  // namespace wenvo::recording
