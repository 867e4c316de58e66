// SPDX-License-Identifier: MIT
// The frame codec as the tests, the fuzzers and the benchmarks use it: the tools' encoder and
// decoder (tools/codec/frame_codec.h), and the wire form spelled out piece by piece, so tests
// can also write shapes no encoder would. The tests check the tools' encoder against the
// message code, and the fuzzers the library's decoder against the tools' one.

#ifndef WENVO_TESTS_SUPPORT_REFERENCE_CODEC_H_
#define WENVO_TESTS_SUPPORT_REFERENCE_CODEC_H_

#include <cstdint>
#include <initializer_list>

#include "frame_codec.h"

namespace wenvo::test {

using codec::append_frame;
using codec::append_le32;
using codec::append_varint;
using codec::Bytes;
using codec::encode_frame;
using codec::FrameDecoder;
using codec::kFrameLengthSize;
using codec::read_le32;
using codec::varint_size;

inline Bytes le32(std::uint32_t n) {
  Bytes out;
  append_le32(out, n);
  return out;
}

inline Bytes varint(std::uint64_t n) {
  Bytes out;
  append_varint(out, n);
  return out;
}

// A length-delimited field (wire type 2) with number `field`.
inline Bytes length_delimited(std::uint32_t field, const Bytes& content) {
  return varint(field << 3 | 2) + varint(content.size()) + content;
}

// A serialized message of one length-delimited field 1.
inline Bytes field1(const Bytes& content) { return length_delimited(1, content); }

// The stream form of a frame whose serialized Frame message is `message`.
inline Bytes framed(const Bytes& message) {
  return le32(static_cast<std::uint32_t>(message.size())) + message;
}

// The stream form of a frame carrying `payload`, with the payload field written even when
// empty.
inline Bytes frame(const Bytes& payload) { return framed(field1(field1(payload))); }

inline Bytes hex(std::initializer_list<unsigned> bytes) {
  Bytes out;
  for (const unsigned b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

}  // namespace wenvo::test

#endif  // WENVO_TESTS_SUPPORT_REFERENCE_CODEC_H_
