// SPDX-License-Identifier: MIT
// Writes the recording fuzzer's seeds into DIR: whole recordings, a cut one and a damaged one.
#include <cstdio>
#include <fstream>
#include <string>

#include "recording.h"

namespace rec = wenvo::recording;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::string header;
  rec::append_file_header(header);
  std::string three = header;
  // Both clocks advance by 100 ms from record to record (100'000'000 ns), and the payloads cover a
  // short, an empty and a 300-byte one.
  rec::append_record(three, rec::kFlagTransferStart, 1'767'000'000'000'000'000ULL, 1'000'000,
                     "abc");
  rec::append_record(three, 0, 1'767'000'000'100'000'000ULL, 101'000'000, "");
  rec::append_record(three, 0, 1'767'000'000'200'000'000ULL, 201'000'000, std::string(300, '\x5a'));
  std::string damaged = three;
  // Flips one bit of a byte 29 bytes past the file header; the total length stays the same.
  damaged[rec::kFileHeaderSize + 29] ^= 1;
  // The cut recording loses its last 7 bytes, so the third record ends early while the two before
  // it stay whole.
  const std::pair<const char*, std::string> seeds[] = {
      {"header-only", header},
      {"three", three},
      {"cut", three.substr(0, three.size() - 7)},
      {"damaged", damaged},
  };
  for (const auto& [name, bytes] : seeds) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  }
  return 0;
}
