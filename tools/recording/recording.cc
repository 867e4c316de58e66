// SPDX-License-Identifier: MIT
#include "recording.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "safe_file.h"

namespace wenvo::recording {
namespace {

// Turns frames into the bytes of a recording and back, with CRC-32 checksums over the file header,
// each record header and each payload. Writer builds a record in its buffer with the append
// functions and writes it out; Reader walks the same layout in memory, checking a part before
// using it, and its first verdict other than a record is final. load() runs a Reader over a whole
// file for replaying, and the gap functions work out the pauses between its frames.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Divides by the polynomial one bit at a time, lowest bit first. For 128 seven rounds shift it
    // down to 1 and the eighth gives 0xedb88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

void put_u16(std::string& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint64_t get_le(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    // Without the unsigned char cast a byte such as 0x80 could be sign-extended and set all the
    // higher bits.
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return v;
}

std::string system_error(const std::string& path, const char* what) {
  return path + ": " + what + ": " + std::strerror(errno);
}

}  // namespace

std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Inverting here and again at the end lets calls be chained: passing the result for one block as
  // `crc` for the next gives the checksum of both together. A size of 0 returns `crc` unchanged.
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void append_file_header(std::string& out) {
  // Kept as an index, not a pointer, because appending may move the string's memory. The checksum
  // covers the 12 bytes before it: magic, version and header size.
  const std::size_t at = out.size();
  out.append(kMagic, sizeof kMagic);
  put_u16(out, kVersion);
  put_u16(out, static_cast<std::uint16_t>(kFileHeaderSize));
  put_u32(out, crc32(out.data() + at, 12));
}

// Does not check the length, which must fit 32 bits; Writer::write() refuses longer payloads
// first. The 28 header bytes end in their own checksum, so a payload of 5 bytes makes a record of
// 28 + 5 + 4 = 37.
void append_record(std::string& out, std::uint32_t flags, std::uint64_t realtime_ns,
                   std::uint64_t monotonic_ns, std::string_view payload) {
  const std::size_t at = out.size();
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  put_u32(out, flags);
  put_u64(out, realtime_ns);
  put_u64(out, monotonic_ns);
  put_u32(out, crc32(out.data() + at, kRecordHeaderSize - 4));
  out.append(payload.data(), payload.size());
  put_u32(out, crc32(payload.data(), payload.size()));
}

Reader::Status Reader::fail(Status status, std::uint64_t at, const std::string& what) {
  final_ = status;
  offset_ = at;
  problem_ = "offset " + std::to_string(at) + ": " + what;
  return status;
}

Reader::Status Reader::next(Record& record) {
  if (final_ != Status::kRecord) return final_;
  const std::uint64_t size = bytes_.size();
  const char* const data = bytes_.data();
  if (!header_read_) {
    if (size == 0) return fail(Status::kCorrupt, 0, "the file is empty, not a recording");
    // Compares as much of the magic as there is, so a file holding just "WEN" is reported as a
    // header cut short, not as something else.
    const std::size_t magic_seen = size < sizeof kMagic ? size : sizeof kMagic;
    if (std::memcmp(data, kMagic, magic_seen) != 0) {
      return fail(Status::kCorrupt, 0, "not a recording (no WENVOREC magic)");
    }
    if (size < kFileHeaderSize) {
      return fail(Status::kCorrupt, 0,
                  "the file header is cut short (" + std::to_string(size) + " of " +
                      std::to_string(kFileHeaderSize) + " bytes)");
    }
    const auto version = static_cast<std::uint16_t>(get_le(data + 8, 2));
    const auto header_size = static_cast<std::uint16_t>(get_le(data + 10, 2));
    // Comes before the two fields are judged, so that a damaged version number is reported as
    // damage and not as an unsupported version.
    if (static_cast<std::uint32_t>(get_le(data + 12, 4)) != crc32(data, 12)) {
      return fail(Status::kCorrupt, 0, "the file header's checksum does not match");
    }
    if (version != kVersion) {
      return fail(Status::kCorrupt, 8,
                  "format version " + std::to_string(version) + " is not supported (this reader " +
                      "reads version " + std::to_string(kVersion) + ")");
    }
    if (header_size < kFileHeaderSize || header_size > size) {
      return fail(Status::kCorrupt, 10,
                  "header size " + std::to_string(header_size) + " does not fit the file");
    }
    header_read_ = true;
    offset_ = header_size;  // a longer header carries fields this version does not know
  }

  const std::uint64_t at = offset_;
  // Cannot wrap: the header size was checked against the file, and `offset_` moves on by no more
  // than what was left.
  const std::uint64_t left = size - at;
  if (left == 0) {
    final_ = Status::kEnd;
    return final_;
  }
  if (left < kRecordHeaderSize) {
    return fail(Status::kCut, at,
                "the last record is cut short in its header (" + std::to_string(left) + " of " +
                    std::to_string(kRecordHeaderSize) + " bytes)");
  }
  const char* const p = data + at;
  // Has to come before the length is used. A damaged length could make an intact file look cut, or
  // send the reader to the wrong place for the payload.
  if (static_cast<std::uint32_t>(get_le(p + 24, 4)) != crc32(p, kRecordHeaderSize - 4)) {
    return fail(Status::kCorrupt, at, "the record header's checksum does not match");
  }
  const auto length = static_cast<std::uint32_t>(get_le(p, 4));
  if (length > kMaxPayloadSize) {
    return fail(Status::kCorrupt, at,
                "the record announces " + std::to_string(length) + " payload bytes, more than " +
                    std::to_string(kMaxPayloadSize));
  }
  const std::uint64_t whole = kRecordHeaderSize + std::uint64_t{length} + kRecordTrailerSize;
  if (left < whole) {
    return fail(Status::kCut, at,
                "the last record is cut short (" + std::to_string(left) + " of " +
                    std::to_string(whole) + " bytes)");
  }
  const std::string_view payload(p + kRecordHeaderSize, length);
  const auto stored = static_cast<std::uint32_t>(get_le(p + kRecordHeaderSize + length, 4));
  if (stored != crc32(payload.data(), payload.size())) {
    return fail(Status::kCorrupt, at,
                "the payload's checksum does not match (" + std::to_string(length) + " bytes)");
  }
  record.offset = at;
  record.flags = static_cast<std::uint32_t>(get_le(p + 4, 4));
  record.realtime_ns = get_le(p + 8, 8);
  record.monotonic_ns = get_le(p + 16, 8);
  record.payload = payload;
  offset_ = at + whole;
  return Status::kRecord;
}

LoadResult load(const std::string& path) {
  LoadResult result;
  std::string why;
  const files::Fd fd = files::open_regular_for_reading(path, why);
  if (!fd) {
    result.error = path + ": cannot open: " + why;
    return result;
  }
  // Made on the heap before reading, so that `bytes` stays in place when the pointer is handed on
  // and the payload views remain valid.
  auto recording = std::make_shared<Recording>();
  std::string& bytes = recording->bytes;
  if (!files::read_bounded(fd.get(), bytes.max_size() - 1, bytes, why)) {
    result.error = path + ": cannot read: " + why;
    return result;
  }

  Reader reader(bytes);
  Record record;
  for (;;) {
    const Reader::Status status = reader.next(record);
    if (status == Reader::Status::kRecord) {
      recording->records.push_back(record);
      continue;
    }
    if (status == Reader::Status::kCut) recording->cut_note = path + ": " + reader.problem();
    if (status == Reader::Status::kCorrupt) result.error = path + ": " + reader.problem();
    break;
  }
  // After damage the records read so far are dropped with the pointer; a cut file is handed over
  // with its note.
  if (result.error.empty()) result.recording = std::move(recording);
  return result;
}

std::chrono::nanoseconds replay_gap(std::uint64_t from_ns, std::uint64_t to_ns, double speed) {
  if (to_ns <= from_ns) return std::chrono::nanoseconds::zero();
  // In floating point: the gap and the speed's division of it may not fit 64 bits.
  const double ns = static_cast<double>(to_ns - from_ns) / speed;
  // Written as a negation so that NaN also ends at the limit, and done before the conversion,
  // which is undefined for values out of range. A gap of 2 s at speed 4 gives 500 ms; 3 h at speed
  // 2 would be 1.5 h and becomes 1 h.
  if (!(ns < static_cast<double>(kMaxReplayGap.count()))) return kMaxReplayGap;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

LongGaps long_gaps(const Recording& recording, double speed) {
  LongGaps gaps;
  const std::vector<Record>& records = recording.records;
  // Scales the limit once instead of dividing each gap: at speed 2 it is two hours, so a recorded
  // gap of 3 h counts and one of 90 minutes does not.
  const double longest = static_cast<double>(kMaxReplayGap.count()) * speed;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const std::uint64_t from = records[i - 1].monotonic_ns;
    const std::uint64_t to = records[i].monotonic_ns;
    if (to > from && static_cast<double>(to - from) > longest) {
      if (gaps.count++ == 0) gaps.first_offset = records[i].offset;
    }
  }
  return gaps;
}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Writer::open(const std::string& path) {
  if (fd_ >= 0) close();
  path_ = path;
  failed_ = false;
  records_ = 0;
  std::string why;
  fd_ = files::create_regular_for_writing(path, 0644, why).release();
  if (fd_ < 0) return path + ": cannot create: " + why;
  buffer_.clear();
  append_file_header(buffer_);
  return write_bytes();
}

std::string Writer::write(std::uint32_t flags, std::uint64_t realtime_ns,
                          std::uint64_t monotonic_ns, std::string_view payload) {
  // A failed write may have left part of a record in the file. Anything appended after it would be
  // read as the rest of that record, so writing stays refused until open() starts afresh.
  if (fd_ < 0 || failed_) return path_ + ": the recording is not open for writing";
  if (payload.size() > kMaxPayloadSize) {
    return path_ + ": a payload of " + std::to_string(payload.size()) + " bytes is too long";
  }
  buffer_.clear();
  append_record(buffer_, flags, realtime_ns, monotonic_ns, payload);
  std::string error = write_bytes();
  if (error.empty()) ++records_;
  return error;
}

std::string Writer::write_bytes() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    // May take fewer bytes than asked for, so the loop carries on from `done`.
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_ = true;
      return system_error(path_, "cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  // A record's room is kept for the next one, except after an exceptionally large payload.
  if (buffer_.capacity() > (1u << 20)) std::string().swap(buffer_);
  return {};
}

std::string Writer::close() {
  if (fd_ < 0) return {};
  const int r = ::close(fd_);
  // Cleared whatever close() returned, so that the destructor or a second call does not close a
  // number the system may have given to another file by then.
  fd_ = -1;
  if (r != 0 && errno != EINTR) return system_error(path_, "cannot close");
  return {};
}

}  // namespace wenvo::recording
