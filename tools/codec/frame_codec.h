// SPDX-License-Identifier: MIT
// The wire form of the frame stream as the simulator writes it and the tools read it: each frame
// is a 4-byte little-endian length and a serialized Frame message, whose field 1 holds a
// ProtobufFrame message, whose field 1 holds the payload.
//
// Encoding is done by hand, field by field, so the simulator writes frames without building
// messages. Decoding parses with the generated message code. Neither shares anything with the
// library's own decoder: the differential fuzzers compare the two.

#ifndef WENVO_TOOLS_CODEC_FRAME_CODEC_H_
#define WENVO_TOOLS_CODEC_FRAME_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wenvo.pb.h"

namespace wenvo::codec {

using Bytes = std::string;

inline constexpr std::size_t kFrameLengthSize = 4;

inline void append_le32(Bytes& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i) & 0xFF));
}

inline std::uint32_t read_le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

inline void append_varint(Bytes& out, std::uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

inline std::size_t varint_size(std::uint64_t n) {
  std::size_t size = 1;
  for (; n >= 0x80; n >>= 7) ++size;
  return size;
}

// Appends a frame carrying `payload` as the device sends it: the Frame message serialized the
// way the message code does, which leaves an empty payload field out.
inline void append_frame(Bytes& out, std::string_view payload) {
  constexpr char kField1 = 1 << 3 | 2;
  const std::size_t inner = payload.empty() ? 0 : 1 + varint_size(payload.size()) + payload.size();
  const std::size_t message = 1 + varint_size(inner) + inner;
  out.reserve(out.size() + kFrameLengthSize + message);
  append_le32(out, static_cast<std::uint32_t>(message));
  out.push_back(kField1);
  append_varint(out, inner);
  if (payload.empty()) return;
  out.push_back(kField1);
  append_varint(out, payload.size());
  out.append(payload.data(), payload.size());
}

inline Bytes encode_frame(std::string_view payload) {
  Bytes out;
  append_frame(out, payload);
  return out;
}

// Cuts a byte stream into frame payloads. Once it reports an error it stays failed.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::uint32_t max_frame_size = 64u << 20) : max_(max_frame_size) {}

  // Consumes `bytes`, appending each complete payload to `payloads`. Returns an empty string,
  // or a description of the first malformed frame.
  std::string feed(std::string_view bytes, std::vector<std::string>& payloads) {
    if (!error_.empty()) return error_;
    buffer_.append(bytes.data(), bytes.size());
    std::size_t pos = 0;
    while (buffer_.size() - pos >= kFrameLengthSize) {
      const std::uint32_t length = read_le32(buffer_.data() + pos);
      if (length > max_) {
        error_ = "frame " + std::to_string(frames_) + " announces " + std::to_string(length) +
                 " bytes, more than " + std::to_string(max_);
        break;
      }
      if (buffer_.size() - pos - kFrameLengthSize < length) break;
      wenvo::Frame frame;
      if (!frame.ParseFromArray(buffer_.data() + pos + kFrameLengthSize,
                                static_cast<int>(length))) {
        error_ = "frame " + std::to_string(frames_) + " of " + std::to_string(length) +
                 " bytes does not parse";
        break;
      }
      payloads.push_back(frame.protobuf().payload());
      pos += kFrameLengthSize + length;
      ++frames_;
    }
    buffer_.erase(0, pos);
    return error_;
  }

  // Bytes of an incomplete frame still waiting for the rest; after an error, the stream from
  // the malformed frame on.
  const std::string& pending() const { return buffer_; }
  std::size_t buffered() const { return buffer_.size(); }
  std::uint64_t frames() const { return frames_; }

 private:
  std::uint32_t max_;
  std::string buffer_;
  std::string error_;
  std::uint64_t frames_ = 0;
};

}  // namespace wenvo::codec

#endif  // WENVO_TOOLS_CODEC_FRAME_CODEC_H_
