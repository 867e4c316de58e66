// SPDX-License-Identifier: MIT
// A transfer on its own: the handle it configures and what it keeps alive.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "fault_injection.h"
#include "transfer.h"

namespace wenvo::test {
namespace {

// Builds Transfer objects around real libcurl handles but never performs them, so no network is
// needed and this write callback is only there to be configured. Settings holds the credentials
// and TLS values from which view() makes the constructor's argument, and device_url() supplies the
// shared URL. The tests then check ownership of the URL and the handle, and the error for a
// refused option.
ssize_t discard(char*, size_t size, size_t count, void*) {
  return static_cast<ssize_t>(size * count);
}

SharedUrl device_url() {
  SharedUrl url(curl_url(), CurlUrlDeleter());
  curl_url_set(url.get(), CURLUPART_URL, "http://device.invalid:8080/stream", 0);
  return url;
}

struct Settings {
  Credentials credentials{"user", "secret", CURLAUTH_BASIC};
  TlsSettings tls;

  // Writes the flag into this object's own tls, so it stays set after the call.
  TransferSettings view(bool use_tls) {
    tls.use_tls = use_tls;
    return TransferSettings{credentials, tls, 3000, &discard, nullptr};
  }
};

TEST(Transfer, KeepsTheUrlItReadsAliveAndStartsWithoutErrorText) {
  Settings settings;
  SharedUrl url = device_url();
  const Transfer transfer(CurlEasyPtr(curl_easy_init()), url, settings.view(false));
  // One reference is the local url, the other the transfer's.
  EXPECT_EQ(url.use_count(), 2);
  url.reset();  // set_host() replaced it: the transfer's reference is what is left
  EXPECT_STREQ(transfer.error_text(), "");
  char* scheme = nullptr;
  ASSERT_EQ(curl_easy_getinfo(transfer.easy(), CURLINFO_SCHEME, &scheme), CURLE_OK);
}

TEST(Transfer, RefusedOptionThrowsItsName) {
  const fault::Reset reset;
  Settings settings;
  // The next option set is the one refused, so the name expected below depends on CURLOPT_CURLU
  // being the first that the constructor sets.
  fault::fail_next("curl_easy_setopt", CURLE_OUT_OF_MEMORY);
  try {
    const Transfer transfer(CurlEasyPtr(curl_easy_init()), device_url(), settings.view(true));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("curl_easy_setopt(CURLOPT_CURLU) failed"),
              std::string::npos)
        << e.what();
  }
}

TEST(Transfer, AHandleForFeedingByHandIsHandedBack) {
  CURL* const raw = curl_easy_init();
  Transfer transfer{CurlEasyPtr(raw)};
  EXPECT_EQ(transfer.easy(), raw);
  const CurlEasyPtr back = transfer.release();
  EXPECT_EQ(back.get(), raw);
  EXPECT_EQ(transfer.easy(), nullptr);
}

}  // namespace
}  // namespace wenvo::test
