// SPDX-License-Identifier: MIT
// One transfer of the device URL: an easy handle with its own error buffer, the TLS name its
// certificate must carry and a reference to the URL object it reads, built from the transfer
// settings. Knows nothing of the loop, of frames or of the engine.

#ifndef WENVO_SRC_TRANSFER_H_
#define WENVO_SRC_TRANSFER_H_

#include <curl/curl.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "ssl_context.h"

namespace wenvo {

class LoopClient;

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;
// The device URL, shared by the engine and every transfer configured with it: an object
// replaced by set_host() lives on while a handle that may read it does.
using SharedUrl = std::shared_ptr<CURLU>;

using WriteFunction = ssize_t (*)(char*, size_t, size_t, void*);

// The bytes from the write data's start that a delivery reads: the loop bridge starts
// fetching them before it drives the transfer's socket, so they are there by the time
// libcurl has read the socket and calls the write callback.
inline constexpr std::size_t kWriteDataHotBytes = 256;

inline constexpr unsigned long kHttpAuthMask = 0xFFFFFFEFUL;  // CURLAUTH_ANY cut to 32 bits

// How a transfer authenticates: the user name and password set_host() gave, and the HTTP
// authentication methods libcurl may pick from.
struct Credentials {
  std::string username;
  std::string password;
  unsigned long auth_mask = kHttpAuthMask;
};

// Whether and how a transfer uses TLS. Empty texts: none given (the host's name is checked,
// libcurl's default CA store is used).
struct TlsSettings {
  bool use_tls = false;
  bool verify_tls = true;
  std::string cn;
  std::string ca_path;
  std::string ca_file;
};

// What a transfer is built from: the consumer's own settings, by reference, read during the
// set-up only.
struct TransferSettings {
  const Credentials& credentials;
  const TlsSettings& tls;
  long connect_timeout_ms;
  // Called with `write_data` as its data until the transfer is retired, then with null.
  WriteFunction write_function;
  void* write_data;
};

class Transfer {
 public:
  // Configures `easy` (not null) to stream `url` under `settings`; throws std::runtime_error
  // naming the option libcurl refused.
  Transfer(CurlEasyPtr easy, SharedUrl url, const TransferSettings& settings);
  // A handle that is only fed by hand: configured with nothing.
  explicit Transfer(CurlEasyPtr easy) : easy_(std::move(easy)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_.get(); }
  // libcurl's text of the transfer's last failure; empty when it left none.
  const char* error_text() const { return error_; }
  // The errno of the transfer's last socket() when it failed (EMFILE, ENFILE...), else 0:
  // libcurl reports such a failure as a refused connection with no error number.
  int socket_errno() const { return socket_errno_; }
  // Hands the handle back (for reuse by tests); the transfer is empty afterwards.
  CurlEasyPtr release() { return std::move(easy_); }

  // Whom the transfer's bytes and end reach: the settings' write data and the client that
  // added it to a multi handle. Null once the transfer is retired, so that what libcurl
  // still does with it reaches nobody, also after its consumer is gone. libcurl hands the
  // write data itself to the write callback, which so reads nothing of the transfer.
  void* write_target() const { return write_target_; }
  // The HTTP status of the response being received, 0 before any (and for a handle fed by
  // hand). Taken from libcurl as each header line arrives, so that a delivery of body bytes
  // reads it here rather than asking libcurl every time.
  long status() const { return status_; }
  LoopClient* client() const { return client_; }
  // libcurl reads the write data afresh for each delivery it starts; one that is running
  // (in pieces of at most CURL_MAX_WRITE_SIZE) goes on with the pointer it read, so the
  // write callback must not let libcurl go on once its data may be gone.
  void forget_owner();
  // The socket libcurl last asked the loop bridge to watch for the transfer, kept while
  // libcurl does not watch it (paused); CURL_SOCKET_BAD before the first.
  curl_socket_t watched_socket() const { return socket_; }
  void set_watched_socket(curl_socket_t socket) { socket_ = socket; }
  // The multi handle the transfer is attached to, kept by the loop bridge; null when none.
  CURLM* attached_multi() const { return attached_multi_; }
  void attach(CURLM* multi, LoopClient* client) {
    attached_multi_ = multi;
    client_ = client;
  }
  void detach() { attached_multi_ = nullptr; }

 private:
  void configure_tls(const TlsSettings& settings);
  static curl_socket_t open_socket(void* transfer, curlsocktype purpose, curl_sockaddr* address);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* transfer);

  // The handle, the write target and the status first, which deliveries read until their
  // stream's first frame (later ones read nothing of the transfer); the texts, read only on
  // a failure, after them.
  CurlEasyPtr easy_;
  void* write_target_ = nullptr;
  long status_ = 0;
  LoopClient* client_ = nullptr;
  CURLM* attached_multi_ = nullptr;
  int socket_errno_ = 0;
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  SharedUrl url_;
  // What libcurl's TLS context callback adds: the name (a copy, so that set_cn() cannot
  // change a transfer already set up) and the CA file's shared certificates.
  TlsContextSetup tls_context_;
  char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace wenvo

#endif  // WENVO_SRC_TRANSFER_H_
