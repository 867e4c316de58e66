// SPDX-License-Identifier: MIT
// Layout of one input of the whole-path fuzzer, shared by the fuzzer and the seed generator.
// An input describes one device response; a few header bytes choose its shape, so that most
// inputs are responses a device could send and the fuzzer spends its time on their details.
//
//   [0]       bits 0-1 body framing (Framing), bit 2 end with a reset instead of a close,
//             bit 3 a "Connection: close" header, bits 4-7 index into kStatuses
//   [1]       index into the extra header variants (Extra), modulo kExtraCount
//   [2]       chunk size of a chunked body: 0 one chunk, otherwise this many bytes
//   [3]       size code of the device's writes: 0 the whole response at once, otherwise
//             chunk_size(code) bytes per write
//   [4, 6)    cut, little-endian: the device sends only this many bytes of the response
//             (0xffff: all of them)
//   [6]       bits 0-1 what the data callback does (Action) on delivered frame number
//             bits 2-7 (1-based; 0: never)
//   [7, ...)  the body, as a program of items:
//               0x00-0xef   a well-formed frame with a payload of that many bytes
//               0xf0 n      a well-formed frame with a payload of n * 256 bytes
//               0xf1 n ...  n raw bytes, copied from the input
//               0xf2 a b c d  a frame header announcing the length abcd (little-endian)
//               0xf3-0xff   an empty frame (a zero length)
#pragma once

#include <cstddef>
#include <cstdint>

namespace wenvo::fuzz::whole_path {

inline constexpr std::size_t kPrefixSize = 7;

enum class Framing : std::uint8_t {
  kClose = 0,          // no length: the body ends with the connection
  kLength = 1,         // Content-Length of the body
  kChunked = 2,        // Transfer-Encoding: chunked
  kLengthTooLong = 3,  // Content-Length announcing more than the body
};

inline constexpr std::uint8_t kResetFlag = 0x04;
inline constexpr std::uint8_t kConnectionCloseFlag = 0x08;

struct Status {
  int code;
  // Whether the body of this status reaches the application whatever the framing; libcurl
  // treats some statuses' bodies (or their absence) in ways the reference does not model.
  bool body_delivered;
};
inline constexpr Status kStatuses[16] = {
    {200, true}, {200, true}, {200, true},  {200, true},  {200, true}, {200, true},
    {403, true}, {403, true}, {403, true},  {404, true},  {500, true}, {302, true},
    {206, true}, {299, true}, {401, false}, {204, false},
};

enum class Extra : std::uint8_t {
  kNone,
  kContentType,
  kLongHeader,  // one header line of several kilobytes
  kSeveralHeaders,
  kLowerCaseNames,  // header names in lower case
  kKeepAlive,
  kChunkExtensions,   // ";name=value" after each chunk size
  kHttp10,            // an HTTP/1.0 status line
  kContentEncoding,   // Content-Encoding the library does not ask for
  kLengthAndChunked,  // both Content-Length and chunked (with a chunked body)
  kCount,
};
inline constexpr std::size_t kExtraCount = static_cast<std::size_t>(Extra::kCount);

enum class Action : std::uint8_t { kNone, kDisconnect, kThrow, kDestroy };

inline constexpr std::uint8_t kBigFrame = 0xf0;
inline constexpr std::uint8_t kRawBytes = 0xf1;
inline constexpr std::uint8_t kRawHeader = 0xf2;
inline constexpr std::uint8_t kEmptyFrameFrom = 0xf3;

constexpr std::size_t write_size(std::uint8_t code) {
  return code < 0x80 ? code : static_cast<std::size_t>(code & 0x7f) * 64 + 1;
}

}  // namespace wenvo::fuzz::whole_path
