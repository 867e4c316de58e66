// SPDX-License-Identifier: MIT
#include <errno.h>
#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "consumer_impl.h"
#include "frame_envelope.h"
#include "loop_time.h"

// ---- Diagnostics -------------------------------------------------------------------------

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

#define WENVO_STRINGIZE_(x) #x
#define WENVO_STRINGIZE(x) WENVO_STRINGIZE_(x)

const char* version() noexcept {
  return WENVO_STRINGIZE(WENVO_CONSUMER_VERSION_MAJOR) "." WENVO_STRINGIZE(
      WENVO_CONSUMER_VERSION_MINOR) "." WENVO_STRINGIZE(WENVO_CONSUMER_VERSION_PATCH);
}

}  // namespace wenvo

// ---- Body write callback -----------------------------------------------------------------

// Kept at global scope: its assertion names it as libcurl's write callback, unqualified.
static ssize_t curl_write_function(char* data, size_t size, size_t nmemb, void* userp) {
  assert(size == 1);
  auto* const engine = static_cast<wenvo::ConsumerImpl*>(userp);
  // Paused: libcurl keeps the bytes, stops reading the socket and hands the same bytes over
  // again once the transfer is unpaused.
  if (engine->take_body_bytes(data, nmemb) == wenvo::ConsumerImpl::BodyBytes::kHandedBack) {
    return static_cast<ssize_t>(CURL_WRITEFUNC_PAUSE);
  }
  // Every other byte counts as taken, also after the frame loop closed the stream: the
  // transfer is then already detached from the engine.
  return static_cast<ssize_t>(nmemb);
}

namespace wenvo {

WriteFunction body_write_function() { return &curl_write_function; }

namespace {

// The defaults the public header states are the engine's own.
static_assert(kDefaultFloodLimit == kFloodThreshold + 1);
static_assert(kDefaultFrameTimeout == kFrameTimeout);
static_assert(kDefaultFirstFrameTimeout.count() == 0);
static_assert(kDefaultConnectTimeout == kConnectTimeout);
static_assert(kDefaultMaxReconnectAttempts == kMaxReconnectAttempts);
static_assert(kDefaultReconnectDelay == kReconnectDelay);

constexpr char kFloodText[] = "Frame flood detected, closing connection.";
constexpr char kInvalidFrameText[] = "Invalid protobuf blob received from producer";

std::uint32_t read_le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// ---- Engine log lines --------------------------------------------------------------------

// Every line the engine writes goes through here. The log callback may call disconnect() or
// connect() (both end the current stream) or destroy the consumer, so a line is followed by
// the same check a delivery to the data callback gets: false when the stream that was current
// before the line is gone or the consumer is going away. A caller that goes on after its line
// (delivering, reconnecting, arming a timer, reporting) writes
//   if (!log_warning(...)) return;
// and so leaves the course to the application's own call.
bool ConsumerImpl::log_line(int priority, const char* format, va_list args) {
  const StreamMark stream = release_.mark_stream();
  // While the consumer is going away nobody is called back.
  log_sink_.write(priority, release_.destroy_requested(), format, args);
  return release_.stream_current(stream);
}

bool ConsumerImpl::log_at(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool current = log_line(priority, format, args);
  va_end(args);
  return current;
}

bool ConsumerImpl::log_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool current = log_line(kLogError, format, args);
  va_end(args);
  return current;
}

bool ConsumerImpl::log_warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool current = log_line(kLogWarning, format, args);
  va_end(args);
  return current;
}

bool ConsumerImpl::log_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool current = log_line(kLogInfo, format, args);
  va_end(args);
  return current;
}

// ---- Construction and teardown -----------------------------------------------------------

ConsumerImpl::ConsumerImpl(sd_event* event) : event_(sd_event_ref(event)) {
  // Engines made in the same microsecond still draw apart.
  budget_ = ReconnectBudget(monotonic_usec() ^ (reinterpret_cast<std::uintptr_t>(this) << 16));
  try {
    if (!bridge_.open(event_)) {
      log_error("%s: Failed to initialize CURLM handle (curl_multi_init returned NULL).",
                log_tag::kConstructor);
      throw std::system_error(-1, std::generic_category(), "curl_multi_init");
    }

    const std::pair<sd_event_source**, sd_event_time_handler_t> timers[] = {
        {&reconnect_timer_source_, &on_reconnect_timer},
    };
    for (const auto& [source, handler] : timers) {
      int r = sd_event_add_time(event_, source, CLOCK_MONOTONIC, 0, 1000, handler, this);
      if (r < 0) throw std::system_error(-r, std::generic_category(), "sd_event_add_time");
      r = sd_event_source_set_enabled(*source, SD_EVENT_OFF);
      if (r < 0) {
        throw std::system_error(-r, std::generic_category(), "sd_event_source_set_enabled");
      }
    }

    frame_timer_.open(event_, &on_frame_timeout, this);

    int r = sd_event_add_defer(event_, &deferred_cleanup_source_, &on_deferred_cleanup, this);
    if (r < 0) throw std::system_error(-r, std::generic_category(), "sd_event_add_defer");
    r = sd_event_source_set_enabled(deferred_cleanup_source_, SD_EVENT_OFF);
    if (r < 0) {
      throw std::system_error(-r, std::generic_category(), "sd_event_source_set_enabled");
    }
  } catch (...) {
    bridge_.close();
    release_loop_resources();
    throw;
  }
}

ConsumerImpl::~ConsumerImpl() {
  // Nobody is called back any more, the log callback included.
  release_.mark_destroy_requested();
  reset_connection();
  // The loop stays valid until the multi handle's cleanup, which may still call back, has
  // returned.
  bridge_.close();
  release_loop_resources();
}

void ConsumerImpl::release_loop_resources() {
  // Unreferencing a pending defer source removes it, so no cleanup runs against a
  // released engine.
  for (sd_event_source** source : {&reconnect_timer_source_, &deferred_cleanup_source_}) {
    *source = sd_event_source_unref(*source);
  }
  frame_timer_.close();
  event_ = sd_event_unref(event_);
}

void ConsumerImpl::destroy(std::unique_ptr<ConsumerImpl> engine) {
  if (engine && engine->release_.dispatching()) {
    ConsumerImpl* const raw = engine.get();
    raw->release_.keep_until_dispatch_ends(std::move(engine));
  }
}

void ConsumerImpl::reset_connection() {
  release_.end_stream();
  bridge_.drop_sockets();
  bridge_.stop_timer();
  const int r = sd_event_source_set_enabled(reconnect_timer_source_, SD_EVENT_OFF);
  if (r < 0) log_warning("sd_event_source_set_enabled: %s", strerror(-r));
  frame_timer_.stop();

  if (transfer_) {
    // Inside libcurl's callbacks the removal is always refused, so it is not tried: the
    // handle is retired attached, and its cleanup, on a later pass of the loop, detaches it.
    // A removal refused elsewhere is logged. The handle is parked before the line is
    // logged, so a log callback that tears down again finds nothing left.
    const bool inside = bridge_.inside_libcurl();
    // connect() reserved the room, so parking the handle cannot fail.
    const CURLMcode code = bridge_.retire(std::move(transfer_));
    sd_event_source_set_enabled(deferred_cleanup_source_, SD_EVENT_ONESHOT);
    if (code != CURLM_OK && !inside) {
      log_warning("curl_multi_remove_handle failed: %s", curl_multi_strerror(code));
    }
  }

  receive_buffer_.clear();
  frame_times_.clear();
  first_data_time_.reset();
  last_delivery_.reset();
  redelivered_bytes_ = 0;
}

int ConsumerImpl::on_deferred_cleanup(sd_event_source*, void* userdata) {
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  assert(!self->bridge_.inside_libcurl());
  // A handle whose removal libcurl refused inside its callbacks is detached here, outside
  // them.
  self->bridge_.free_retired();
  // What one large frame made the buffer grow to goes with the connection. Here, outside
  // the frame loop, no payload can still point into it.
  if (self->receive_buffer_.empty() && self->receive_buffer_.capacity() > kKeptBufferCapacity) {
    std::vector<unsigned char>().swap(self->receive_buffer_);
  }
  if (self->connect_pending_ || self->pause_change_pending_ || !self->pending_states_.empty()) {
    const DispatchScope scope(self->release_);
    if (self->connect_pending_) self->run_deferred_connect();
    if (self->pause_change_pending_ && !self->release_.destroy_requested()) {
      self->apply_pause_change();
    }
    if (!self->release_.destroy_requested()) self->deliver_states();
  }
  return 0;
}

// The work a later pass of the loop does: the deferred cleanup, a deferred connect() and the
// state changes for the state callback share one defer source.
void ConsumerImpl::request_deferred_work() {
  const int r = sd_event_source_set_enabled(deferred_cleanup_source_, SD_EVENT_ONESHOT);
  if (r < 0) log_warning("sd_event_source_set_enabled: %s", strerror(-r));
}

void ConsumerImpl::run_deferred_connect() {
  connect_pending_ = false;
  reset_connection();
  if (try_connect()) return;
  report_error(FailureKind::kSetup, kCodeSetup);
}

// connect() for the engine's own attempts: a failure leaves its reason in error_buffer_.
// True also when a log line of the set-up let the application take over (disconnect(),
// connect() or destruction from the log callback): its own call decides what follows.
bool ConsumerImpl::try_connect() {
  const StreamMark stream = release_.mark_stream();
  try {
    connect();
    return true;
  } catch (const std::exception& e) {
    snprintf(error_buffer_, sizeof error_buffer_, "%s", e.what());
  } catch (...) {
    snprintf(error_buffer_, sizeof error_buffer_, "unknown failure");
  }
  return !release_.stream_current(stream);
}

void ConsumerImpl::set_state(ConnectionState state, const Failure* cause, bool force) {
  if (stats_.state == state && !force) return;
  stats_.state = state;
  if (!state_callback_) return;
  try {
    StateChange& change = pending_states_.emplace_back();
    change.state = state;
    if (cause) change.failure = *cause;
    change.attempt = static_cast<unsigned>(budget_.attempts());
    change.stats = stats_;
  } catch (const std::bad_alloc&) {
    log_warning("State change to %s not delivered: out of memory", connection_state_name(state));
    return;
  }
  request_deferred_work();
}

// Hands the changes queued so far to the state callback; changes the callback causes wait
// for the next pass, so a callback that reconnects on every change cannot hold the loop.
void ConsumerImpl::deliver_states() {
  std::vector<StateChange> changes;
  changes.swap(pending_states_);
  for (const StateChange& change : changes) {
    if (release_.destroy_requested() || !state_callback_) return;
    try {
      state_callback_.call(change);
    } catch (const std::exception& e) {
      log_error("%s: the state callback threw: %s", log_tag::kDeliverStates, e.what());
    } catch (...) {
      log_error("%s: the state callback threw an unknown exception", log_tag::kDeliverStates);
    }
  }
}

void ConsumerImpl::replace_url(CurlUrlPtr url) {
  // A handle configured with the previous object holds its own reference to it.
  url_ = SharedUrl(std::move(url));
}

void ConsumerImpl::replace_data_callback(DataCallback callback) {
  data_callback_.replace(std::move(callback));
}

void ConsumerImpl::replace_error_callback(ErrorCallback callback) {
  error_callback_.replace(std::move(callback));
}

void ConsumerImpl::replace_log_callback(LogCallback callback) {
  log_sink_.replace(std::move(callback));
}

void ConsumerImpl::replace_state_callback(StateChangeCallback callback) {
  state_callback_.replace(std::move(callback));
  // Changes queued for a callback that is gone are not for its successor.
  if (!state_callback_) pending_states_.clear();
}

// ---- Connect -----------------------------------------------------------------------------

void ConsumerImpl::connect() {
  assert(!bridge_.inside_libcurl() && "libcurl may not be entered from its callbacks");
  active_limits_ = limits_;
  const CURLUcode url_code =
      curl_url_set(url_.get(), CURLUPART_SCHEME, use_tls_ ? "https" : "http", 0);
  if (url_code != CURLUE_OK && !log_warning("curl_url_set: %s", curl_url_strerror(url_code))) {
    return;
  }

  // A handle retired from inside libcurl may still be attached; detach it before a new
  // transfer starts, so that every byte the write callback sees belongs to transfer_.
  bridge_.detach_attached();
  bridge_.reserve_retired();
  frame_times_.reset(active_limits_.flood_limit);
  CurlEasyPtr handle(curl_easy_init());
  if (!handle) {
    log_error("%s: Failed to initialize cURL easy handle.", log_tag::kConnect);
    throw std::runtime_error("cURL easy handle initialization failed.");
  }
  const TransferSettings settings{username_,  password_,
                                  auth_mask_, active_limits_.connect_timeout_ms,
                                  use_tls_,   verify_tls_,
                                  cn_,        ca_path_,
                                  ca_file_,   &curl_write_function,
                                  this};
  transfer_ = std::make_unique<Transfer>(std::move(handle), url_, settings);
  Transfer* const transfer = transfer_.get();

  const CURLMcode code = bridge_.add(*transfer);
  if (code != CURLM_OK) {
    log_error("%s: Failed to add easy handle to multi handle: %s", log_tag::kConnect,
              curl_multi_strerror(code));
    transfer_.reset();
    throw std::runtime_error("cURL multi add handle failed.");
  }
  ++stats_.transfers_started;
  // A log callback may have torn the new transfer down while libcurl added it.
  if (transfer_.get() != transfer) return;
  set_state(ConnectionState::kConnecting);
  frame_timer_.arm_first_frame(active_limits_.first_frame_timeout, paused_);
}

// Both run inside a dispatch scope: a log callback may destroy the consumer meanwhile, and
// the engine is then released when the call returns, not under its feet.
void ConsumerImpl::connect_from_application() {
  const DispatchScope scope(release_);
  budget_.restart();
  if (bridge_.inside_libcurl() || log_sink_.running()) {
    // libcurl may not be entered from its own callbacks: the new transfer is set up on a
    // later pass of the loop, and nothing more of the current one is delivered.
    reset_connection();
    connect_pending_ = true;
    set_state(ConnectionState::kConnecting);
    request_deferred_work();
    return;
  }
  connect_pending_ = false;
  reset_connection();
  try {
    connect();
  } catch (...) {
    set_state(ConnectionState::kIdle);
    throw;
  }
}

void ConsumerImpl::disconnect_from_application() {
  const DispatchScope scope(release_);
  connect_pending_ = false;
  reset_connection();
  set_state(ConnectionState::kIdle);
}

// ---- Completion and reconnection ---------------------------------------------------------

void ConsumerImpl::process_curl_messages() {
  while (const CURLMsg* const message = bridge_.next_message()) {
    if (message->msg != CURLMSG_DONE) continue;
    // A transfer that the frame loop retired from inside libcurl can still finish within
    // the same action; it has been dealt with already.
    if (current_easy() == nullptr || message->easy_handle != current_easy()) continue;
    if (!finish_transfer(message->data.result)) return;
  }
}

std::optional<std::int64_t> ConsumerImpl::completion_code() {
  CURL* const easy = current_easy();
  long status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
  if (status != 0) return status;
  long os_errno = 0;
  const CURLcode result = curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  if (result == CURLE_OK) return -static_cast<std::int64_t>(os_errno);
  if (!log_warning("Failed to get CURLINFO_OS_ERRNO: %s", curl_easy_strerror(result))) {
    return std::nullopt;
  }
  return -EIO;
}

bool ConsumerImpl::finish_transfer(CURLcode result) {
  // libcurl leaves the text of a failure it recovered from in the buffer, such as a dead
  // kept-alive connection that it silently replaced; a completed transfer reports none.
  snprintf(error_buffer_, sizeof error_buffer_, "%s",
           result == CURLE_OK ? "" : transfer_->error_text());
  const std::optional<std::int64_t> code = completion_code();
  if (!code) return false;
  stats_.last_completion_code = *code;
  const long status = *code > 0 ? static_cast<long>(*code) : 0;
  record_completion(result, status, static_cast<int>(*code));
  // A transfer that delivered a frame did not fail as an attempt: its end is no warning.
  const bool streamed = stats_.state == ConnectionState::kStreaming;

  reset_connection();
  if (!active_limits_.is_final_status(*code) && attempts_remain()) {
    schedule_reconnect();
    if (!streamed) warn_reconnecting();
    return false;
  }
  report_error(static_cast<int>(*code));
  return !release_.destroy_requested();
}

void ConsumerImpl::record_completion(CURLcode result, long status, int code) {
  const FailureKind kind = classify_completion(result, status);
  char text[kFailureTextSize];
  if (kind == FailureKind::kHttpStatus) {
    snprintf(text, sizeof text, "HTTP status %ld", status);
  } else if (error_buffer_[0] != '\0') {
    snprintf(text, sizeof text, "%s", error_buffer_);
  } else if (status != 0) {
    snprintf(text, sizeof text, "The device ended the stream (HTTP status %ld)", status);
  } else {
    snprintf(text, sizeof text, "%s", curl_easy_strerror(result));
  }
  record_failure(kind, code, text);
}

// After the reconnect timer is armed: a log callback that disconnects, connects or destroys
// meanwhile finds the engine in its waiting state.
void ConsumerImpl::warn_reconnecting() {
  if (stats_.state != ConnectionState::kWaitingToReconnect) return;
  const double seconds =
      std::chrono::duration<double>(
          std::chrono::duration_cast<std::chrono::milliseconds>(armed_reconnect_wait_))
          .count();
  const int next = budget_.next_attempt();
  if (active_limits_.max_attempts == 0) {
    log_warning("Transfer failed: %s; reconnecting in %g s (attempt %d).", stats_.last_failure.text,
                seconds, next);
  } else {
    log_warning("Transfer failed: %s; reconnecting in %g s (attempt %d of %d).",
                stats_.last_failure.text, seconds, next, active_limits_.max_attempts);
  }
}

void ConsumerImpl::schedule_reconnect() {
  assert(!transfer_ && "a reconnection is scheduled after the teardown");
  armed_reconnect_wait_ = budget_.next_wait(active_limits_);
  if (const auto failure = arm_after(event_, reconnect_timer_source_, armed_reconnect_wait_)) {
    // A timer that cannot be armed leaves the engine idle, unless the log callback took over.
    if (log_error("%s: %s: %s", log_tag::kScheduleReconnect, failure->call,
                  strerror(failure->error))) {
      set_state(ConnectionState::kIdle, &stats_.last_failure);
    }
    return;
  }
  set_state(ConnectionState::kWaitingToReconnect, &stats_.last_failure);
}

// ---- Attempt budget ----------------------------------------------------------------------
// The count itself and the backoff live in budget_; the engine adds the stats and the line.

bool ConsumerImpl::attempts_remain() const { return budget_.remain(active_limits_); }

void ConsumerImpl::count_attempt() {
  budget_.count();
  ++stats_.reconnect_attempts;
}

bool ConsumerImpl::stream_data_resumed() {
  const int attempts = budget_.attempts();
  budget_.restart();
  return log_info("Receiving data again after %d reconnection attempts.", attempts);
}

// libcurl ran out of memory in its own bookkeeping (its socket or timer records, say): the
// transfer may be left with nothing that drives it, and the multi handle is not fit for
// another one (libcurl 7.88 faults in it later). The transfer ends like one that got no
// response, -ENOMEM as its error number, and the next one gets a fresh multi handle.
void ConsumerImpl::abandon_transfer() {
  if (!transfer_ || release_.destroy_requested()) return;
  stats_.last_completion_code = kCodeNoMemory;
  reset_connection();
  try {
    bridge_.replace_multi();
  } catch (const std::exception& e) {
    if (!log_warning("Keeping the multi handle: %s", e.what())) return;
  }
  if (attempts_remain()) {
    record_failure(FailureKind::kNoMemory, kCodeNoMemory, curl_multi_strerror(CURLM_OUT_OF_MEMORY));
    schedule_reconnect();
    return;
  }
  snprintf(error_buffer_, sizeof error_buffer_, "%s", curl_multi_strerror(CURLM_OUT_OF_MEMORY));
  report_error(FailureKind::kNoMemory, kCodeNoMemory);
}

// An attempt that cannot even be set up counts as failed: the next one follows after the
// usual delay, and once the attempts are used up the failure is reported.
void ConsumerImpl::connect_or_retry() {
  if (try_connect()) return;
  if (attempts_remain()) {
    record_failure(FailureKind::kSetup, kCodeSetup);
    if (!log_warning("Reconnection attempt %d could not be set up: %s", budget_.attempts(),
                     error_buffer_)) {
      return;
    }
    schedule_reconnect();
    return;
  }
  report_error(FailureKind::kSetup, kCodeSetup);
}

int ConsumerImpl::on_reconnect_timer(sd_event_source*, uint64_t, void* userdata) {
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  assert(!self->bridge_.inside_libcurl());
  const DispatchScope scope(self->release_);
  self->reset_connection();
  self->count_attempt();
  self->connect_or_retry();
  return 1;
}

int ConsumerImpl::on_frame_timeout(sd_event_source*, uint64_t, void* userdata) {
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  assert(!self->bridge_.inside_libcurl());
  // Paused, the timeouts are suspended; resume() arms them again.
  if (self->paused_) return 1;
  const DispatchScope scope(self->release_);
  // The first-frame timeout and the no-frames timeout share the source and the notice.
  const TransferLimits& limits = self->active_limits_;
  const bool first_frame = self->frame_timer_.awaiting_first_frame();
  if (!first_frame &&
      self->frame_timer_.postponed(self->stats_.last_frame_usec, limits.frame_timeout)) {
    return 1;
  }
  const double waited =
      std::chrono::duration<double>(first_frame ? limits.first_frame_timeout : limits.frame_timeout)
          .count();
  // A device that never sends a first frame makes no transfer finish, so the first-frame
  // timeout judges the attempts itself, as a finished transfer would.
  if (first_frame && !self->attempts_remain()) {
    self->reset_connection();
    snprintf(self->error_buffer_, sizeof self->error_buffer_, "No frames received in %g seconds.",
             waited);
    self->report_error(FailureKind::kNoFrames, kErrorNoFrames);
    return 1;
  }
  if (!self->log_warning("No frames received in %g seconds, reconnecting.", waited)) return 1;
  self->reset_connection();
  char text[kFailureTextSize];
  snprintf(text, sizeof text, "No frames received in %g seconds", waited);
  self->record_failure(FailureKind::kNoFrames, kErrorNoFrames, text);
  self->count_attempt();
  // The replacement is a change of its own, also from kConnecting to kConnecting.
  self->set_state(ConnectionState::kConnecting, &self->stats_.last_failure, true);
  self->connect_or_retry();
  return 1;
}

void ConsumerImpl::record_failure(FailureKind kind, int code, const char* text) {
  Failure& failure = stats_.last_failure;
  failure.kind = kind;
  failure.code = code;
  snprintf(failure.text, sizeof failure.text, "%s", text ? text : error_buffer_);
}

void ConsumerImpl::report_error(FailureKind kind, int code) {
  if (release_.destroy_requested()) return;
  record_failure(kind, code);
  report_error(code);
}

void ConsumerImpl::report_error(int code) {
  if (release_.destroy_requested()) return;
  ++stats_.error_reports;
  set_state(ConnectionState::kFailed, &stats_.last_failure);
  if (!error_callback_) {
    log_error("%s: no error callback to report failure %d: %s", log_tag::kReportError, code,
              error_buffer_);
    return;
  }
  // libcurl writes into each transfer's own buffer, never into error_buffer_: a transfer
  // the callback starts leaves the text it reads as it is.
  try {
    error_callback_.call(code, static_cast<const char*>(error_buffer_));
  } catch (const std::exception& e) {
    log_error("%s: the error callback threw: %s", log_tag::kReportError, e.what());
  } catch (...) {
    log_error("%s: the error callback threw an unknown exception", log_tag::kReportError);
  }
}

// ---- Socket and timer bridge -------------------------------------------------------------

void ConsumerImpl::libcurl_ready(curl_socket_t socket, int events, const char* tag) {
  assert(!bridge_.inside_libcurl());
  const DispatchScope scope(release_);
  const CURLMcode code = bridge_.socket_action(socket, events);
  if (code != CURLM_OK &&
      !log_error("%s: curl_multi_socket_action failed: %s", tag, curl_multi_strerror(code))) {
    return;
  }
  if (!release_.destroy_requested()) process_curl_messages();
  if (code == CURLM_OUT_OF_MEMORY) abandon_transfer();
}

void ConsumerImpl::bridge_call_failed(int priority, const char* tag, const char* call, int error) {
  if (tag == nullptr) {
    log_at(priority, "%s: %s", call, strerror(error));
  } else {
    log_at(priority, "%s: %s: %s", tag, call, strerror(error));
  }
}

// ---- Frame stream ------------------------------------------------------------------------

void ConsumerImpl::process_receive_buffer(const char* data, size_t size) {
  const DispatchScope scope(release_);
  const LibcurlScope inside(bridge_);
  // Bytes of a transfer that was torn down from inside libcurl, before its cleanup has
  // detached it, belong to a connection the application was told is closed.
  if (!transfer_ || release_.destroy_requested()) return;
  // The body of an error response (401, 404, 500, ...) is no stream: it is neither framed
  // nor taken as a sign of life. Bytes handed over without any status are framed.
  long status = 0;
  curl_easy_getinfo(current_easy(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && (status < 200 || status > 299)) {
    stats_.error_body_bytes += size;
    return;
  }

  try {
    // Stream bytes prove the device alive, unless a first-frame timeout asks for a whole
    // frame: a device that sends part of one must not keep its attempts from running out.
    if (budget_.attempts() != 0 && active_limits_.first_frame_timeout.count() == 0 &&
        !stream_data_resumed()) {
      return;
    }
    if (!first_data_time_) first_data_time_ = clock_now_();

    auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const std::size_t delivered = size;
    // Paused by the log callback meanwhile: none of the bytes is taken.
    if (paused_) {
      pause_stop_ = 0;
      return;
    }
    if (!receive_buffer_.empty()) {
      // Complete the frame that waits in the buffer with just the bytes it still needs;
      // what follows is framed straight from libcurl's bytes.
      std::size_t buffered = receive_buffer_.size();
      if (buffered < kFrameHeaderSize) {
        const std::size_t take = std::min(kFrameHeaderSize - buffered, size);
        receive_buffer_.insert(receive_buffer_.end(), bytes, bytes + take);
        bytes += take;
        size -= take;
        buffered += take;
        if (buffered < kFrameHeaderSize) return;
      }
      const std::uint32_t length = read_le32(receive_buffer_.data());
      if (length > max_frame_size_) return refuse_invalid_frame();
      const std::size_t frame_size = kFrameHeaderSize + length;
      const std::size_t take = std::min(frame_size - buffered, size);
      // Grow geometrically, but never past the frame being assembled, so the capacity stays
      // within the largest frame received.
      const std::size_t needed = buffered + take;
      if (needed > receive_buffer_.capacity()) {
        receive_buffer_.reserve(
            std::min(frame_size, std::max(needed, 2 * receive_buffer_.capacity())));
      }
      receive_buffer_.insert(receive_buffer_.end(), bytes, bytes + take);
      bytes += take;
      size -= take;
      if (receive_buffer_.size() < frame_size) return;
      if (handle_frame(receive_buffer_.data() + kFrameHeaderSize, length) == FrameResult::kStop) {
        return;
      }
      receive_buffer_.clear();
    }

    const std::optional<std::size_t> used = consume_frames(bytes, size);
    if (!used) return;
    if (paused_) {
      // The bytes behind the frame at which the data callback paused go back to libcurl.
      pause_stop_ = delivered - size + *used;
    } else {
      receive_buffer_.insert(receive_buffer_.end(), bytes + *used, bytes + size);
    }
    if (last_delivery_) rearm_frame_timeout();
  } catch (...) {
    // Only allocations can fail here: the callbacks' own exceptions are caught where they
    // are called. Nothing may leave through libcurl.
    close_stream(kCodeNoMemory, "Out of memory while buffering received data");
  }
}

std::optional<std::size_t> ConsumerImpl::consume_frames(const unsigned char* data,
                                                        std::size_t size) {
  std::size_t offset = 0;
  // A data callback that pauses stops the loop behind its frame.
  while (!paused_ && size - offset >= kFrameHeaderSize) {
    const std::uint32_t length = read_le32(data + offset);
    if (length > max_frame_size_) {
      refuse_invalid_frame();
      return std::nullopt;
    }
    if (size - offset - kFrameHeaderSize < length) break;
    if (handle_frame(data + offset + kFrameHeaderSize, length) == FrameResult::kStop) {
      return std::nullopt;
    }
    offset += kFrameHeaderSize + length;
  }
  return offset;
}

ConsumerImpl::FrameResult ConsumerImpl::handle_frame(const unsigned char* message,
                                                     std::uint32_t length) {
  // A log callback may have destroyed the consumer.
  if (release_.destroy_requested()) return FrameResult::kStop;
  const Clock::time_point now = clock_now_();
  while (!frame_times_.empty() && now - frame_times_.front() > kFloodWindow) {
    frame_times_.pop_front();
  }
  const std::size_t flood_limit = active_limits_.flood_limit;
  if (flood_limit != 0 && frame_times_.size() >= flood_limit) {
    ++stats_.floods_detected;
    close_stream(kCodeProtocol, kFloodText);
    return FrameResult::kStop;
  }
  if (flood_limit != 0 && now - *first_data_time_ > kFloodGracePeriod) {
    frame_times_.push_back(now);
  }

  // The payload stays where it arrived: in libcurl's bytes, or in the receive buffer for a
  // frame assembled across deliveries.
  const std::optional<EnvelopePayload> payload = decode_frame_envelope(message, length);
  if (!payload) {
    refuse_invalid_frame();
    return FrameResult::kStop;
  }

  if (budget_.attempts() != 0 && !stream_data_resumed()) return FrameResult::kStop;

  const StreamMark stream = release_.mark_stream();
  if (data_callback_) {
    ++stats_.frames_delivered;
    stats_.payload_bytes += payload->size;
  }
  try {
    data_callback_.call(payload->data, payload->size);
  } catch (const std::exception& e) {
    char text[CURL_ERROR_SIZE];
    snprintf(text, sizeof text, "The data callback threw: %s", e.what());
    data_callback_failed(stream, text);
    return FrameResult::kStop;
  } catch (...) {
    data_callback_failed(stream, "The data callback threw an unknown exception");
    return FrameResult::kStop;
  }
  if (!release_.stream_current(stream)) return FrameResult::kStop;

  // The no-frames timeout runs from the time this frame was found, recorded once the
  // delivery's frames are done: a long data callback does not age the frames behind it.
  last_delivery_ = now;
  set_state(ConnectionState::kStreaming);
  return FrameResult::kContinue;
}

void ConsumerImpl::data_callback_failed(StreamMark stream, const char* text) {
  if (!release_.stream_current(stream)) {
    // The callback closed the stream (or destroyed the consumer) before it threw: there is
    // no stream left to end, so the failure is only logged.
    log_warning("%s", text);
    return;
  }
  close_stream(kCodeCallback, text);
}

void ConsumerImpl::rearm_frame_timeout() {
  // steady_clock reads CLOCK_MONOTONIC, the clock of the loop's time sources. The loop's
  // time of this pass would be stale by however long the data callbacks took.
  const auto since_boot =
      std::chrono::duration_cast<std::chrono::microseconds>(last_delivery_->time_since_epoch());
  last_delivery_.reset();
  const uint64_t now = static_cast<uint64_t>(since_boot.count());
  stats_.last_frame_usec = now;
  frame_timer_.frames_found(now, active_limits_.frame_timeout, paused_);
}

// A frame that does not parse, or announces more than may be buffered for it.
void ConsumerImpl::refuse_invalid_frame() {
  ++stats_.invalid_frames;
  close_stream(kCodeProtocol, kInvalidFrameText);
}

// Reports a failure that ends the stream, then tears the connection down. The callback
// runs first, while the offending bytes are still buffered.
void ConsumerImpl::close_stream(int code, const char* text) {
  snprintf(error_buffer_, sizeof error_buffer_, "%s", text);
  const FailureKind kind = code == kCodeProtocol   ? FailureKind::kProtocol
                           : code == kCodeNoMemory ? FailureKind::kNoMemory
                                                   : FailureKind::kCallback;
  report_error(kind, code);
  if (release_.destroy_requested()) return;
  reset_connection();
}

// ---- Pause and resume --------------------------------------------------------------------

bool ConsumerImpl::loop_call_failed(const char* call, int error) {
  return log_warning("%s: %s", call, strerror(error));
}

void ConsumerImpl::pause_from_application() {
  if (paused_) return;
  paused_ = true;
  stats_.paused = true;
  // The timeouts stop; the timer keeps which of them resume() restarts.
  frame_timer_.suspend();
  if (!transfer_) return;
  if (bridge_.inside_libcurl() || log_sink_.running()) {
    // libcurl may not be entered from its own callbacks. Until the next pass the write
    // callback hands whatever libcurl reads back to it, which pauses the transfer as well.
    pause_change_pending_ = true;
    request_deferred_work();
    return;
  }
  set_libcurl_pause(CURLPAUSE_RECV);
}

void ConsumerImpl::resume_from_application() {
  if (!paused_) return;
  paused_ = false;
  stats_.paused = false;
  // Unpausing makes libcurl call the write callback before it returns, with the bytes that
  // waited: never from inside the application's call.
  pause_change_pending_ = true;
  request_deferred_work();
}

void ConsumerImpl::apply_pause_change() {
  pause_change_pending_ = false;
  CURL* const easy = current_easy();
  if (easy == nullptr) return;
  if (paused_) return set_libcurl_pause(CURLPAUSE_RECV);
  restart_stream_windows();
  set_libcurl_pause(CURLPAUSE_CONT);
}

ConsumerImpl::BodyBytes ConsumerImpl::take_body_bytes(const char* data, std::size_t size) {
  // The data callback may destroy the consumer: the engine then lasts until this returns.
  const DispatchScope scope(release_);
  if (paused_) return BodyBytes::kHandedBack;
  // libcurl hands back what a pause left with it from the first byte of the delivery that
  // was paused; the frames found in it before the pause have been delivered.
  std::size_t skip = 0;
  if (redelivered_bytes_ != 0) {
    if (redelivered_bytes_ >= size) {
      redelivered_bytes_ -= size;
      return BodyBytes::kTaken;
    }
    skip = redelivered_bytes_;
    redelivered_bytes_ = 0;
  }
  CURL* const easy = current_easy();
  pause_stop_.reset();
  process_receive_buffer(data + skip, size - skip);
  const std::optional<std::size_t> stop = std::exchange(pause_stop_, std::nullopt);
  // A teardown meanwhile (disconnect() next to the pause, say) leaves nothing to hand back.
  if (!stop || easy == nullptr || current_easy() != easy || release_.destroy_requested()) {
    return BodyBytes::kTaken;
  }
  redelivered_bytes_ = skip + *stop;
  return BodyBytes::kHandedBack;
}

void ConsumerImpl::set_libcurl_pause(int bitmask) {
  const CURLcode code = bridge_.pause(current_easy(), bitmask);
  // A transfer that has no connection yet is refused as a bad argument; it has read nothing,
  // and the write callback pauses it when its first body bytes come.
  if (code != CURLE_OK && code != CURLE_BAD_FUNCTION_ARGUMENT) {
    log_warning("curl_easy_pause: %s", curl_easy_strerror(code));
  }
}

void ConsumerImpl::restart_stream_windows() {
  // As on a new transfer, so the frames that waited are not counted against the device.
  frame_times_.clear();
  if (first_data_time_) first_data_time_ = clock_now_();
  frame_timer_.resume(active_limits_.first_frame_timeout, active_limits_.frame_timeout,
                      stats_.state == ConnectionState::kStreaming);
}

// ---- Facade ------------------------------------------------------------------------------

namespace {

// libcurl puts the query and, with Digest, the user name into the request as they are: a
// line break there would add header lines, a blank split the request line, a '#' end the
// URL. Throws std::invalid_argument naming `part` and the first refused byte.
void refuse_bytes(const std::string& value, const char* part, const char* refused,
                  const char* refused_text) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x20 || byte == 0x7F || std::strchr(refused, byte) != nullptr) {
      char message[256];
      snprintf(message, sizeof message,
               "set_host: the %s must not contain control characters%s (byte 0x%02x at offset "
               "%zu)",
               part, refused_text, byte, i);
      throw std::invalid_argument(message);
    }
  }
}

bool has_upper_case_escape(const std::string& text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto high = static_cast<unsigned char>(text[i + 1]);
    const auto low = static_cast<unsigned char>(text[i + 2]);
    if (text[i] == '%' && std::isxdigit(high) && std::isxdigit(low) &&
        (std::isupper(high) || std::isupper(low))) {
      return true;
    }
  }
  return false;
}

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// libcurl lower-cases the hex digits of the percent escapes in a query set as a part ("%2F"
// becomes "%2f"), but keeps the query of a URL it parses as written. Such a query is put back
// by parsing the whole URL, under a scheme that connect() replaces before every transfer.
void keep_query_as_given(CURLU* url, const std::string& query) {
  if (!has_upper_case_escape(query)) return;
  checked_url_set(url, WENVO_OPTION(CURLUPART_SCHEME), "http");
  char* text = nullptr;
  const CURLUcode code = curl_url_get(url, CURLUPART_URL, &text, 0);
  const std::unique_ptr<char, CurlFree> owned(text);
  if (code != CURLUE_OK) {
    char message[1024];
    snprintf(message, sizeof message, "curl_url_get(CURLUPART_URL) failed with error code %d",
             static_cast<int>(code));
    throw std::invalid_argument(message);
  }
  std::string whole(text);
  whole.erase(whole.find('?'));
  whole += '?';
  whole += query;
  checked_url_set(url, WENVO_OPTION(CURLUPART_URL), whole.c_str());
  checked_url_set(url, WENVO_OPTION(CURLUPART_SCHEME), nullptr);
}

}  // namespace

Consumer::Consumer(sd_event* event) : impl_(new ConsumerImpl(event)) {}

Consumer::~Consumer() { ConsumerImpl::destroy(std::move(impl_)); }

void Consumer::set_host(const std::string& host, int port, const std::string& username,
                        const std::string& password, const std::string& serial) {
  refuse_bytes(serial, "serial", " #", ", spaces or '#'");
  refuse_bytes(username, "user name", "\"", " or '\"'");
  // libcurl refuses these too, but only with a bare error code.
  if (port < 1 || port > 65535) {
    char message[128];
    snprintf(message, sizeof message, "set_host: the port must be 1 to 65535, not %d", port);
    throw std::invalid_argument(message);
  }
  char port_text[32];
  snprintf(port_text, sizeof port_text, "%d", port);

  // An IPv6 literal goes into a URL in brackets.
  const bool bare_ipv6 = host.find(':') != std::string::npos && host[0] != '[';
  const std::string url_host = bare_ipv6 ? "[" + host + "]" : host;
  CurlUrlPtr url(curl_url());
  checked_url_set(url.get(), WENVO_OPTION(CURLUPART_HOST), url_host.c_str());
  checked_url_set(url.get(), WENVO_OPTION(CURLUPART_PORT), port_text);
  checked_url_set(url.get(), WENVO_OPTION(CURLUPART_PATH), "/kovi-cgi/radar/protobuf.cgi");
  if (!serial.empty()) {
    const std::string query = "serno=" + serial;
    checked_url_set(url.get(), WENVO_OPTION(CURLUPART_QUERY), query.c_str());
    keep_query_as_given(url.get(), query);
  }
  // Copy first: assigning strings can throw, and a failed call must change nothing.
  std::string new_username = username;
  std::string new_password = password;
  impl_->replace_url(std::move(url));
  impl_->username_ = std::move(new_username);
  impl_->password_ = std::move(new_password);
}

void Consumer::set_use_tls(bool use_tls) { impl_->use_tls_ = use_tls; }

void Consumer::set_verify_tls(bool verify_tls) { impl_->verify_tls_ = verify_tls; }

void Consumer::set_ca_path(std::string ca_path) { impl_->ca_path_ = std::move(ca_path); }

void Consumer::set_ca_file(std::string ca_file) { impl_->ca_file_ = std::move(ca_file); }

void Consumer::set_cn(std::string cn) { impl_->cn_ = std::move(cn); }

namespace {

// Loop time for a duration the application gives; `what` names the setter.
std::chrono::microseconds loop_delay(std::chrono::milliseconds duration, const char* what) {
  if (duration.count() < 0) throw std::invalid_argument(std::string(what) + ": negative duration");
  return saturated_loop_delay(duration);
}

}  // namespace

void Consumer::set_flood_limit(std::size_t frames_per_window) {
  if (frames_per_window > kMaxFloodLimit) {
    throw std::invalid_argument("set_flood_limit: more than kMaxFloodLimit frames per window");
  }
  impl_->limits_.flood_limit = frames_per_window;
}

void Consumer::set_frame_timeout(std::chrono::milliseconds timeout) {
  impl_->limits_.frame_timeout = loop_delay(timeout, "set_frame_timeout");
}

void Consumer::set_first_frame_timeout(std::chrono::milliseconds timeout) {
  impl_->limits_.first_frame_timeout = loop_delay(timeout, "set_first_frame_timeout");
}

void Consumer::set_connect_timeout(std::chrono::milliseconds timeout) {
  loop_delay(timeout, "set_connect_timeout");
  const auto limit = static_cast<std::chrono::milliseconds::rep>(std::numeric_limits<long>::max());
  impl_->limits_.connect_timeout_ms = static_cast<long>(std::min(timeout.count(), limit));
}

void Consumer::set_reconnect_policy(unsigned max_attempts, std::chrono::milliseconds delay) {
  const std::chrono::microseconds reconnect_delay = loop_delay(delay, "set_reconnect_policy");
  impl_->limits_.max_attempts =
      static_cast<int>(std::min<unsigned>(max_attempts, std::numeric_limits<int>::max()));
  impl_->limits_.reconnect_delay = reconnect_delay;
}

void Consumer::set_reconnect_backoff(std::chrono::milliseconds max_delay, double growth,
                                     double jitter) {
  const std::chrono::microseconds cap = loop_delay(max_delay, "set_reconnect_backoff");
  if (!std::isfinite(growth) || growth < 1.0) {
    throw std::invalid_argument("set_reconnect_backoff: the growth must be finite and at least 1");
  }
  if (!(jitter >= 0.0 && jitter <= 1.0)) {
    throw std::invalid_argument("set_reconnect_backoff: the jitter must lie within [0, 1]");
  }
  impl_->limits_.max_reconnect_delay = cap;
  impl_->limits_.reconnect_growth = growth;
  impl_->limits_.reconnect_jitter = jitter;
}

void Consumer::set_final_statuses(const std::vector<int>& statuses) {
  std::bitset<kHttpStatusLimit> final_statuses;
  for (const int status : statuses) {
    if (status < 100 || status >= static_cast<int>(kHttpStatusLimit)) {
      throw std::invalid_argument("set_final_statuses: " + std::to_string(status) +
                                  " is no HTTP status (100 to 599)");
    }
    final_statuses.set(static_cast<std::size_t>(status));
  }
  impl_->limits_.final_statuses = final_statuses;
}

void Consumer::set_auth_methods(AuthMethods methods) {
  switch (methods) {
    case AuthMethods::kAny:
      impl_->auth_mask_ = kHttpAuthMask;
      return;
    case AuthMethods::kDigest:
      impl_->auth_mask_ = CURLAUTH_DIGEST;
      return;
    case AuthMethods::kBasic:
      impl_->auth_mask_ = CURLAUTH_BASIC;
      return;
  }
  throw std::invalid_argument("set_auth_methods: unknown method");
}

void Consumer::set_max_frame_size(std::size_t max_frame_size) {
  impl_->max_frame_size_ = std::min(max_frame_size, kMaxParsableFrameSize);
}

void Consumer::set_data_callback(DataCallback callback) {
  impl_->replace_data_callback(std::move(callback));
}

void Consumer::set_error_callback(ErrorCallback callback) {
  impl_->replace_error_callback(std::move(callback));
}

void Consumer::set_log_callback(LogCallback callback) {
  impl_->replace_log_callback(std::move(callback));
}

void Consumer::set_state_change_callback(StateChangeCallback callback) {
  impl_->replace_state_callback(std::move(callback));
}

void Consumer::set_state_callback(StateCallback callback) {
  if (!callback) return impl_->replace_state_callback(nullptr);
  // Mutable, so the callable's own state lasts from one change to the next.
  impl_->replace_state_callback([callback = std::move(callback)](
                                    const StateChange& change) mutable { callback(change.state); });
}

void Consumer::connect() {
  assert(impl_->url_ != nullptr && "connect() called before set_host()!");
  assert(impl_->data_callback_ != nullptr && "connect() called before set_data_callback()!");
  assert(impl_->error_callback_ != nullptr && "connect() called before set_error_callback()!");
  impl_->connect_from_application();
}

void Consumer::disconnect() { impl_->disconnect_from_application(); }

void Consumer::pause() { impl_->pause_from_application(); }

void Consumer::resume() { impl_->resume_from_application(); }

ConsumerStats Consumer::stats() const { return impl_->stats(); }

}  // namespace wenvo
