// SPDX-License-Identifier: MIT
#include "diagnostics.h"

#include <cstdio>
#include <stdexcept>

namespace wenvo {

const char* log_prefix(int priority) {
  switch (priority) {
    case kLogError:
      return "<3>";
    case kLogWarning:
      return "<4>";
    default:
      return "<6>";
  }
}

void write_log_line(int priority, const char* format, va_list args) {
  fputs(log_prefix(priority), stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

void LogSink::write(int priority, bool stderr_only, const char* format, va_list args) {
  if (!callback_ || stderr_only) {
    write_log_line(priority, format, args);
    return;
  }
  va_list copy;
  va_copy(copy, args);
  char line[1024];
  vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  try {
    callback_.call(priority, line);
  } catch (...) {
    write_log_line(priority, format, args);
  }
}

const char* connection_state_name(ConnectionState state) noexcept {
  switch (state) {
    case ConnectionState::kIdle:
      return "idle";
    case ConnectionState::kConnecting:
      return "connecting";
    case ConnectionState::kStreaming:
      return "streaming";
    case ConnectionState::kWaitingToReconnect:
      return "waiting to reconnect";
    case ConnectionState::kFailed:
      return "failed";
  }
  return "unknown";
}

const char* failure_kind_name(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::kNone:
      return "none";
    case FailureKind::kConnect:
      return "connect";
    case FailureKind::kResolve:
      return "resolve";
    case FailureKind::kTls:
      return "tls";
    case FailureKind::kHttpStatus:
      return "http status";
    case FailureKind::kClosed:
      return "closed";
    case FailureKind::kProtocol:
      return "protocol";
    case FailureKind::kNoFrames:
      return "no frames";
    case FailureKind::kSetup:
      return "setup";
    case FailureKind::kNoMemory:
      return "no memory";
    case FailureKind::kCallback:
      return "callback";
  }
  return "unknown";
}

void throw_multi_setopt_failure(const char* name, CURLMcode code) {
  char message[1024];
  snprintf(message, sizeof message, "curl_multi_setopt(%s) failed: %s", name,
           curl_multi_strerror(code));
  throw std::runtime_error(message);
}

void throw_easy_setopt_failure(const char* name, CURLcode code) {
  char message[1024];
  snprintf(message, sizeof message, "curl_easy_setopt(%s) failed: %s", name,
           curl_easy_strerror(code));
  throw std::runtime_error(message);
}

void checked_url_set(CURLU* url, CURLUPart part, const char* name, const char* content) {
  const CURLUcode code = curl_url_set(url, part, content, 0);
  if (code == CURLUE_OK) return;
  char message[1024];
  snprintf(message, sizeof message, "curl_url_set(%s) failed with error code %d", name,
           static_cast<int>(code));
  throw std::invalid_argument(message);
}

}  // namespace wenvo
