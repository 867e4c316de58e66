// SPDX-License-Identifier: MIT
#include "ssl_hostname.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace wenvo {
namespace {

// libcurl calls this once per new TLS context, before it loads the CA store; the store may
// be replaced after it, so only the context's verification parameters are touched. Every
// connection made from the context inherits them, and chain verification then checks the
// name (subject alternative names first, the common name only when there are none).
CURLcode on_ssl_context(CURL*, void* ssl_context, void* userptr) {
  const auto* const name = static_cast<const std::string*>(userptr);
  X509_VERIFY_PARAM* const param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(ssl_context));
  // An address is matched against the certificate's IP entries, anything else as a name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name->c_str()) == 1) return CURLE_OK;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name->data(), name->size()) != 1) {
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

}  // namespace

CURLcode add_ssl_hostname_verification(void* easy, const std::string& cn) {
  if (cn.empty()) return CURLE_BAD_FUNCTION_ARGUMENT;
  CURLcode code = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  if (code != CURLE_OK) return code;
  code = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &cn);
  if (code != CURLE_OK) return code;
  // libcurl picks a cached connection or TLS session without regard to this check, and
  // neither goes through a new handshake's verification: the transfer takes neither.
  code = curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  if (code != CURLE_OK) return code;
  return curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
}

}  // namespace wenvo
