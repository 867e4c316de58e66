// Writes the frame-loop fuzzer's seed corpus into the directory given as the only argument:
// well-formed streams cut in awkward places, and the hostile shapes a device can send.
// Frames are encoded by hand (tests/common/wire.h) so the generator needs no protobuf runtime.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "wire.h"

namespace {

using wenvo::test::Bytes;
using wenvo::test::frame;
using wenvo::test::framed;
using wenvo::test::length_delimited;
using wenvo::test::varint;

Bytes payload(std::size_t size, std::uint8_t salt) {
  Bytes out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + salt);
  return out;
}

Bytes frames(std::size_t count, std::size_t size) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) out += frame(payload(size, static_cast<std::uint8_t>(i)));
  return out;
}

struct Seed {
  const char* name;
  std::uint8_t max_index = 0;
  std::uint8_t density = 0;
  std::uint16_t action_seed = 0;
  std::uint8_t flags = 0;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> plan;  // size code, time step
  Bytes body;
};

Bytes encode(const Seed& seed) {
  Bytes out;
  out.push_back(static_cast<char>(seed.max_index));
  out.push_back(static_cast<char>(seed.density));
  out.push_back(static_cast<char>(seed.action_seed & 0xff));
  out.push_back(static_cast<char>(seed.action_seed >> 8));
  out.push_back(static_cast<char>(seed.flags));
  out.push_back(static_cast<char>(seed.plan.size()));
  for (const auto& [size, step] : seed.plan) {
    out.push_back(static_cast<char>(size));
    out.push_back(static_cast<char>(step));
  }
  return out + seed.body;
}

std::vector<Seed> seeds() {
  using wenvo::fuzz::kResumeAfterStop;
  // Steps of 50 ms: the first frame starts the connection's clock, 201 steps later the
  // grace period is over and frames 50 ms apart are counted.
  const auto empty_frame_size = static_cast<std::uint8_t>(frame("").size());
  std::vector<std::pair<std::uint8_t, std::uint8_t>> flood_plan = {{empty_frame_size, 0},
                                                                   {empty_frame_size, 201}};
  std::vector<std::pair<std::uint8_t, std::uint8_t>> slow_plan = flood_plan;
  for (int i = 0; i < 30; ++i) {
    flood_plan.emplace_back(empty_frame_size, 1);
    slow_plan.emplace_back(empty_frame_size, 2);
  }

  const Bytes inner_unknown_fields = [] {
    Bytes inner = length_delimited(1, "abc");
    inner.push_back(0x10);  // field 2, varint
    inner += varint(300);
    return inner;
  }();

  return {
      {"one-frame", 0, 0, 0, 0, {}, frames(1, 32)},
      {"several-frames-one-delivery", 0, 0, 0, 0, {}, frames(5, 100) + frame("").substr(0, 3)},
      {"byte-at-a-time", 0, 0, 0, 0, {{1, 0}}, frames(3, 20)},
      {"split-headers", 0, 0, 0, 0, {{2, 0}, {3, 0}, {7, 1}}, frames(6, 9)},
      {"large-deliveries", 0, 0, 0, 0, {{0x85, 0}, {0x90, 0}}, frames(8, 700)},
      {"empty-frames", 0, 0, 0, 0, {{4, 0}}, Bytes(4, '\0') + Bytes(4, '\0') + frame("")},
      {"no-inner-message", 0, 0, 0, 0, {}, framed(length_delimited(1, "")) + framed("")},
      {"unknown-fields", 0, 0, 0, 0, {}, framed(length_delimited(1, inner_unknown_fields))},
      {"garbage-after-200", 0, 0, 0, 0, {{16, 0}}, "<html><body>Service unavailable</body></html>"},
      {"wrong-wire-type", 0, 0, 0, 0, {}, framed(Bytes("\x0d\x01\x02\x03\x04", 5)) + frames(2, 4)},
      {"truncated-message", 0, 0, 0, 0, {}, framed(Bytes("\x0a\x05\x0a\x03", 4)) + frames(1, 8)},
      {"huge-header", 0, 0, 0, 0, {{4, 0}, {8, 0}}, Bytes("\xff\xff\xff\xff", 4) + frames(2, 8)},
      {"header-over-int", 0, 0, 0, 0, {}, Bytes("\x00\x00\x00\x80", 4) + payload(64, 1)},
      {"invalid-then-valid-same-delivery",
       0,
       0,
       0,
       0,
       {},
       frames(2, 10) + framed("\xff\xff") + frames(3, 10)},
      {"invalid-then-resume",
       0,
       0,
       0,
       kResumeAfterStop,
       {{23, 0}, {18, 0}},
       frames(1, 10) + framed("\xff") + frames(3, 10)},
      {"bound-refuses", 8, 0, 0, 0, {{40, 0}}, frames(2, 100) + frames(2, 400)},
      {"bound-zero", 1, 0, 0, kResumeAfterStop, {{4, 0}}, Bytes(4, '\0') + frames(2, 3)},
      {"flood-after-grace", 0, 0, 0, kResumeAfterStop, flood_plan, frames(40, 0) + frames(5, 0)},
      {"no-flood-at-100ms", 0, 0, 0, 0, slow_plan, frames(40, 0)},
      {"burst-after-grace", 0, 0, 0, 0, {{18, 0}, {0, 201}, {0x8f, 0}}, frames(60, 10)},
      {"actions-dense", 0, 255, 7, kResumeAfterStop, {{20, 0}}, frames(40, 12)},
      {"actions-sparse", 0, 60, 1234, kResumeAfterStop, {{38, 3}}, frames(80, 30)},
      {"actions-with-bounds", 9, 200, 99, kResumeAfterStop, {{68, 1}}, frames(50, 60)},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  for (const Seed& seed : seeds()) {
    const std::string path = std::string(argv[1]) + "/" + seed.name;
    const Bytes bytes = encode(seed);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      fprintf(stderr, "%s: cannot write\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
