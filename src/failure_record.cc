// SPDX-License-Identifier: MIT
#include "failure_record.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace wenvo {

FailureKind classify_completion(CURLcode result, long status) {
  if (status != 0) {
    return status >= 200 && status <= 299 ? FailureKind::kClosed : FailureKind::kHttpStatus;
  }
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::kResolve;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
      return FailureKind::kTls;
    case CURLE_OUT_OF_MEMORY:
      return FailureKind::kNoMemory;
    default:
      // No reply, a reply cut short, a connection that broke.
      return FailureKind::kClosed;
  }
}

FailureKind stream_failure_kind(int code) {
  switch (code) {
    case kErrorProtocol:
      return FailureKind::kProtocol;
    case kErrorNoMemory:
      return FailureKind::kNoMemory;
    default:
      return FailureKind::kCallback;
  }
}

void FailureRecord::set_report_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(text_, sizeof text_, format, args);
  va_end(args);
}

void FailureRecord::record(FailureKind kind, int code, const char* text) {
  last_.kind = kind;
  last_.code = code;
  snprintf(last_.text, sizeof last_.text, "%s", text ? text : text_);
}

void FailureRecord::record_completion(CURLcode result, long status, int code, const char* curl_text,
                                      int socket_errno) {
  if (socket_errno != 0) {
    // libcurl says only that it could not connect; no connection was even tried. A socket
    // that could not be opened (out of descriptors) is a local set-up failure.
    set_report_text("Could not open a socket: %s", strerror(socket_errno));
  } else {
    // libcurl leaves the text of a failure it recovered from in the buffer, such as a dead
    // kept-alive connection that it silently replaced; a completed transfer reports none.
    set_report_text("%s", result == CURLE_OK ? "" : curl_text);
  }
  const FailureKind kind =
      socket_errno != 0 ? FailureKind::kSetup : classify_completion(result, status);
  char text[kFailureTextSize];
  if (kind == FailureKind::kHttpStatus) {
    snprintf(text, sizeof text, "HTTP status %ld", status);
  } else if (text_[0] != '\0') {
    snprintf(text, sizeof text, "%s", text_);
  } else if (status != 0) {
    snprintf(text, sizeof text, "The device ended the stream (HTTP status %ld)", status);
  } else {
    snprintf(text, sizeof text, "%s", curl_easy_strerror(result));
  }
  record(kind, code, text);
}

}  // namespace wenvo
