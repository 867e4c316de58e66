// SPDX-License-Identifier: MIT
#include "ssl_context.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace wenvo {
namespace {

// Only the context's verification parameters are touched: every connection made from the
// context inherits them, and chain verification then checks the name (subject alternative
// names first, the common name only when there are none).
CURLcode require_name(SSL_CTX* context, const std::string& name) {
  X509_VERIFY_PARAM* const param = SSL_CTX_get0_param(context);
  // An address is matched against the certificate's IP entries, anything else as a name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1) return CURLE_OK;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1) {
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// libcurl calls this once per new TLS context, before it loads the CA store into the
// context's own store (a CA directory, its flags). The shared certificates go into that
// store too: the context's store stays its own, so nothing libcurl writes reaches another
// thread's handshake, and adding parsed certificates costs a fraction of parsing them.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* userptr) {
  const auto* const setup = static_cast<const TlsContextSetup*>(userptr);
  auto* const context = static_cast<SSL_CTX*>(ssl_context);
  if (setup->ca_file && !setup->ca_file->add_to(SSL_CTX_get_cert_store(context))) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  if (!setup->name.empty()) return require_name(context, setup->name);
  return CURLE_OK;
}

}  // namespace

CURLcode add_tls_context_setup(void* easy, const TlsContextSetup& setup) {
  if (setup.empty()) return CURLE_BAD_FUNCTION_ARGUMENT;
  CURLcode code = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  if (code != CURLE_OK) return code;
  code = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &setup);
  if (code != CURLE_OK) return code;
  code = curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  if (code != CURLE_OK) return code;
  return curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
}

}  // namespace wenvo
