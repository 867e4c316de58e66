// SPDX-License-Identifier: MIT
// The library's log sink and the fixed tags its log lines carry. Includes only libcurl's and
// the public header and reentry.h; knows nothing of the engine.

#ifndef WENVO_SRC_DIAGNOSTICS_H_
#define WENVO_SRC_DIAGNOSTICS_H_

#include <curl/curl.h>

#include <cstdarg>
#include <utility>

#include "reentry.h"
#include "wenvo/consumer.h"

namespace wenvo {

// The tags that open some of the engine's lines: fixed texts that log readers and the tests
// match, kept as they are when the code moves. They read like function signatures but are
// only tags: several name functions that no longer exist (timer_callback and
// on_socket_activity are the loop bridge's, or gone), and must not be "corrected".
namespace log_tag {
inline constexpr char kConstructor[] = "wenvo::ConsumerImpl::ConsumerImpl(sd_event*)";
inline constexpr char kConnect[] = "void wenvo::ConsumerImpl::connect()";
inline constexpr char kScheduleReconnect[] = "void wenvo::ConsumerImpl::schedule_reconnect()";
inline constexpr char kTimerCallback[] =
    "static int wenvo::ConsumerImpl::timer_callback(CURLM*, long int, void*)";
inline constexpr char kSocketActivity[] =
    "static int wenvo::ConsumerImpl::on_socket_activity(sd_event_source*, int, uint32_t, void*)";
inline constexpr char kTimerExpired[] =
    "static int wenvo::ConsumerImpl::on_timer_expired(sd_event_source*, uint64_t, void*)";
inline constexpr char kReportError[] = "void wenvo::ConsumerImpl::report_error(int)";
inline constexpr char kDeliverStates[] = "void wenvo::ConsumerImpl::deliver_states()";
}  // namespace log_tag

// The syslog priority prefix of a line on stderr: "<3>", "<4>" or "<6>".
const char* log_prefix(int priority);

// One line on stderr: the priority prefix, the formatted text, a line feed.
void write_log_line(int priority, const char* format, va_list args);

// Where the engine's lines go: the application's log callback when one is set, else stderr.
// A line the callback throws on goes to stderr instead. The callback may replace itself
// while it runs (CallbackSlot).
class LogSink {
 public:
  // Throws only std::bad_alloc, and then keeps the callback it had.
  void replace(LogCallback callback) { callback_.replace(std::move(callback)); }
  // True while the log callback runs.
  bool running() const { return callback_.running(); }
  // Writes one line; `stderr_only` bypasses the callback (the consumer is going away).
  void write(int priority, bool stderr_only, const char* format, va_list args);

 private:
  CallbackSlot<LogCallback> callback_;
};

[[noreturn]] void throw_multi_setopt_failure(const char* name, CURLMcode code);
[[noreturn]] void throw_easy_setopt_failure(const char* name, CURLcode code);

// Setters that turn a refused option into an exception naming it. `name` is the option's
// symbolic name; WENVO_OPTION(CURLOPT_X) supplies both.
template <typename T>
void checked_multi_setopt(CURLM* multi, CURLMoption option, const char* name, T value) {
  const CURLMcode code = curl_multi_setopt(multi, option, value);
  if (code != CURLM_OK) throw_multi_setopt_failure(name, code);
}

template <typename T>
void checked_easy_setopt(CURL* easy, CURLoption option, const char* name, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw_easy_setopt_failure(name, code);
}

// Throws std::invalid_argument naming the part when libcurl refuses it.
void checked_url_set(CURLU* url, CURLUPart part, const char* name, const char* content);

#define WENVO_OPTION(constant) constant, #constant

}  // namespace wenvo

#endif  // WENVO_SRC_DIAGNOSTICS_H_
