// SPDX-License-Identifier: MIT
// Internal: an extra check of the name in a device's TLS certificate.

#ifndef WENVO_SRC_TLS_SSL_HOSTNAME_H_
#define WENVO_SRC_TLS_SSL_HOSTNAME_H_

#include <curl/curl.h>

#include <string>

namespace wenvo {

// Makes the TLS handshake of the easy handle `easy` fail unless the peer certificate's
// subject alternative names (or, without any, its common name) match `cn`, in addition to
// libcurl's own checks. Needs libcurl's OpenSSL backend and peer verification. `cn` is
// read during the handshake: it must stay valid and unchanged for the handle's life.
CURLcode add_ssl_hostname_verification(void* easy, const std::string& cn);

}  // namespace wenvo

#endif  // WENVO_SRC_TLS_SSL_HOSTNAME_H_
