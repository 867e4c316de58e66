// SPDX-License-Identifier: MIT
#include "frame_envelope.h"

#include <algorithm>
#include <cassert>

namespace wenvo {
namespace {

using Byte = unsigned char;

constexpr std::uint32_t kEnvelopeTag = 0x0a;  // field 1, length-delimited, in both messages
constexpr Byte kEmptyPayload[1] = {0};

// Every reader returns the byte after what it read, or null. A read that would reach past
// `end` fails: the runtime's parser reads on into the following bytes, but then always
// finds itself past its limit and fails too.

inline const Byte* read_tag(const Byte* p, const Byte* end, std::uint32_t* tag) {
  if (p != end && *p < 0x80) {
    *tag = *p;
    return p + 1;
  }
  std::uint32_t value = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (p == end) return nullptr;
    const std::uint32_t byte = *p++;
    value |= (byte & 0x7f) << shift;  // the 5th byte's high bits fall off: mod 2^32
    if (byte < 0x80) {
      *tag = value;
      return p;
    }
  }
  return nullptr;
}

inline const Byte* read_length_inline(const Byte* p, const Byte* end, std::uint32_t* length) {
  if (p != end && *p < 0x80) {
    *length = *p;
    return p + 1;
  }
  std::uint32_t value = 0;
  for (int shift = 0; shift < 28; shift += 7) {
    if (p == end) return nullptr;
    const std::uint32_t byte = *p++;
    value |= (byte & 0x7f) << shift;
    if (byte < 0x80) {
      *length = value;
      return p;
    }
  }
  if (p == end || *p >= 8) return nullptr;
  value |= static_cast<std::uint32_t>(*p++) << 28;
  if (value > envelope::kMaxLength) return nullptr;
  *length = value;
  return p;
}

// A length and the bytes it announces, which must lie before `end`.
inline const Byte* read_delimited(const Byte* p, const Byte* end, const Byte** content,
                                  std::uint32_t* length) {
  p = read_length_inline(p, end, length);
  if (!p || *length > static_cast<std::size_t>(end - p)) return nullptr;
  *content = p;
  return p + *length;
}

const Byte* skip_varint(const Byte* p, const Byte* end) {
  for (int i = 0; i < 10; ++i) {
    if (p == end) return nullptr;
    if (*p++ < 0x80) return p;
  }
  return nullptr;
}

// Skips the value of a field of wire type `type` other than a group's start or end: the
// end of the value, or null when it runs past `end` or the type is unknown.
const Byte* skip_value(std::uint32_t type, const Byte* p, const Byte* end) {
  switch (type) {
    case 0:
      return skip_varint(p, end);
    case 1:
      return end - p < 8 ? nullptr : p + 8;
    case 2: {
      const Byte* content = nullptr;
      std::uint32_t length = 0;
      return read_delimited(p, end, &content, &length);
    }
    case 5:
      return end - p < 4 ? nullptr : p + 4;
    default:
      return nullptr;
  }
}

// Skips the field whose tag has just been read, groups included: `depth` more groups may
// open inside the current message.
const Byte* skip_field(std::uint32_t tag, const Byte* p, const Byte* end, int depth) {
  std::uint32_t open_groups[envelope::kRecursionLimit];
  int open_count = 0;
  for (;;) {
    if ((tag >> 3) == 0) return nullptr;
    const std::uint32_t type = tag & 7;
    if (type == 3) {
      if (open_count >= depth) return nullptr;
      open_groups[open_count++] = tag;
    } else if (type == 4) {
      if (open_count == 0 || tag != open_groups[open_count - 1] + 1) return nullptr;
      --open_count;
    } else {
      p = skip_value(type, p, end);
      if (!p) return nullptr;
    }
    if (open_count == 0) return p;
    if (p == end) return nullptr;  // a group still open at the end of its message
    p = read_tag(p, end, &tag);
    if (!p) return nullptr;
  }
}

// The fields of one message in [p, end): the Frame (`inner` false) or its ProtobufFrame.
bool parse_message(const Byte* p, const Byte* end, bool inner, int depth,
                   EnvelopePayload* payload) {
  while (p != end) {
    std::uint32_t tag = 0;
    p = read_tag(p, end, &tag);
    if (!p) return false;
    if (tag == kEnvelopeTag) {
      const Byte* content = nullptr;
      std::uint32_t length = 0;
      p = read_delimited(p, end, &content, &length);
      if (!p) return false;
      if (inner) {
        *payload = {content, length};
      } else if (!parse_message(content, p, true, depth - 1, payload)) {
        return false;
      }
      continue;
    }
    p = skip_field(tag, p, end, depth);
    if (!p) return false;
  }
  return true;
}

}  // namespace

std::optional<EnvelopePayload> decode_frame_envelope(const unsigned char* data, std::size_t size) {
  EnvelopePayload payload{kEmptyPayload, 0};
  if (size != 0 && !parse_message(data, data + size, false, envelope::kRecursionLimit, &payload)) {
    return std::nullopt;
  }
  if (payload.size == 0) payload.data = kEmptyPayload;
  return payload;
}

namespace envelope {

const unsigned char* read_length(const unsigned char* p, const unsigned char* end,
                                 std::uint32_t* length) {
  return read_length_inline(p, end, length);
}

}  // namespace envelope

// The incremental decoder follows parse_message() and skip_field() step by step, one varint byte
// or one run of skipped or copied bytes at a time, and checks every bound as soon as the
// positions involved are known: the frame's size is, from the start, so a length past its
// message fails when it is read, not when the frame's last byte arrives.

void EnvelopeDecoder::start(std::uint32_t size) {
  size_ = size;
  pos_ = 0;
  active_ = true;
  in_inner_ = false;
  inner_end_ = 0;
  value_ = 0;
  bytes_ = 0;
  tag_ = 0;
  left_ = 0;
  open_groups_ = 0;
  payload_.clear();
  phase_ = Phase::kTag;
  settle();
}

void EnvelopeDecoder::clear() {
  active_ = false;
  size_ = 0;
  pos_ = 0;
  phase_ = Phase::kDone;
  payload_.clear();
}

void EnvelopeDecoder::release() {
  clear();
  std::vector<unsigned char>().swap(payload_);
}

EnvelopePayload EnvelopeDecoder::payload() const {
  if (payload_.empty()) return {kEmptyPayload, 0};
  return {payload_.data(), payload_.size()};
}

EnvelopeDecoder::Status EnvelopeDecoder::status() const {
  if (pos_ != size_) return Status::kMore;
  assert(phase_ == Phase::kDone || phase_ == Phase::kInvalid);
  return phase_ == Phase::kDone ? Status::kDone : Status::kInvalid;
}

void EnvelopeDecoder::fail() {
  phase_ = Phase::kInvalid;
  // No payload will come of this frame.
  payload_.clear();
}

EnvelopeDecoder::Status EnvelopeDecoder::feed(const unsigned char* data, std::size_t size) {
  const unsigned char* p = data;
  const unsigned char* const stop = data + size;
  while (p != stop) {
    switch (phase_) {
      case Phase::kSkip:
      case Phase::kPayload: {
        const auto n = static_cast<std::uint32_t>(
            std::min<std::size_t>(left_, static_cast<std::size_t>(stop - p)));
        if (phase_ == Phase::kPayload) payload_.insert(payload_.end(), p, p + n);
        p += n;
        pos_ += n;
        left_ -= n;
        if (left_ == 0) field_done();
        break;
      }
      case Phase::kTag:
      case Phase::kLength:
      case Phase::kVarint:
        ++pos_;
        take_varint_byte(*p++);
        break;
      case Phase::kInvalid:
        pos_ += static_cast<std::uint32_t>(stop - p);
        p = stop;
        break;
      case Phase::kDone:
        assert(!"fed past the frame's end");
        return status();
    }
  }
  return status();
}

// One byte of the tag, length or skipped varint being read: a tag has at most 5 bytes and is
// taken mod 2^32; a length has at most 5, the 5th below 8, and is at most kMaxLength; any other
// varint has at most 10.
void EnvelopeDecoder::take_varint_byte(unsigned char byte) {
  const int index = bytes_++;
  const bool last = byte < 0x80;
  if (phase_ == Phase::kTag) {
    value_ |= (static_cast<std::uint32_t>(byte) & 0x7f) << (7 * index);
    if (last) return on_tag();
    if (bytes_ == 5) return fail();
  } else if (phase_ == Phase::kLength) {
    if (index == 4) {
      if (byte >= 8) return fail();
      value_ |= static_cast<std::uint32_t>(byte) << 28;
      if (value_ > envelope::kMaxLength) return fail();
      return on_length();
    }
    value_ |= (static_cast<std::uint32_t>(byte) & 0x7f) << (7 * index);
    if (last) return on_length();
  } else {
    if (last) return field_done();
    if (bytes_ == 10) return fail();
  }
  // A varint cut off by the end of its message.
  if (pos_ == end()) fail();
}

void EnvelopeDecoder::on_tag() {
  const std::uint32_t tag = value_;
  value_ = 0;
  bytes_ = 0;
  tag_ = tag;
  if (open_groups_ == 0 && tag == kEnvelopeTag) {
    phase_ = Phase::kLength;
  } else {
    if ((tag >> 3) == 0) return fail();
    switch (tag & 7) {
      case 0:
        phase_ = Phase::kVarint;
        break;
      case 2:
        phase_ = Phase::kLength;
        break;
      case 1:
      case 5: {
        const std::uint32_t width = (tag & 7) == 1 ? 8 : 4;
        if (end() - pos_ < width) return fail();
        left_ = width;
        phase_ = Phase::kSkip;
        return;
      }
      case 3: {
        // The inner message counts as one level.
        const int depth = in_inner_ ? envelope::kRecursionLimit - 1 : envelope::kRecursionLimit;
        if (open_groups_ >= depth) return fail();
        groups_[static_cast<std::size_t>(open_groups_++)] = tag;
        return field_done();
      }
      case 4:
        if (open_groups_ == 0 || tag != groups_[static_cast<std::size_t>(open_groups_ - 1)] + 1) {
          return fail();
        }
        --open_groups_;
        return field_done();
      default:
        return fail();
    }
  }
  // A value that must begin where its message ends.
  if (pos_ == end()) fail();
}

void EnvelopeDecoder::on_length() {
  const std::uint32_t length = value_;
  value_ = 0;
  bytes_ = 0;
  if (length > end() - pos_) return fail();
  if (open_groups_ == 0 && tag_ == kEnvelopeTag) {
    if (!in_inner_) {
      in_inner_ = true;
      inner_end_ = pos_ + length;
      phase_ = Phase::kTag;
      return settle();
    }
    // A new payload replaces the one before, as the runtime's parser does: only the last is
    // kept. Its room is taken once, so copying it in never moves what came before.
    payload_.clear();
    payload_.reserve(length);
    left_ = length;
    phase_ = Phase::kPayload;
  } else {
    left_ = length;
    phase_ = Phase::kSkip;
  }
  if (length == 0) field_done();
}

void EnvelopeDecoder::field_done() {
  phase_ = Phase::kTag;
  value_ = 0;
  bytes_ = 0;
  settle();
}

// At a tag's start: the end of the current message, where a group may not be open.
void EnvelopeDecoder::settle() {
  while (phase_ == Phase::kTag && pos_ == end()) {
    if (open_groups_ != 0) return fail();
    if (!in_inner_) {
      phase_ = Phase::kDone;
      return;
    }
    in_inner_ = false;
  }
}

}  // namespace wenvo
