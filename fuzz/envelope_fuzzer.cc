// SPDX-License-Identifier: MIT
// Differential fuzzer of the in-place envelope decoder against the runtime's parser
// (wenvo::Frame::ParseFromArray): same verdict, and on success the same payload bytes,
// lying inside the input. The incremental decoder, fed the same bytes in pieces (byte by byte,
// and cut where a hash of the bytes says), must come to the same verdict and payload, give no
// verdict before the last byte, and when it finds the bytes so far invalid, the runtime's
// parser must refuse them followed by anything else too (zeros are tried).
//
// Each input is checked twice: as raw bytes (byte-level fuzzing; fuzz/envelope.dict
// holds the tokens that matter), and as a program that builds a message from the pieces a
// well-formed or nearly well-formed encoding is made of (structure-aware): canonical and
// padded tags, lengths off by a byte or two, deep and crossed groups, long varints, lengths
// near the limits.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "frame_envelope.h"
#include "wenvo.pb.h"

namespace {

using Bytes = std::string;

[[noreturn]] void fail(const char* what, const Bytes& body) {
  std::fprintf(stderr, "envelope: %s, on %zu bytes:", what, body.size());
  for (const char c : body) std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
  std::fprintf(stderr, "\n");
  std::abort();
}

bool parses(const Bytes& body) {
  wenvo::Frame frame;
  return frame.ParseFromArray(body.data(), static_cast<int>(body.size()));
}

// Feeds `body` in pieces: of `piece` bytes each, or, with `piece` 0, of the sizes that a
// generator seeded with `seed` draws.
void check_in_pieces(const Bytes& body, const std::optional<Bytes>& expected, std::size_t piece,
                     std::uint64_t seed) {
  wenvo::EnvelopeDecoder decoder;
  decoder.start(static_cast<std::uint32_t>(body.size()));
  const auto* const data = reinterpret_cast<const unsigned char*>(body.data());
  using Status = wenvo::EnvelopeDecoder::Status;
  Status status = body.empty() ? Status::kDone : Status::kMore;
  bool failed = false;
  for (std::size_t from = 0; from < body.size();) {
    if (status != Status::kMore) fail("the incremental decoder judged before the last byte", body);
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    const std::size_t n =
        std::min(body.size() - from, piece != 0 ? piece : 1 + (seed >> 33) % (body.size() / 2 + 1));
    status = decoder.feed(data + from, n);
    from += n;
    if (decoder.failed() && !failed) {
      failed = true;
      if (parses(body.substr(0, from) + Bytes(body.size() - from, '\0'))) {
        fail("the incremental decoder failed a prefix that zeros complete", body);
      }
    }
  }
  if (decoder.remaining() != 0) fail("the incremental decoder has bytes left", body);
  if ((status == Status::kDone) != expected.has_value()) {
    fail(expected ? "the incremental decoder refuses what the parser accepts"
                  : "the incremental decoder accepts what the parser refuses",
         body);
  }
  if (!expected) return;
  const wenvo::EnvelopePayload payload = decoder.payload();
  if (payload.data == nullptr ||
      Bytes(reinterpret_cast<const char*>(payload.data), payload.size) != *expected) {
    fail("the incremental decoder yields another payload", body);
  }
}

void check(const Bytes& body) {
  wenvo::Frame frame;
  const bool parsed = frame.ParseFromArray(body.data(), static_cast<int>(body.size()));
  const auto* const data = reinterpret_cast<const unsigned char*>(body.data());
  const std::optional<wenvo::EnvelopePayload> decoded =
      wenvo::decode_frame_envelope(data, body.size());
  bool agree = parsed == decoded.has_value();
  if (agree && decoded) {
    const std::string& payload = frame.protobuf().payload();
    agree = decoded->data != nullptr && decoded->size == payload.size() &&
            Bytes(reinterpret_cast<const char*>(decoded->data), decoded->size) == payload &&
            (decoded->size == 0 ||
             (decoded->data >= data && decoded->data + decoded->size <= data + body.size()));
  }
  if (!agree) {
    std::fprintf(stderr, "envelope: ParseFromArray %s, the decoder %s\n",
                 parsed ? "accepts" : "refuses", decoded ? "accepts" : "refuses");
    fail("the decoders disagree", body);
  }
  const std::optional<Bytes> expected =
      parsed ? std::optional<Bytes>(frame.protobuf().payload()) : std::nullopt;
  std::uint64_t hash = 1469598103934665603u;
  for (const char c : body) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  if (body.size() <= 4096) check_in_pieces(body, expected, 1, 0);
  check_in_pieces(body, expected, 0, hash);
  check_in_pieces(body, expected, 0, hash ^ 0x9e3779b97f4a7c15u);
}

// Reads the program: each call takes the next byte, 0 once it is used up.
class Program {
 public:
  Program(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  std::uint8_t next() { return p_ == end_ ? 0 : *p_++; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

void put_varint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A varint padded to `width` bytes with continuation bytes, as far as the value allows.
void put_padded(Bytes& out, std::uint64_t value, int width) {
  for (int i = 1; i < width; ++i) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  put_varint(out, value);
}

void put_tag(Program& program, Bytes& out, std::uint32_t tag) {
  const std::uint8_t style = program.next();
  if (style < 0xe0) return put_varint(out, tag);
  if (style < 0xf8) return put_padded(out, tag, 2 + (style & 3));  // 2 to 5 bytes
  if (style < 0xfc) return put_padded(out, tag, 6);
  // Five bytes whose top bits wrap the value mod 2^32.
  put_padded(out, tag & 0x0fffffff, 4);
  out.push_back(static_cast<char>(((tag >> 28) & 0x0f) | ((style & 3) << 4)));
}

// A length for `actual` bytes of content: mostly right, sometimes off or oversized.
void put_length(Program& program, Bytes& out, std::size_t actual) {
  const std::uint8_t style = program.next();
  std::uint64_t length = actual;
  if (style >= 0xc0 && style < 0xf0) length = actual + (style & 7) - 3;  // off by -3 to +4
  if (style >= 0xf0) {
    switch (style & 7) {
      case 0:
        length = 0x7FFFFFFF - 16;
        break;
      case 1:
        length = 0x7FFFFFFF - 15;
        break;
      case 2:
        length = 0x7FFFFFFF;
        break;
      case 3:
        length = 0x80000000u;
        break;
      default:
        length = 0xFFFFFFFFu;
        break;
    }
  }
  length &= 0xFFFFFFFFu;
  const int width = style >= 0xa0 && style < 0xc0 ? 1 + (style & 7) : 1;
  put_padded(out, length, width);
}

void build_fields(Program& program, Bytes& out, bool inner, int depth);

void put_delimited(Program& program, Bytes& out, std::uint32_t tag, const Bytes& content) {
  put_tag(program, out, tag);
  put_length(program, out, content.size());
  out += content;
}

void put_field(Program& program, Bytes& out, bool inner, int depth) {
  const std::uint8_t op = program.next();
  const std::uint32_t number = 1 + program.next() % 4;
  switch (op % 12) {
    case 0: {  // the envelope field: the inner message, or the payload
      Bytes content;
      if (inner) {
        content.assign(program.next() % 40, static_cast<char>(op));
      } else if (depth > 0) {
        build_fields(program, content, true, depth - 1);
      }
      put_delimited(program, out, 0x0a, content);
      break;
    }
    case 1:  // varint of 1 to 12 bytes
      put_tag(program, out, number << 3);
      put_padded(out, program.next(), 1 + program.next() % 12);
      break;
    case 2:
      put_tag(program, out, number << 3 | 1);
      out.append(6 + program.next() % 4, '\x01');  // 6 to 9 bytes for a fixed64
      break;
    case 3:
      put_tag(program, out, number << 3 | 5);
      out.append(2 + program.next() % 4, '\x02');  // 2 to 5 bytes for a fixed32
      break;
    case 4: {  // an unknown length-delimited field
      Bytes content(program.next() % 20, '\x61');
      put_delimited(program, out, (number + 1) << 3 | 2, content);
      break;
    }
    case 5: {  // a group, with fields inside, ending in its own or another end tag
      put_tag(program, out, number << 3 | 3);
      if (depth > 0) build_fields(program, out, inner, depth - 1);
      const std::uint8_t end = program.next();
      const std::uint32_t end_number = end < 0xf0 ? number : end & 7;
      if (end < 0xf8) put_tag(program, out, end_number << 3 | 4);
      break;
    }
    case 6: {  // a run of nested groups around the depth limit
      const int count = 95 + program.next() % 12;
      const Bytes start = Bytes(1, static_cast<char>(number << 3 | 3));
      const Bytes stop = Bytes(1, static_cast<char>(number << 3 | 4));
      for (int i = 0; i < count; ++i) out += start;
      for (int i = 0; i < count - (program.next() < 0x10 ? 1 : 0); ++i) out += stop;
      break;
    }
    case 7:  // wire types 6 and 7, field number 0
      put_tag(program, out, (program.next() & 0x0f) << 3 | (6 + (op & 1)));
      break;
    case 8:
      put_tag(program, out, program.next() & 7);
      break;
    case 9:  // a stray end tag
      put_tag(program, out, number << 3 | 4);
      break;
    case 10:  // raw bytes
      for (int i = program.next() % 4; i >= 0; --i)
        out.push_back(static_cast<char>(program.next()));
      break;
    default:  // a large field number
      put_tag(program, out, 0xFFFFFFF8u | (program.next() % 6));
      put_varint(out, 1);
      break;
  }
}

void build_fields(Program& program, Bytes& out, bool inner, int depth) {
  const int count = program.next() % 6;
  for (int i = 0; i < count && !program.done(); ++i) put_field(program, out, inner, depth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(Bytes(reinterpret_cast<const char*>(data), size));

  Program program(data, size);
  Bytes built;
  while (!program.done() && built.size() < 65536) put_field(program, built, false, 3);
  check(built);
  return 0;
}
