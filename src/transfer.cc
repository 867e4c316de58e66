// SPDX-License-Identifier: MIT
#include "transfer.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "diagnostics.h"
#include "ssl_context.h"

namespace wenvo {
namespace {

constexpr long kReceiveBufferSize = 64 * 1024;

// The CA bundle libcurl loads when it is given none; empty when it has none.
std::string builtin_ca_file(CURL* handle) {
  char* path = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &path) != CURLE_OK || path == nullptr) return {};
  return path;
}

}  // namespace

Transfer::Transfer(CurlEasyPtr easy, SharedUrl url, const TransferSettings& settings)
    : easy_(std::move(easy)), write_target_(settings.write_data), url_(std::move(url)) {
  CURL* const handle = easy_.get();
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_CURLU), url_.get());
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_USERNAME),
                      settings.credentials.username.c_str());
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_PASSWORD),
                      settings.credentials.password.c_str());
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_HTTPAUTH), settings.credentials.auth_mask);
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_CONNECTTIMEOUT_MS), settings.connect_timeout_ms);
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_ERRORBUFFER), error_);
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_OPENSOCKETFUNCTION), &Transfer::open_socket);
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_OPENSOCKETDATA), this);
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_WRITEFUNCTION), settings.write_function);
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_WRITEDATA), write_target_);
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_HEADERFUNCTION), &Transfer::on_header);
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_HEADERDATA), this);
  // The loop bridge finds the transfer of a finished handle through it.
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_PRIVATE), this);
  // An empty proxy keeps libcurl from taking one from http_proxy, https_proxy or all_proxy:
  // the environment must not send the credentials and the stream elsewhere.
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_PROXY), "");
  // libcurl sends with MSG_NOSIGNAL, does TLS I/O through its own BIO and resolves in a
  // thread, so it need not swap the SIGPIPE handler around every socket action.
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_NOSIGNAL), 1L);
  // Reads larger than libcurl's default 16 KiB cut the CPU spent per byte received, most
  // for streams of small frames (bench/README.md).
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_BUFFERSIZE), kReceiveBufferSize);
  // HTTP/2 would buffer received bytes in its own layer, which the edge-triggered sockets'
  // draining has not been shown to cover.
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_HTTP_VERSION),
                      static_cast<long>(CURL_HTTP_VERSION_1_1));
  configure_tls(settings.tls);
}

void Transfer::forget_owner() {
  write_target_ = nullptr;
  client_ = nullptr;
  // Setting a pointer option cannot fail on a handle.
  if (easy_) curl_easy_setopt(easy_.get(), CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
}

// Every response's status line comes first among its header lines, and libcurl has parsed it
// before handing it over: a second response on the handle (after a 401 that authentication
// answers, say) replaces the status before any of its body arrives.
std::size_t Transfer::on_header(char*, std::size_t size, std::size_t count, void* transfer) {
  auto* const self = static_cast<Transfer*>(transfer);
  curl_easy_getinfo(self->easy_.get(), CURLINFO_RESPONSE_CODE, &self->status_);
  return size * count;
}

// Opens the socket as libcurl itself would, and keeps the errno libcurl drops.
curl_socket_t Transfer::open_socket(void* transfer, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t socket_fd = socket(address->family, address->socktype, address->protocol);
  static_cast<Transfer*>(transfer)->socket_errno_ = socket_fd == CURL_SOCKET_BAD ? errno : 0;
  return socket_fd;
}

void Transfer::configure_tls(const TlsSettings& settings) {
  CURL* const handle = easy_.get();
  const bool verify = settings.use_tls && settings.verify_tls;
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_USE_SSL),
                      static_cast<long>(settings.use_tls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_SSL_VERIFYPEER), verify ? 1L : 0L);
  checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_SSL_VERIFYHOST), verify ? 2L : 0L);
  if (!verify) return;
  // libcurl keeps the CA store it loaded in the multi handle for a day; a transfer reads
  // the store as it is now, so a changed CA file or directory counts from the next one.
  const CURLcode cache_code = curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  // A libcurl older than 7.87 has no such cache.
  if (cache_code != CURLE_OK && cache_code != CURLE_UNKNOWN_OPTION) {
    throw_easy_setopt_failure("CURLOPT_CA_CACHE_TIMEOUT", cache_code);
  }
  const bool named = !settings.ca_path.empty() || !settings.ca_file.empty();
  // The CA file (the application's, else libcurl's built-in bundle) comes from the
  // process's cache, parsed again only when the file has changed: parsing a system-sized
  // bundle at every handshake held the loop for milliseconds each time. A file the cache
  // cannot read is left to libcurl, which reports why.
  const std::string ca_file = named ? settings.ca_file : builtin_ca_file(handle);
  tls_context_.ca_file = ca_file.empty() ? nullptr : CaFileCache::process().certificates(ca_file);
  tls_context_.name = settings.cn;
  if (!tls_context_.empty()) {
    const CURLcode code = add_tls_context_setup(handle, tls_context_);
    if (code != CURLE_OK) {
      char message[1024];
      snprintf(message, sizeof message, "add_tls_context_setup failed: %s",
               curl_easy_strerror(code));
      throw std::runtime_error(message);
    }
  }
  if (tls_context_.ca_file) {
    checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_CAINFO), static_cast<const char*>(nullptr));
  } else if (named) {
    checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_CAINFO),
                        settings.ca_file.empty() ? nullptr : settings.ca_file.c_str());
  }
  // What the application names replaces libcurl's built-in store (bundle and directory)
  // instead of adding to it.
  if (named) {
    checked_easy_setopt(handle, WENVO_OPTION(CURLOPT_CAPATH),
                        settings.ca_path.empty() ? nullptr : settings.ca_path.c_str());
  }
}

}  // namespace wenvo
