// SPDX-License-Identifier: MIT
// Writes the seed corpora of the frame-loop, frame-loop-engine and whole-path fuzzers into
// DIR/NAME (DIR is the only argument): well-formed streams cut in awkward places, and the
// hostile shapes a device can send. Frames are encoded by hand (the reference codec), so the
// seeds can hold shapes no message encoder writes.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "reference_codec.h"
#include "whole_path_input.h"

namespace {

using wenvo::test::Bytes;
using wenvo::test::frame;
using wenvo::test::framed;
using wenvo::test::length_delimited;
using wenvo::test::varint;

// Byte i is i * 31 + salt, cut to eight bits: size 3 with salt 2 gives 2, 33, 64. Since 31 is odd,
// the pattern repeats only after 256 bytes, so lost or shifted bytes show up in a payload's hash.
Bytes payload(std::size_t size, std::uint8_t salt) {
  Bytes out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + salt);
  return out;
}

// The frame's index is its salt, so neighbouring payloads of one size differ: frames(2, 3) carries
// 0, 31, 62 and then 1, 32, 63. Size 0 gives frames with empty payloads, as the flood seeds need.
Bytes frames(std::size_t count, std::size_t size) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) out += frame(payload(size, static_cast<std::uint8_t>(i)));
  return out;
}

// The fields stand in the order of the input's prefix, and the initializers in seeds() rely on
// that order. A max_index of 0 picks the bound 0x7FFFFFFF and a density of 0 means no callback
// actions, so the defaults describe a plain stream.
struct Seed {
  const char* name;
  std::uint8_t max_index = 0;
  std::uint8_t density = 0;
  std::uint16_t action_seed = 0;
  std::uint8_t flags = 0;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> plan;  // size code, time step
  Bytes body;
};

// Must stay in step with parse_input: six prefix bytes with the seed's low byte first, two bytes
// per plan entry, then the body. The plan's length goes into one byte, so a plan may have at most
// 255 entries; a longer one would make the parser read plan bytes as body.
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
  using wenvo::fuzz::kPauseOnReplace;
  using wenvo::fuzz::kResumeAfterStop;
  // The pausing seed sets both flags, so a stream that ends for some other reason is also started
  // again with the next delivery.
  constexpr std::uint8_t kPausing = kResumeAfterStop | kPauseOnReplace;
  // Steps of 50 ms: the first frame starts the connection's clock, 201 steps later the
  // grace period is over and frames 50 ms apart are counted.
  const auto empty_frame_size = static_cast<std::uint8_t>(frame("").size());
  // One frame per delivery. The second arrives at 201 * 50 = 10050 ms, just past the 10000 ms
  // grace period, and is the first one counted. With 50 ms steps, the frame at 11050 ms finds the
  // 20 counted from 10050 to 11000 ms in its window and is refused.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> flood_plan = {{empty_frame_size, 0},
                                                                   {empty_frame_size, 201}};
  // Copied before the loop so that both plans share the two opening entries. At 100 ms apart a
  // window holds about ten earlier frames, well under the limit of 20, so this stream must run to
  // its end.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> slow_plan = flood_plan;
  for (int i = 0; i < 30; ++i) {
    flood_plan.emplace_back(empty_frame_size, 1);
    slow_plan.emplace_back(empty_frame_size, 2);
  }

  // The extra field follows the payload inside the inner message, so a parser has to step over it
  // and still deliver "abc".
  const Bytes inner_unknown_fields = [] {
    Bytes inner = length_delimited(1, "abc");
    inner.push_back(0x10);  // field 2, varint
    inner += varint(300);
    return inner;
  }();

  // Plan sizes are fitted to the frames: a payload of 10 bytes makes an 18-byte frame. In
  // invalid-then-resume the first delivery is 18 + 5 = 23 bytes, ending right after the bad frame,
  // so the resumed stream starts on a frame boundary; changing a payload size means changing the
  // plan too. Bound index 8 is 300 bytes, which passes the 100-byte payloads and refuses the
  // 400-byte ones.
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
      // 14 pauses in 40 frames and no teardown before them: inside deliveries of several
      // frames and across cut frames, after the grace period too.
      {"pauses", 0, 140, 62946, kPausing, {{57, 1}, {0x85, 40}}, frames(40, 20)},
  };
}

// A whole-path input: the seven prefix bytes, then the body program.
struct ResponseSeed {
  // Also the file's name in the output directory, so two seeds with one name would overwrite each
  // other.
  const char* name;
  std::uint8_t shape;  // framing, reset, Connection: close, status index
  std::uint8_t extra = 0;
  std::uint8_t chunk = 0;
  std::uint8_t write = 0;
  // Stays at the largest 16-bit value except in the seeds that stop partway, which set 20, 90 or
  // 120.
  std::uint16_t cut = 0xffff;
  std::uint8_t action = 0;
  Bytes program;
};

// Overload for whole-path seeds, picked by the argument's type. The order of the seven bytes is
// the format; the cut is stored low byte first, so 120 becomes 78 00 in hex.
Bytes encode(const ResponseSeed& seed) {
  Bytes out;
  out.push_back(static_cast<char>(seed.shape));
  out.push_back(static_cast<char>(seed.extra));
  out.push_back(static_cast<char>(seed.chunk));
  out.push_back(static_cast<char>(seed.write));
  out.push_back(static_cast<char>(seed.cut & 0xff));
  out.push_back(static_cast<char>(seed.cut >> 8));
  out.push_back(static_cast<char>(seed.action));
  return out + seed.program;
}

std::vector<ResponseSeed> response_seeds() {
  namespace wp = wenvo::fuzz::whole_path;
  // The status index takes the upper four bits, so it can be at most 15, the value no-content
  // uses; a larger one would lose bits in the cast. Framing and flags have to fit the lower four
  // bits without overlapping.
  const auto shape = [](wp::Framing framing, std::uint8_t status_index, std::uint8_t flags = 0) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(framing) | flags |
                                     status_index << 4);
  };
  // The kind takes the low two bits and the frame number the six above, so the number can go up to
  // 63. Frame 3 contributes 3 << 2 = 12 to the byte.
  const auto action = [](wp::Action kind, std::uint8_t frame) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) | frame << 2);
  };
  const auto extra = [](wp::Extra e) { return static_cast<std::uint8_t>(e); };
  const Bytes frames("\x0a\x14\x00\x64\x03", 5);  // payloads of 10, 20, 0, 100 and 3 bytes
  const Bytes many(40, '\x05');
  // The second byte, 0x1c, is 28, the number of characters in the text after it, which breaks off
  // inside its last tag.
  const Bytes raw_html = Bytes("\xf1\x1c") + "<html><body>Denied</body></h";
  const Bytes invalid = "\x08\x08\xf1\x03\x02\xff\xff\x08";  // a frame "ff ff" in between
  const Bytes huge = "\x08\xf2\xff\xff\xff\xff\x08";
  const Bytes big = "\x10\xf0\x08\x10";
  // The length is passed explicitly because the program contains a zero byte, where a plain
  // literal would end.
  const Bytes empties("\xf3\xf3\x00\xff", 4);
  using wp::Framing;
  // Many entries run the same frames program, so they differ only in how the response is framed,
  // split, cut or acted on.
  return {
      {"close", shape(Framing::kClose, 0), 0, 0, 0, 0xffff, 0, frames},
      {"length", shape(Framing::kLength, 0), 0, 0, 0, 0xffff, 0, frames},
      {"length-too-long", shape(Framing::kLengthTooLong, 0), 0, 0, 0, 0xffff, 0, frames},
      {"chunked", shape(Framing::kChunked, 0), 0, 7, 5, 0xffff, 0, frames},
      {"chunked-bytewise", shape(Framing::kChunked, 0), 0, 1, 1, 0xffff, 0, "\x02\x01\x00"},
      {"one-byte-writes", shape(Framing::kClose, 0), 0, 0, 1, 0xffff, 0, frames},
      {"large-writes", shape(Framing::kLength, 0), 0, 0, 0x85, 0xffff, 0, big},
      {"reset-at-end", shape(Framing::kClose, 0, wp::kResetFlag), 0, 0, 3, 0xffff, 0, frames},
      {"reset-mid-body", shape(Framing::kChunked, 0, wp::kResetFlag), 0, 9, 11, 120, 0, frames},
      {"cut-mid-body", shape(Framing::kLength, 0), 0, 0, 7, 90, 0, frames},
      {"cut-in-head", shape(Framing::kLength, 6), 0, 0, 0, 20, 0, frames},
      {"forbidden-with-frames", shape(Framing::kLength, 6), 0, 0, 0, 0xffff, 0, frames},
      {"forbidden-html", shape(Framing::kClose, 7), 0, 0, 0, 0xffff, 0, raw_html},
      {"not-found-html", shape(Framing::kLength, 9), 0, 0, 0, 0xffff, 0, raw_html},
      {"server-error", shape(Framing::kChunked, 10), 0, 3, 0, 0xffff, 0, frames},
      {"invalid-frame", shape(Framing::kClose, 0), 0, 0, 6, 0xffff, 0, invalid},
      {"huge-frame-header", shape(Framing::kChunked, 0), 0, 2, 0, 0xffff, 0, huge},
      {"empty-frames", shape(Framing::kLength, 0), 0, 0, 2, 0xffff, 0, empties},
      {"many-frames", shape(Framing::kClose, 0), 0, 0, 0x81, 0xffff, 0, many},
      {"disconnect-in-callback", shape(Framing::kClose, 0), 0, 0, 0, 0xffff,
       action(wp::Action::kDisconnect, 2), many},
      {"throw-in-callback", shape(Framing::kChunked, 0), 0, 16, 0, 0xffff,
       action(wp::Action::kThrow, 1), frames},
      {"destroy-in-callback", shape(Framing::kLength, 6), 0, 0, 4, 0xffff,
       action(wp::Action::kDestroy, 3), frames},
      {"connection-close", shape(Framing::kLength, 0, wp::kConnectionCloseFlag), 0, 0, 0, 0xffff, 0,
       frames},
      {"long-header", shape(Framing::kLength, 0), extra(wp::Extra::kLongHeader), 0, 0x90, 0xffff, 0,
       frames},
      {"several-headers", shape(Framing::kChunked, 1), extra(wp::Extra::kSeveralHeaders), 4, 0,
       0xffff, 0, frames},
      {"lower-case-names", shape(Framing::kLength, 0), extra(wp::Extra::kLowerCaseNames), 0, 0,
       0xffff, 0, frames},
      {"chunk-extensions", shape(Framing::kChunked, 0), extra(wp::Extra::kChunkExtensions), 5, 0,
       0xffff, 0, frames},
      {"http-1.0", shape(Framing::kClose, 0), extra(wp::Extra::kHttp10), 0, 0, 0xffff, 0, frames},
      {"content-encoding", shape(Framing::kLength, 0), extra(wp::Extra::kContentEncoding), 0, 0,
       0xffff, 0, frames},
      {"length-and-chunked", shape(Framing::kChunked, 0), extra(wp::Extra::kLengthAndChunked), 8, 0,
       0xffff, 0, frames},
      {"no-content", shape(Framing::kLength, 15), 0, 0, 0, 0xffff, 0, frames},
      {"unauthorized", shape(Framing::kLength, 14), 0, 0, 0, 0xffff, 0, frames},
  };
}

// Closing before the test flushes buffered bytes, so a failure at that point is seen too. A file
// that could not be opened also ends up here with its error state set, and the path is printed.
bool write_seed(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) fprintf(stderr, "%s: cannot write\n", path.c_str());
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  // The frame stream's fuzzer and the engine's frame-loop fuzzer read the same inputs.
  const std::string frame_loops[] = {std::string(argv[1]) + "/frame-loop",
                                     std::string(argv[1]) + "/frame-loop-engine"};
  const std::string whole_path = std::string(argv[1]) + "/whole-path";
  // Missing parent directories are created as well and existing ones are kept; a failure throws
  // and ends the program.
  for (const std::string& dir : frame_loops) std::filesystem::create_directories(dir);
  std::filesystem::create_directories(whole_path);
  bool ok = true;
  for (const std::string& dir : frame_loops) {
    // The write stands left of && so that it runs even after an earlier failure: one bad file does
    // not stop the others, but ok stays false.
    for (const Seed& seed : seeds()) ok = write_seed(dir + "/" + seed.name, encode(seed)) && ok;
  }
  for (const ResponseSeed& seed : response_seeds()) {
    // The same order of operands as above, so a failure in either corpus gives exit status 1.
    ok = write_seed(whole_path + "/" + seed.name, encode(seed)) && ok;
  }
  return ok ? 0 : 1;
}
