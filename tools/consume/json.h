// SPDX-License-Identifier: MIT
// The pieces of wenvo-consume's --output json: one JSON object per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wenvo::consume {

// `text` as a JSON string, quotes included. Bytes that are not valid UTF-8 become U+FFFD, so
// the line stays valid JSON whatever a device or libcurl put into a message.
std::string json_string(std::string_view text);

// Standard base64 (RFC 4648, with padding).
std::string base64(const unsigned char* data, std::size_t size);

// RFC 3339 UTC time with microseconds, e.g. "2026-01-02T03:04:05.123456Z".
std::string utc_time(std::uint64_t realtime_usec);

// Builds one object field by field: JsonObject().add("type", "frame").add("size", 3).line()
// gives {"type":"frame","size":3} and a line feed.
class JsonObject {
 public:
  JsonObject& add(std::string_view name, std::string_view value);
  JsonObject& add(std::string_view name, const char* value) {
    return add(name, std::string_view(value));
  }
  JsonObject& add(std::string_view name, std::uint64_t value);
  JsonObject& add(std::string_view name, std::int64_t value);
  JsonObject& add(std::string_view name, int value) {
    return add(name, static_cast<std::int64_t>(value));
  }
  JsonObject& add(std::string_view name, double value);
  JsonObject& add_bool(std::string_view name, bool value);
  JsonObject& add_null(std::string_view name);

  std::string line() const { return text_ + "}\n"; }

 private:
  void key(std::string_view name);
  std::string text_ = "{";
};

}  // namespace wenvo::consume
