// SPDX-License-Identifier: MIT
// The in-place envelope decoder against the runtime's parser: every case states the verdict
// and payload it expects, and the same bytes go through wenvo::Frame::ParseFromArray, which
// must agree. Most cases sit at the edge of one of the parser's rules.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame_envelope.h"
#include "wenvo.pb.h"

namespace wenvo::test {
namespace {

using Bytes = std::string;

// "0a 05 61" -> the bytes 0x0a 0x05 0x61.
Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

Bytes repeat(const Bytes& piece, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

Bytes varint(std::uint64_t value) {
  Bytes out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

Bytes delimited(const Bytes& content) { return "\x0a" + varint(content.size()) + content; }

// `count` nested groups of field 1 (start 0x0b, end 0x0c).
Bytes groups(int count) { return repeat("\x0b", count) + repeat("\x0c", count); }

struct Case {
  const char* name;
  Bytes body;
  std::optional<Bytes> payload;  // nothing: the body is refused
};

std::vector<Case> cases() {
  const Bytes abc = "abc";
  return {
      // Shapes a device sends, and ones it may send.
      {"payload", hex("0a 05 0a 03 61 62 63"), abc},
      {"empty body", "", Bytes()},
      {"empty inner message", hex("0a 00"), Bytes()},
      {"200-byte payload", delimited(delimited(Bytes(200, 'x'))), Bytes(200, 'x')},
      {"binary payload", delimited(delimited(hex("00 ff 80 c0 00"))), hex("00 ff 80 c0 00")},
      {"field 1 as a varint", hex("08 01"), Bytes()},
      {"field 2 length-delimited", hex("12 03 61 62 63"), Bytes()},
      {"unknown field inside", hex("0a 03 12 01 7a"), Bytes()},
      {"inner payload with the wrong wire type", hex("0a 02 08 01"), Bytes()},
      {"every skippable wire type",
       hex("08 96 01 11 01 02 03 04 05 06 07 08 12 00 1b 1c 25 01 02 03 04 0a 05 0a 03 61 62 63"),
       abc},
      // Merging: the last payload wins, across occurrences of the inner message.
      {"field 1 twice", hex("0a 05 0a 03 61 62 63 0a 04 0a 02 78 79"), Bytes("xy")},
      {"payload twice in one inner message", hex("0a 07 0a 01 61 0a 02 78 79"), Bytes("xy")},
      {"empty last payload replaces an earlier one", hex("0a 05 0a 03 61 62 63 0a 02 0a 00"),
       Bytes()},
      {"empty inner message keeps the payload", hex("0a 05 0a 03 61 62 63 0a 00"), abc},
      {"unknown field after the payload", hex("0a 05 0a 03 61 62 63 10 01"), abc},
      // Lengths running past their message.
      {"outer length past the end", hex("0a 05 0a 03 61"), std::nullopt},
      {"inner length past the inner message", hex("0a 02 0a 05"), std::nullopt},
      {"nested length past the end, nothing behind", hex("0a 40"), std::nullopt},
      {"tag without a length", hex("0a"), std::nullopt},
      {"fixed64 one byte short", hex("09 01 02 03 04 05 06 07"), std::nullopt},
      {"fixed32 one byte short", hex("0d 01 02 03"), std::nullopt},
      {"fixed64 past the inner message", hex("0a 02 09 01 02 03 04 05 06 07 08"), std::nullopt},
      {"varint cut off at the inner end", hex("0a 02 08 80 01"), std::nullopt},
      {"tag cut off at the inner end", hex("0a 01 8a 00"), std::nullopt},
      {"payload past the inner message", hex("0a 03 0a 02 61 62"), std::nullopt},
      // Tags: at most 5 bytes, value mod 2^32.
      {"5-byte tag for field 1", hex("8a 80 80 80 00 05 0a 03 61 62 63"), abc},
      {"6-byte tag", hex("8a 80 80 80 80 00 05 0a 03 61 62 63"), std::nullopt},
      {"5-byte tag wrapping to field 1", hex("8a 80 80 80 10 05 0a 03 61 62 63"), abc},
      {"5-byte tag wrapping to field 0", hex("80 80 80 80 10 00"), std::nullopt},
      {"2-byte payload tag", hex("0a 06 8a 00 03 61 62 63"), abc},
      {"largest field number", hex("f8 ff ff ff 0f 01"), Bytes()},
      // Lengths: at most 5 bytes.
      {"5-byte zero length", hex("12 80 80 80 80 00"), Bytes()},
      {"5-byte length, 5th byte 7", hex("12 80 80 80 80 07"), std::nullopt},
      {"5-byte length, 5th byte 8", hex("12 80 80 80 80 08"), std::nullopt},
      {"6-byte length", hex("12 80 80 80 80 80 00"), std::nullopt},
      {"5-byte payload length", hex("0a 09 0a 83 80 80 80 00 61 62 63"), abc},
      // Varints: at most 10 bytes, the 10th byte unchecked.
      {"10-byte varint", hex("08 ff ff ff ff ff ff ff ff ff 01"), Bytes()},
      {"10-byte varint, 10th byte 7f", hex("08 ff ff ff ff ff ff ff ff ff 7f"), Bytes()},
      {"11-byte varint", hex("08 ff ff ff ff ff ff ff ff ff 80 01"), std::nullopt},
      {"varint cut off", hex("08 80"), std::nullopt},
      // Field numbers and wire types.
      {"tag 0", hex("00"), std::nullopt},
      {"field 0 length-delimited", hex("02 00"), std::nullopt},
      {"field 0 fixed32", hex("05 00 00 00 00"), std::nullopt},
      {"wire type 6", hex("0e"), std::nullopt},
      {"wire type 7", hex("0f"), std::nullopt},
      {"wire type 7 inside", hex("0a 01 0f"), std::nullopt},
      {"tag 0 inside", hex("0a 01 00"), std::nullopt},
      // Groups: matched ends, at most 100 deep with the inner message as one level.
      {"group", hex("0b 08 01 0c 0a 05 0a 03 61 62 63"), abc},
      {"group holding tag 0x0a", hex("0b 0a 01 61 0c"), Bytes()},
      {"stray end group", hex("0c"), std::nullopt},
      {"stray end group inside", hex("0a 01 0c"), std::nullopt},
      {"end group of another field", hex("0b 14"), std::nullopt},
      {"crossed groups", hex("0b 13 0c 14"), std::nullopt},
      {"end group of field 0", hex("0b 04"), std::nullopt},
      {"unterminated group", hex("0b"), std::nullopt},
      {"group left open at the inner end", hex("0a 01 0b 0c"), std::nullopt},
      {"group depth 100 at top level", groups(100), Bytes()},
      {"group depth 101 at top level", groups(101), std::nullopt},
      {"group depth 99 inside", delimited(groups(99)), Bytes()},
      {"group depth 100 inside", delimited(groups(100)), std::nullopt},
      {"100 groups in sequence inside", delimited(repeat(groups(1), 100)), Bytes()},
  };
}

std::optional<Bytes> oracle(const Bytes& body) {
  Frame frame;
  if (!frame.ParseFromArray(body.data(), static_cast<int>(body.size()))) return std::nullopt;
  return frame.protobuf().payload();
}

TEST(EnvelopeDecoder, DecidesEveryCaseAsTheRuntimeParser) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(oracle(c.body), c.payload) << "the expectation disagrees with ParseFromArray";
    const auto* const data = reinterpret_cast<const unsigned char*>(c.body.data());
    const std::optional<EnvelopePayload> decoded = decode_frame_envelope(data, c.body.size());
    ASSERT_EQ(decoded.has_value(), c.payload.has_value());
    if (!decoded) continue;
    ASSERT_NE(decoded->data, nullptr);
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(decoded->data), decoded->size), *c.payload);
    if (decoded->size != 0) {
      // In place: the payload lies inside the body.
      EXPECT_GE(decoded->data, data);
      EXPECT_LE(decoded->data + decoded->size, data + c.body.size());
    }
  }
}

// Feeds `body` to the incremental decoder in the pieces that `cuts` (ascending offsets) make.
std::optional<Bytes> decode_in_pieces(const Bytes& body, const std::vector<std::size_t>& cuts) {
  EnvelopeDecoder decoder;
  decoder.start(static_cast<std::uint32_t>(body.size()));
  const auto* const data = reinterpret_cast<const unsigned char*>(body.data());
  EnvelopeDecoder::Status status =
      body.empty() ? EnvelopeDecoder::Status::kDone : EnvelopeDecoder::Status::kMore;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
    if (from < body.size()) {
      EXPECT_EQ(status, EnvelopeDecoder::Status::kMore) << "a verdict before the last byte";
    }
    status = decoder.feed(data + from, to - from);
    from = to;
  }
  EXPECT_EQ(decoder.remaining(), 0u);
  if (status == EnvelopeDecoder::Status::kInvalid) return std::nullopt;
  EXPECT_EQ(status, EnvelopeDecoder::Status::kDone);
  const EnvelopePayload payload = decoder.payload();
  EXPECT_NE(payload.data, nullptr);
  return Bytes(reinterpret_cast<const char*>(payload.data), payload.size);
}

// Whatever the pieces, the incremental decoder decides as the one-shot one: every case byte by
// byte, in two pieces cut anywhere, and in three.
TEST(EnvelopeDecoder, InPiecesDecidesEveryCaseAsInOne) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> bytewise;
    for (std::size_t i = 1; i < c.body.size(); ++i) bytewise.push_back(i);
    EXPECT_EQ(decode_in_pieces(c.body, bytewise), c.payload) << "byte by byte";
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      EXPECT_EQ(decode_in_pieces(c.body, {cut}), c.payload);
      for (std::size_t second = cut; second <= c.body.size() && c.body.size() < 40; ++second) {
        EXPECT_EQ(decode_in_pieces(c.body, {cut, second}), c.payload);
      }
    }
  }
}

// A frame is known to be invalid from the first bytes that no later ones can mend, and only
// from those: every prefix below refused early is refused by the runtime's parser whatever
// follows it (checked with two fillers), and every other one can still become valid.
TEST(EnvelopeDecoder, KnowsAnInvalidFrameFromItsFirstBytes) {
  constexpr std::uint32_t kSize = 1000;
  const struct {
    const char* name;
    Bytes prefix;
    bool failed;
  } kCases[] = {
      {"payload so far", hex("0a e4 07 0a e1 07 61 62"), false},
      {"unknown fields so far", Bytes(501, 'x'), false},
      {"a length still being read", hex("12 80 80"), false},
      {"an open group", hex("0b 08 01"), false},
      {"tag 0", hex("00"), true},
      {"wire type 7 after unknown fields", Bytes(10, 'x') + hex("0f"), true},
      {"stray end group", hex("0c"), true},
      {"outer length past the frame", hex("0a e9 07"), true},
      {"inner length past the inner message", hex("0a 02 0a 05"), true},
      {"group left open at the inner end", hex("0a 01 0b"), true},
      {"fixed64 past the inner message", hex("0a 02 09"), true},
      {"6-byte tag", hex("8a 80 80 80 80 80"), true},
      {"11-byte varint", hex("08 ff ff ff ff ff ff ff ff ff 80"), true},
      {"length above the parser's limit", hex("12 f0 ff ff ff 07"), true},
      {"101 nested groups", repeat("\x0b", 101), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EnvelopeDecoder decoder;
    decoder.start(kSize);
    ASSERT_EQ(
        decoder.feed(reinterpret_cast<const unsigned char*>(c.prefix.data()), c.prefix.size()),
        EnvelopeDecoder::Status::kMore);
    EXPECT_EQ(decoder.failed(), c.failed);
    if (!c.failed) continue;
    for (const char filler : {'\0', 'x'}) {
      EXPECT_EQ(oracle(c.prefix + Bytes(kSize - c.prefix.size(), filler)), std::nullopt);
    }
  }
}

// Only the payload is kept: skipped fields take no room, and a later payload replaces an
// earlier one in the room it had.
TEST(EnvelopeDecoder, KeepsOnlyThePayload) {
  const Bytes skipped = repeat(hex("78 78"), 50000) + hex("12 90 4e") + Bytes(10000, 's');
  const Bytes body = skipped + delimited(delimited(Bytes(300, 'a'))) +
                     delimited(delimited(Bytes(200, 'b'))) + skipped;
  EnvelopeDecoder decoder;
  decoder.start(static_cast<std::uint32_t>(body.size()));
  const auto* const data = reinterpret_cast<const unsigned char*>(body.data());
  ASSERT_EQ(decoder.feed(data, skipped.size()), EnvelopeDecoder::Status::kMore);
  EXPECT_EQ(decoder.capacity(), 0u);
  ASSERT_EQ(decoder.feed(data + skipped.size(), body.size() - skipped.size()),
            EnvelopeDecoder::Status::kDone);
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(decoder.payload().data), decoder.payload().size),
            Bytes(200, 'b'));
  EXPECT_LE(decoder.capacity(), 300u);
  decoder.release();
  EXPECT_EQ(decoder.capacity(), 0u);
}

// Lengths of 2^28 and more cannot be told apart by a body small enough for a test (they run
// past its end either way), so the length reader's bounds are checked on their own.
TEST(EnvelopeDecoder, LengthReaderBounds) {
  const struct {
    const char* bytes;
    std::optional<std::uint32_t> length;
  } kCases[] = {
      {"00", 0u},
      {"7f", 127u},
      {"80 01", 128u},
      {"ff ff ff 7f", (1u << 28) - 1},
      {"80 80 80 80 00", 0u},
      {"80 80 80 80 07", 7u << 28},
      {"ef ff ff ff 07", static_cast<std::uint32_t>(INT_MAX - 16)},
      {"f0 ff ff ff 07", std::nullopt},
      {"ff ff ff ff 07", std::nullopt},
      {"80 80 80 80 08", std::nullopt},
      {"80 80 80 80 80 00", std::nullopt},
      {"80 80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    const Bytes bytes = hex(c.bytes);
    const auto* const p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::uint32_t length = 0;
    const unsigned char* const after = envelope::read_length(p, p + bytes.size(), &length);
    ASSERT_EQ(after != nullptr, c.length.has_value());
    if (after) {
      EXPECT_EQ(length, *c.length);
    }
  }
}

}  // namespace
}  // namespace wenvo::test
