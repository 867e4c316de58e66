// SPDX-License-Identifier: MIT
// The device URL as Consumer::set_host builds it, for tests that drive the engine itself.
// Needs the engine's headers (wenvo_core).

#ifndef WENVO_TESTS_COMMON_DEVICE_URL_H_
#define WENVO_TESTS_COMMON_DEVICE_URL_H_

#include <string>

#include "consumer_impl.h"
#include "expected_texts.h"

namespace wenvo::test {

inline CurlUrlPtr device_url(const std::string& host, int port, const std::string& serial = "") {
  CurlUrlPtr url(curl_url());
  checked_url_set(url.get(), WENVO_OPTION(CURLUPART_HOST), host.c_str());
  checked_url_set(url.get(), WENVO_OPTION(CURLUPART_PORT), std::to_string(port).c_str());
  checked_url_set(url.get(), WENVO_OPTION(CURLUPART_PATH), expected::kStreamPath);
  if (!serial.empty()) {
    checked_url_set(url.get(), WENVO_OPTION(CURLUPART_QUERY),
                    (expected::kSerialQuery + serial).c_str());
  }
  return url;
}

}  // namespace wenvo::test

#endif  // WENVO_TESTS_COMMON_DEVICE_URL_H_
