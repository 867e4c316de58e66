// SPDX-License-Identifier: MIT
#include "frame_envelope.h"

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
}  // namespace wenvo
