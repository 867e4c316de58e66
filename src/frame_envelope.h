// SPDX-License-Identifier: MIT
// Internal: decoding of the frame envelope, Frame{protobuf = 1: ProtobufFrame{payload = 1}},
// in place and without allocating.
//
// decode_frame_envelope() accepts exactly the byte strings that the protobuf 3.21 runtime's
// MessageLite::ParseFromArray accepts for wenvo::Frame, and yields the same payload bytes.
// The runtime's rules, as its parse context applies them:
//   - a tag is a varint of at most 5 bytes, its value taken mod 2^32;
//   - a length is a varint of at most 5 bytes whose 5th byte is below 8, and at most
//     INT_MAX - 16; the bytes it announces must lie within the enclosing message;
//   - any other varint has at most 10 bytes;
//   - field number 0, wire types 6 and 7, and an end-group tag outside its group (or one
//     that names another field than the group's start) are errors;
//   - groups nest at most 100 deep, counting the inner message as one level;
//   - no field may reach past the end of its message, and the inner message ends exactly at
//     its length;
//   - every occurrence of Frame field 1 (tag 0x0a) is merged into one inner message, whose
//     field 1 (tag 0x0a) keeps the last value seen; other fields are skipped.

#ifndef WENVO_SRC_FRAME_ENVELOPE_H_
#define WENVO_SRC_FRAME_ENVELOPE_H_

#include <cstddef>
#include <cstdint>
#include <optional>

namespace wenvo {

struct EnvelopePayload {
  // Points into the decoded bytes, or, for an empty payload, at a static byte: never null.
  const unsigned char* data;
  std::size_t size;
};

// Decodes the `size` bytes at `data` as one serialized Frame. `size` must not exceed INT_MAX
// (the runtime's parser takes an int). Returns nothing where ParseFromArray returns false.
std::optional<EnvelopePayload> decode_frame_envelope(const unsigned char* data, std::size_t size);

namespace envelope {

inline constexpr int kRecursionLimit = 100;
inline constexpr std::uint32_t kMaxLength = 0x7FFFFFFF - 16;

// Reads a length varint at `p` that must end before `end`; returns the byte after it, or
// null when it is longer than 5 bytes, runs past `end` or exceeds kMaxLength.
const unsigned char* read_length(const unsigned char* p, const unsigned char* end,
                                 std::uint32_t* length);

}  // namespace envelope
}  // namespace wenvo

#endif  // WENVO_SRC_FRAME_ENVELOPE_H_
