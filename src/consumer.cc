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

constexpr char kFloodText[] = "Frame flood detected, closing connection.";
constexpr char kInvalidFrameText[] = "Invalid protobuf blob received from producer";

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

  stream_.reset();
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
  self->stream_.release_spare_capacity();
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
  report_error(FailureKind::kSetup, kErrorSetup);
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

void ConsumerImpl::set_device(CurlUrlPtr url, std::string username, std::string password) {
  replace_url(std::move(url));
  credentials_.username = std::move(username);
  credentials_.password = std::move(password);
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
      curl_url_set(url_.get(), CURLUPART_SCHEME, tls_.use_tls ? "https" : "http", 0);
  if (url_code != CURLUE_OK && !log_warning("curl_url_set: %s", curl_url_strerror(url_code))) {
    return;
  }

  // A handle retired from inside libcurl may still be attached; detach it before a new
  // transfer starts, so that every byte the write callback sees belongs to transfer_.
  bridge_.detach_attached();
  bridge_.reserve_retired();
  stream_.start(active_limits_.flood_limit);
  CurlEasyPtr handle(curl_easy_init());
  if (!handle) {
    log_error("%s: Failed to initialize cURL easy handle.", log_tag::kConnect);
    throw std::runtime_error("cURL easy handle initialization failed.");
  }
  const TransferSettings settings{credentials_.username,
                                  credentials_.password,
                                  credentials_.auth_mask,
                                  active_limits_.connect_timeout_ms,
                                  tls_.use_tls,
                                  tls_.verify_tls,
                                  tls_.cn,
                                  tls_.ca_path,
                                  tls_.ca_file,
                                  &curl_write_function,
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
  stats_.last_completion_code = kErrorNoMemory;
  reset_connection();
  try {
    bridge_.replace_multi();
  } catch (const std::exception& e) {
    if (!log_warning("Keeping the multi handle: %s", e.what())) return;
  }
  if (attempts_remain()) {
    record_failure(FailureKind::kNoMemory, kErrorNoMemory,
                   curl_multi_strerror(CURLM_OUT_OF_MEMORY));
    schedule_reconnect();
    return;
  }
  snprintf(error_buffer_, sizeof error_buffer_, "%s", curl_multi_strerror(CURLM_OUT_OF_MEMORY));
  report_error(FailureKind::kNoMemory, kErrorNoMemory);
}

// An attempt that cannot even be set up counts as failed: the next one follows after the
// usual delay, and once the attempts are used up the failure is reported.
void ConsumerImpl::connect_or_retry() {
  if (try_connect()) return;
  if (attempts_remain()) {
    record_failure(FailureKind::kSetup, kErrorSetup);
    if (!log_warning("Reconnection attempt %d could not be set up: %s", budget_.attempts(),
                     error_buffer_)) {
      return;
    }
    schedule_reconnect();
    return;
  }
  report_error(FailureKind::kSetup, kErrorSetup);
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
    stream_.note_data();
    // Paused by the log callback meanwhile: none of the bytes is taken.
    if (paused_) {
      pause_stop_ = 0;
      return;
    }
    const std::optional<std::size_t> taken =
        stream_.feed(reinterpret_cast<const unsigned char*>(data), size);
    if (!taken) return;
    // The bytes behind the frame at which the data callback paused go back to libcurl.
    if (paused_) pause_stop_ = *taken;
    if (last_delivery_) rearm_frame_timeout();
  } catch (...) {
    // Only allocations can fail here: the callbacks' own exceptions are caught where they
    // are called. Nothing may leave through libcurl.
    close_stream(kErrorNoMemory, "Out of memory while buffering received data");
  }
}

void ConsumerImpl::refused(FrameRefusal why) {
  // A log callback may have destroyed the consumer.
  if (release_.destroy_requested()) return;
  switch (why) {
    case FrameRefusal::kFlood:
      ++stats_.floods_detected;
      return close_stream(kErrorProtocol, kFloodText);
    case FrameRefusal::kInvalid:
      // A frame that does not parse, or announces more than may be buffered for it.
      ++stats_.invalid_frames;
      return close_stream(kErrorProtocol, kInvalidFrameText);
    case FrameRefusal::kNoMemory:
      return close_stream(kErrorNoMemory, "Out of memory while buffering received data");
  }
}

FrameSink::Verdict ConsumerImpl::delivered(const unsigned char* payload, std::size_t size,
                                           Clock::time_point found) {
  // A log callback may have destroyed the consumer.
  if (release_.destroy_requested()) return Verdict::kStop;
  if (budget_.attempts() != 0 && !stream_data_resumed()) return Verdict::kStop;

  const StreamMark stream = release_.mark_stream();
  if (data_callback_) {
    ++stats_.frames_delivered;
    stats_.payload_bytes += size;
  }
  try {
    data_callback_.call(payload, size);
  } catch (const std::exception& e) {
    char text[CURL_ERROR_SIZE];
    snprintf(text, sizeof text, "The data callback threw: %s", e.what());
    data_callback_failed(stream, text);
    return Verdict::kStop;
  } catch (...) {
    data_callback_failed(stream, "The data callback threw an unknown exception");
    return Verdict::kStop;
  }
  if (!release_.stream_current(stream)) return Verdict::kStop;

  // The no-frames timeout runs from the time this frame was found, recorded once the
  // delivery's frames are done: a long data callback does not age the frames behind it.
  last_delivery_ = found;
  set_state(ConnectionState::kStreaming);
  // A data callback that pauses stops the frame loop behind its frame.
  return paused_ ? Verdict::kPause : Verdict::kContinue;
}

void ConsumerImpl::data_callback_failed(StreamMark stream, const char* text) {
  if (!release_.stream_current(stream)) {
    // The callback closed the stream (or destroyed the consumer) before it threw: there is
    // no stream left to end, so the failure is only logged.
    log_warning("%s", text);
    return;
  }
  close_stream(kErrorCallback, text);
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

// Reports a failure that ends the stream, then tears the connection down. The callback
// runs first, while the offending bytes are still buffered.
void ConsumerImpl::close_stream(int code, const char* text) {
  snprintf(error_buffer_, sizeof error_buffer_, "%s", text);
  const FailureKind kind = code == kErrorProtocol   ? FailureKind::kProtocol
                           : code == kErrorNoMemory ? FailureKind::kNoMemory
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
  stream_.restart_flood_window();
  frame_timer_.resume(active_limits_.first_frame_timeout, active_limits_.frame_timeout,
                      stats_.state == ConnectionState::kStreaming);
}

}  // namespace wenvo
