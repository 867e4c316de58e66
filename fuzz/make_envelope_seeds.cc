// SPDX-License-Identifier: MIT
// Writes the envelope fuzzer's seed corpus into the directory given as the only argument:
// the envelope's usual shapes and one body at the edge of each of the parser's rules.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string groups100 = std::string(100, '\x0b') + std::string(100, '\x0c');
  const std::string groups99 = std::string(99, '\x0b') + std::string(99, '\x0c');
  const std::vector<std::string> seeds = {
      "",
      std::string("\x0a\x00", 2),
      "\x0a\x05\x0a\x03"
      "abc",
      "\x0a\x05\x0a\x03"
      "abc"
      "\x0a\x04\x0a\x02"
      "xy",
      std::string("\x0a\x05\x0a\x03"
                  "abc"
                  "\x0a\x02\x0a\x00",
                  11),
      "\x0a\x03\x12\x01z",
      "\x08\x96\x01\x11"
      "12345678"
      "\x1b\x1c\x25"
      "1234",
      std::string("\x8a\x80\x80\x80\x10\x05\x0a\x03"
                  "abc",
                  11),
      std::string("\x12\x80\x80\x80\x80\x07", 6),
      "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01",
      "\x0b\x08\x01\x0c",
      groups100,
      std::string("\x0a\xc6\x01", 3) + groups99,
      std::string("\x0a\x40", 2),
  };
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i);
    std::ofstream out(path, std::ios::binary);
    out << seeds[i];
    if (!out) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
