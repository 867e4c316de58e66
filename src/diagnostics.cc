// SPDX-License-Identifier: MIT
#include "diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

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

namespace {

// Writes all of `text` to stderr's descriptor, retrying after a signal and after a short
// write. A full non-blocking descriptor loses the rest rather than having the loop thread
// spin on it; a blocking one blocks as stdio would.
void write_to_stderr(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, size);
    if (n > 0) {
      text += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace

void write_log_line(int priority, const char* format, va_list args) {
  // One write() for the whole line: with consumers on several threads, the prefix, the text
  // and the line feed written apart were torn by other threads' lines.
  const int saved_errno = errno;
  const char* const prefix = log_prefix(priority);
  const std::size_t prefix_size = std::strlen(prefix);
  char line[1024];
  std::memcpy(line, prefix, prefix_size);
  va_list copy;
  va_copy(copy, args);
  const int text_size = std::vsnprintf(line + prefix_size, sizeof line - prefix_size, format, copy);
  va_end(copy);
  if (text_size < 0) {
    errno = saved_errno;
    return;
  }
  std::string longer;
  char* whole = line;
  std::size_t size = prefix_size + static_cast<std::size_t>(text_size);
  if (size + 1 >= sizeof line) {
    try {
      longer.resize(size + 1);
      std::memcpy(longer.data(), prefix, prefix_size);
      std::vsnprintf(longer.data() + prefix_size, longer.size() - prefix_size, format, args);
      whole = longer.data();
    } catch (const std::bad_alloc&) {
      size = sizeof line - 1;  // out of memory: the line as far as the buffer holds it
    }
  }
  whole[size] = '\n';
  // Text the application left in stderr's stdio buffer comes first.
  std::fflush(stderr);
  write_to_stderr(whole, size + 1);
  errno = saved_errno;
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
