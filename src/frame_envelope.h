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

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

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

// Decodes one serialized Frame whose size is known in advance from its bytes as they arrive, in
// pieces of any size, with work in proportion to each piece. Over the whole it accepts and
// refuses exactly what decode_frame_envelope() does and yields the same payload bytes. It keeps
// none of the bytes it skips, only the payload that the bytes so far would yield: its memory
// grows with that payload alone, never past the frame's size. Once the bytes so far are a
// prefix that decode_frame_envelope() refuses whatever follows (a malformed tag or varint, a
// length past its message, a group left open at its message's end, ...), failed() says so and
// the rest is only counted.
class EnvelopeDecoder {
 public:
  enum class Status { kMore, kDone, kInvalid };

  // Starts a Frame of `size` bytes (at most INT_MAX), forgetting any earlier one.
  void start(std::uint32_t size);
  // Decodes the next `size` bytes of the frame, which must not exceed remaining(): kMore
  // until the frame's last byte, then the verdict.
  Status feed(const unsigned char* data, std::size_t size);
  std::size_t remaining() const { return size_ - pos_; }
  bool active() const { return active_; }
  // The bytes so far already make the frame invalid.
  bool failed() const { return phase_ == Phase::kInvalid; }
  // The payload, after kDone; it stays valid until the next start(), clear() or release().
  EnvelopePayload payload() const;
  // Forgets the frame, keeping the payload's storage; release() frees it.
  void clear();
  void release();
  std::size_t capacity() const { return payload_.capacity(); }

 private:
  enum class Phase { kTag, kLength, kVarint, kSkip, kPayload, kDone, kInvalid };

  std::uint32_t end() const { return in_inner_ ? inner_end_ : size_; }
  void take_varint_byte(unsigned char byte);
  void field_done();
  void settle();
  void on_tag();
  void on_length();
  Status status() const;
  void fail();

  std::uint32_t size_ = 0;
  std::uint32_t pos_ = 0;  // bytes of the frame decoded
  bool active_ = false;
  bool in_inner_ = false;
  std::uint32_t inner_end_ = 0;
  Phase phase_ = Phase::kDone;
  // The varint being read: its value so far and its bytes so far.
  std::uint32_t value_ = 0;
  int bytes_ = 0;
  std::uint32_t tag_ = 0;   // the tag whose length is being read
  std::uint32_t left_ = 0;  // bytes still to skip or to copy into the payload
  // The start tags of the groups open in the current message, innermost last.
  std::array<std::uint32_t, envelope::kRecursionLimit> groups_{};
  int open_groups_ = 0;
  std::vector<unsigned char> payload_;
};

}  // namespace wenvo

#endif  // WENVO_SRC_FRAME_ENVELOPE_H_
