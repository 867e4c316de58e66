// SPDX-License-Identifier: MIT
// Length-prefixed frame encoding as the device sends it, and an incremental decoder for
// receivers (tests, load client). Needs the wenvo_proto target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wenvo.pb.h"

namespace wenvo::sim {

inline constexpr std::size_t kFrameLengthSize = 4;

// Appends the 4-byte little-endian length and the serialized Frame wrapping `payload`.
inline void append_frame(std::string& out, std::string_view payload) {
  wenvo::Frame frame;
  frame.mutable_protobuf()->set_payload(payload.data(), payload.size());
  const std::size_t length = frame.ByteSizeLong();
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  const std::size_t at = out.size();
  out.resize(at + length);
  frame.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + at));
}

inline std::string encode_frame(std::string_view payload) {
  std::string out;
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
      const auto* p = reinterpret_cast<const std::uint8_t*>(buffer_.data() + pos);
      const std::uint32_t length = static_cast<std::uint32_t>(p[0]) | (p[1] << 8) | (p[2] << 16) |
                                   (static_cast<std::uint32_t>(p[3]) << 24);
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

  // Bytes of an incomplete frame still waiting for the rest.
  std::size_t buffered() const { return buffer_.size(); }
  std::uint64_t frames() const { return frames_; }

 private:
  std::uint32_t max_;
  std::string buffer_;
  std::string error_;
  std::uint64_t frames_ = 0;
};

}  // namespace wenvo::sim
