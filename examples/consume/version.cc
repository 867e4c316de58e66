/*
 * Builds the version strings from what the dynamic loader and libcurl report in the running
 * process, so they follow the libraries in use rather than the headers compiled against.
 */
#include "version.h"

#include <curl/curl.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace wenvo::consume {
namespace {

int find_library(dl_phdr_info* info, size_t, void* data) {
  const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
  // Returning 0 lets dl_iterate_phdr go on to the next object, while the 1 below ends the walk at
  // the first match.
  if (name.find("/libwenvo-consumer.so") == std::string_view::npos) return 0;
  *static_cast<std::string*>(data) = name;
  return 1;
}

}  // namespace

std::string library_version() {
  std::string loaded;
  dl_iterate_phdr(&find_library, &loaded);
  if (loaded.empty()) return "unknown";
  // The loader names the library by its soname link; the file it points to carries the full
  // version.
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(loaded.c_str(), nullptr),
                                                         &std::free);
  const std::string path = real ? real.get() : loaded;
  static constexpr std::string_view kStem = "libwenvo-consumer.so.";
  // Searches from the end, so ".../libwenvo-consumer.so.0.1.0" yields "0.1.0"; a path without the
  // trailing dot yields "unknown" plus the path.
  const std::size_t at = path.rfind(kStem);
  const std::string version = at == std::string::npos ? "unknown" : path.substr(at + kStem.size());
  return version + " (" + path + ")";
}

std::string curl_version() {
  const curl_version_info_data* const info = curl_version_info(CURLVERSION_NOW);
  std::string text = info->version;
  if (info->ssl_version) text += std::string(" (") + info->ssl_version + ")";
  return text;
}

}  // namespace wenvo::consume
