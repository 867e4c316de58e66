// SPDX-License-Identifier: MIT
// Fuzzes the recording reader: whatever the bytes, it stays inside them, finishes with a
// verdict that explains itself, and what it accepted reads back the same once written anew.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "recording.h"

namespace rec = wenvo::recording;
using Status = rec::Reader::Status;

namespace {

// Aborts rather than using assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// records the input as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  rec::Reader reader(bytes);
  std::vector<rec::Record> records;
  rec::Record record;
  Status status;
  // Lowest offset the next record may have; the first cannot begin inside the file header.
  std::uint64_t end = rec::kFileHeaderSize;
  while ((status = reader.next(record)) == Status::kRecord) {
    // Gaps between records are allowed, overlaps are not.
    check(record.offset >= end);
    check(record.payload.data() >= bytes.data() &&
          record.payload.data() + record.payload.size() <= bytes.data() + bytes.size());
    end = record.offset + rec::kRecordHeaderSize + record.payload.size() + rec::kRecordTrailerSize;
    // The payloads point into the fuzzer's input, which outlives this vector.
    records.push_back(record);
  }
  // Once reading has stopped, another call must give the same verdict.
  check(reader.next(record) == status);
  check(status == Status::kEnd ? reader.problem().empty() : !reader.problem().empty());
  check(reader.offset() <= size);

  std::string copy;
  rec::append_file_header(copy);
  for (const rec::Record& r : records) {
    rec::append_record(copy, r.flags, r.realtime_ns, r.monotonic_ns, r.payload);
  }
  rec::Reader again(copy);
  // Gaps are not copied, so offsets may differ and only flags, times and payloads are compared.
  for (const rec::Record& r : records) {
    check(again.next(record) == Status::kRecord);
    check(record.flags == r.flags && record.realtime_ns == r.realtime_ns &&
          record.monotonic_ns == r.monotonic_ns && record.payload == r.payload);
  }
  // Nothing may follow the last record; with none accepted, the bare header must read as a clean
  // end.
  check(again.next(record) == Status::kEnd);
  return 0;
}
