// SPDX-License-Identifier: MIT
#include "device_address.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "diagnostics.h"  // checked_url_set

namespace wenvo {
namespace {

// libcurl puts the query and, with Digest, the user name into the request as they are: a
// line break there would add header lines, a blank split the request line, a '#' end the
// URL. Throws std::invalid_argument naming `part` and the first refused byte.
void refuse_bytes(const std::string& value, const char* part, const char* refused,
                  const char* refused_text) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x20 || byte == 0x7F || std::strchr(refused, byte) != nullptr) {
      char message[256];
      snprintf(message, sizeof message,
               "set_host: the %s must not contain control characters%s (byte 0x%02x at offset "
               "%zu)",
               part, refused_text, byte, i);
      throw std::invalid_argument(message);
    }
  }
}

bool has_upper_case_escape(const std::string& text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto high = static_cast<unsigned char>(text[i + 1]);
    const auto low = static_cast<unsigned char>(text[i + 2]);
    if (text[i] == '%' && std::isxdigit(high) && std::isxdigit(low) &&
        (std::isupper(high) || std::isupper(low))) {
      return true;
    }
  }
  return false;
}

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// libcurl lower-cases the hex digits of the percent escapes in a query set as a part ("%2F"
// becomes "%2f"), but keeps the query of a URL it parses as written. Such a query is put back
// by parsing the whole URL, under a scheme that connect() replaces before every transfer.
void keep_query_as_given(CURLU* url, const std::string& query) {
  if (!has_upper_case_escape(query)) return;
  checked_url_set(url, WENVO_OPTION(CURLUPART_SCHEME), "http");
  char* text = nullptr;
  const CURLUcode code = curl_url_get(url, CURLUPART_URL, &text, 0);
  const std::unique_ptr<char, CurlFree> owned(text);
  if (code != CURLUE_OK) {
    char message[1024];
    snprintf(message, sizeof message, "curl_url_get(CURLUPART_URL) failed with error code %d",
             static_cast<int>(code));
    throw std::invalid_argument(message);
  }
  std::string whole(text);
  whole.erase(whole.find('?'));
  whole += '?';
  whole += query;
  checked_url_set(url, WENVO_OPTION(CURLUPART_URL), whole.c_str());
  checked_url_set(url, WENVO_OPTION(CURLUPART_SCHEME), nullptr);
}

}  // namespace

CurlUrlPtr make_device_url(const std::string& host, int port, const std::string& username,
                           const std::string& serial) {
  // A NUL would cut the name libcurl resolves short ("127.0.0.1\0evil.example").
  refuse_bytes(host, "host", "", "");
  refuse_bytes(serial, "serial", " #", ", spaces or '#'");
  refuse_bytes(username, "user name", "\"", " or '\"'");
  // libcurl refuses these too, but only with a bare error code.
  if (port < 1 || port > 65535) {
    char message[128];
    snprintf(message, sizeof message, "set_host: the port must be 1 to 65535, not %d", port);
    throw std::invalid_argument(message);
  }
  char port_text[32];
  snprintf(port_text, sizeof port_text, "%d", port);

  // An IPv6 literal goes into a URL in brackets.
  const bool bare_ipv6 = host.find(':') != std::string::npos && host[0] != '[';
  const std::string url_host = bare_ipv6 ? "[" + host + "]" : host;
  CurlUrlPtr url(curl_url());
  checked_url_set(url.get(), WENVO_OPTION(CURLUPART_HOST), url_host.c_str());
  checked_url_set(url.get(), WENVO_OPTION(CURLUPART_PORT), port_text);
  checked_url_set(url.get(), WENVO_OPTION(CURLUPART_PATH), "/kovi-cgi/radar/protobuf.cgi");
  if (!serial.empty()) {
    const std::string query = "serno=" + serial;
    checked_url_set(url.get(), WENVO_OPTION(CURLUPART_QUERY), query.c_str());
    keep_query_as_given(url.get(), query);
  }
  return url;
}

}  // namespace wenvo
