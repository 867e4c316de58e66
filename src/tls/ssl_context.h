// SPDX-License-Identifier: MIT
// Internal: what a transfer adds to libcurl's set-up of a TLS context: an extra check of the
// name in the device's certificate, and CAs from the process's shared cache.

#ifndef WENVO_SRC_TLS_SSL_CONTEXT_H_
#define WENVO_SRC_TLS_SSL_CONTEXT_H_

#include <curl/curl.h>

#include <memory>
#include <string>

#include "ca_store.h"

namespace wenvo {

struct TlsContextSetup {
  // Not empty: the peer certificate's subject alternative names (or, without any, its common
  // name) must match it, in addition to libcurl's own checks.
  std::string name;
  // Set: the CAs of the CA file, put into each new context's store in place of libcurl's
  // loading of the file (which the caller then leaves unset).
  std::shared_ptr<const CaCertificates> ca_file;

  bool empty() const { return name.empty() && !ca_file; }
};

// Has libcurl apply `setup` to every TLS context of the easy handle `easy`. Needs libcurl's
// OpenSSL backend and peer verification. `setup` is read during the handshakes: it must stay
// valid and unchanged for the handle's life. The handle then takes no cached connection or
// TLS session: libcurl picks those without regard to either addition, and neither goes
// through a new handshake's verification.
CURLcode add_tls_context_setup(void* easy, const TlsContextSetup& setup);

}  // namespace wenvo

#endif  // WENVO_SRC_TLS_SSL_CONTEXT_H_
