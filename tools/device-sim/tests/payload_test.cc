// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "payload.h"
#include "reference_codec.h"

namespace wenvo::sim {
namespace {

using test::append_frame;
using test::encode_frame;
using test::FrameDecoder;

TEST(Payload, RoundTripsAtEverySizeAndIgnoresTheTimestamp) {
  for (const std::size_t size : {0, 1, 7, 15, 16, 17, 24, 255, 4096}) {
    SCOPED_TRACE(size);
    const std::string a = make_payload(9, 42, size, 111);
    const std::string b = make_payload(9, 42, size, 222);
    ASSERT_EQ(a.size(), size);
    EXPECT_EQ(verify_payload(9, 42, a), "");
    EXPECT_EQ(verify_payload(9, 42, b), "");
    if (size >= kPayloadHeaderSize) {
      EXPECT_EQ(load_u64_le(reinterpret_cast<const std::uint8_t*>(a.data())), 42u);
      EXPECT_EQ(payload_sent_ns(a), 111u);
    }
  }
}

TEST(Payload, VerifyCatchesWrongBytesSequenceAndSeed) {
  const std::string good = make_payload(3, 5, 64, 0);
  for (const std::size_t offset : {0, 16, 17, 40, 63}) {
    SCOPED_TRACE(offset);
    std::string bad = good;
    bad[offset] = static_cast<char>(bad[offset] ^ 0x01);
    EXPECT_NE(verify_payload(3, 5, bad), "");
  }
  EXPECT_NE(verify_payload(3, 6, good), "");  // other sequence number
  EXPECT_NE(verify_payload(4, 5, good), "");  // other seed
  // Without a header, the fill alone still tells frames apart.
  EXPECT_NE(verify_payload(3, 6, make_payload(3, 5, 8)), "");
}

TEST(Payload, SizesAreDeterministicAndCoverTheRange) {
  std::set<std::size_t> seen;
  for (std::uint64_t seq = 0; seq < 2000; ++seq) {
    const std::size_t size = payload_size(7, seq, 10, 20);
    ASSERT_GE(size, 10u);
    ASSERT_LE(size, 20u);
    ASSERT_EQ(size, payload_size(7, seq, 10, 20));
    seen.insert(size);
  }
  EXPECT_EQ(seen.size(), 11u);
  EXPECT_EQ(payload_size(7, 3, 100, 100), 100u);
}

TEST(FrameCodec, EncodesTheDocumentedWireForm) {
  EXPECT_EQ(encode_frame("abc"), std::string("\x07\x00\x00\x00\x0a\x05\x0a\x03"
                                             "abc",
                                             11));
  // An empty payload still carries the ProtobufFrame submessage.
  EXPECT_EQ(encode_frame(""), std::string("\x02\x00\x00\x00\x0a\x00", 6));
}

TEST(FrameCodec, DecoderReassemblesFramesSplitAnywhere) {
  std::string stream;
  std::vector<std::string> sent;
  for (std::uint64_t seq = 0; seq < 20; ++seq) {
    sent.push_back(make_payload(1, seq, payload_size(1, seq, 0, 300)));
    append_frame(stream, sent.back());
  }
  for (const std::size_t piece : {1, 3, 64, 100000}) {
    SCOPED_TRACE(piece);
    FrameDecoder decoder;
    std::vector<std::string> got;
    for (std::size_t pos = 0; pos < stream.size(); pos += piece) {
      ASSERT_EQ(decoder.feed(std::string_view(stream).substr(pos, piece), got), "");
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

TEST(FrameCodec, DecoderRejectsMalformedFrames) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"truncated submessage", std::string("\x02\x00\x00\x00\x0a\x05", 6)},
      {"announces 4 GiB", std::string("\xff\xff\xff\xff\x0a\x05\x0a\x03", 8)},
      {"invalid tag", std::string("\x01\x00\x00\x00\xff", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder;
    std::vector<std::string> got;
    EXPECT_NE(decoder.feed(encode_frame("ok") + c.bytes, got), "");
    EXPECT_EQ(got, std::vector<std::string>{"ok"});
    EXPECT_NE(decoder.feed(encode_frame("later"), got), "");  // stays failed
  }
}

}  // namespace
}  // namespace wenvo::sim
