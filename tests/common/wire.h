// SPDX-License-Identifier: MIT
// The wire form of the device's stream, encoded by hand and independently of protoc: each
// frame is a 4-byte little-endian length and a serialized Frame message, whose field 1 holds
// a ProtobufFrame message, whose field 1 holds the payload. Header-only and free of other
// dependencies, so the fuzz seed generator uses it too.

#ifndef WENVO_TESTS_COMMON_WIRE_H_
#define WENVO_TESTS_COMMON_WIRE_H_

#include <cstdint>
#include <initializer_list>
#include <string>

namespace wenvo::test {

using Bytes = std::string;

inline Bytes le32(std::uint32_t n) {
  return Bytes{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
               static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24 & 0xFF)};
}

inline Bytes varint(std::uint64_t n) {
  Bytes out;
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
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

// The stream form of a frame carrying `payload`; the payload field is written even when empty.
inline Bytes frame(const Bytes& payload) { return framed(field1(field1(payload))); }

inline Bytes hex(std::initializer_list<unsigned> bytes) {
  Bytes out;
  for (const unsigned b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

}  // namespace wenvo::test

#endif  // WENVO_TESTS_COMMON_WIRE_H_
