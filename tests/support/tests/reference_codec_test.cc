// SPDX-License-Identifier: MIT
// The reference codec: the wire form it writes, the message code's agreement with it, and
// its incremental decoder.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "payload.h"
#include "reference_codec.h"
#include "wenvo.pb.h"

namespace wenvo::test {
namespace {

using sim::make_payload;
using sim::payload_size;

TEST(FrameCodec, EncodesTheDocumentedWireForm) {
  EXPECT_EQ(encode_frame("abc"), std::string("\x07\x00\x00\x00\x0a\x05\x0a\x03"
                                             "abc",
                                             11));
  // An empty payload still carries the ProtobufFrame submessage.
  EXPECT_EQ(encode_frame(""), std::string("\x02\x00\x00\x00\x0a\x00", 6));
}

// The hand-made encoding is the message code's, byte for byte, on each side of every
// length whose varint grows a byte.
TEST(FrameCodec, EncodesAsTheMessageCodeSerializes) {
  for (const std::size_t size :
       {0, 1, 124, 125, 126, 127, 128, 129, 16380, 16381, 16382, 16383, 16384, 16385, 70000}) {
    SCOPED_TRACE(size);
    const std::string payload = make_payload(3, size, size);
    wenvo::Frame frame;
    frame.mutable_protobuf()->set_payload(payload);
    EXPECT_EQ(encode_frame(payload),
              le32(static_cast<std::uint32_t>(frame.ByteSizeLong())) + frame.SerializeAsString());
    std::string appended = "before";
    append_frame(appended, payload);
    EXPECT_EQ(appended, "before" + encode_frame(payload));
  }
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
    EXPECT_EQ(decoder.pending(), c.bytes);  // the stream from the malformed frame on
    EXPECT_NE(decoder.feed(encode_frame("later"), got), "");  // stays failed
  }
}

}  // namespace
}  // namespace wenvo::test
