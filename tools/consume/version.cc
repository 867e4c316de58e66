// SPDX-License-Identifier: MIT
#include "version.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "wenvo/consumer.h"

namespace wenvo::consume {

std::string library_version() {
  std::string text = wenvo::version();
  // Where the library was loaded from: the file that holds wenvo::version(). A library
  // linked in statically has no file of its own.
  Dl_info info{};
  const auto* const symbol = reinterpret_cast<const void*>(&wenvo::version);
  if (dladdr(symbol, &info) == 0 || !info.dli_fname ||
      std::string_view(info.dli_fname).find("libwenvo-consumer") == std::string_view::npos) {
    return text;
  }
  // The loader names the library by its soname link; the file it points to carries the full
  // version.
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(info.dli_fname, nullptr),
                                                         &std::free);
  return text + " (" + (real ? real.get() : info.dli_fname) + ")";
}

std::string curl_version() {
  const curl_version_info_data* const info = curl_version_info(CURLVERSION_NOW);
  std::string text = info->version;
  if (info->ssl_version) text += std::string(" (") + info->ssl_version + ")";
  return text;
}

}  // namespace wenvo::consume
