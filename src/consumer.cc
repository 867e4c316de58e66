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
#include "loop_time.h"

namespace wenvo {

#define WENVO_STRINGIZE_(x) #x
#define WENVO_STRINGIZE(x) WENVO_STRINGIZE_(x)

const char* version() noexcept {
  return WENVO_STRINGIZE(WENVO_CONSUMER_VERSION_MAJOR) "." WENVO_STRINGIZE(
      WENVO_CONSUMER_VERSION_MINOR) "." WENVO_STRINGIZE(WENVO_CONSUMER_VERSION_PATCH);
}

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
    bridge_owner_ = LoopBridge::for_loop(event_);
    bridge_ = bridge_owner_.get();
    if (!bridge_) {
      log_error("%s: Failed to initialize CURLM handle (curl_multi_init returned NULL).",
                log_tag::kConstructor);
      throw std::system_error(-1, std::generic_category(), "curl_multi_init");
    }
    bridge_->join(hooks_);

    switch_off_added(sd_event_add_time(event_, &reconnect_timer_source_, CLOCK_MONOTONIC, 0, 1000,
                                       &on_reconnect_timer, this),
                     "sd_event_add_time", &reconnect_timer_source_);
    frame_timer_.open(event_, &on_frame_timeout, this, hooks_);
    switch_off_added(
        sd_event_add_defer(event_, &deferred_cleanup_source_, &on_deferred_cleanup, this),
        "sd_event_add_defer", &deferred_cleanup_source_);
  } catch (...) {
    release_loop_resources();
    throw;
  }
}

ConsumerImpl::~ConsumerImpl() {
  // Nobody is called back any more, the log callback included.
  release_.mark_destroy_requested();
  reset_connection();
  release_loop_resources();
}

void ConsumerImpl::release_loop_resources() {
  // Unreferencing a pending defer source removes it, so no cleanup runs against a
  // released engine.
  for (sd_event_source** source : {&reconnect_timer_source_, &deferred_cleanup_source_}) {
    *source = sd_event_source_unref(*source);
  }
  frame_timer_.close();
  // The last consumer of the loop releases the bridge: the multi handle's cleanup, which may
  // still call back, returns before the loop reference goes.
  if (bridge_) {
    bridge_->leave(hooks_);
    bridge_ = nullptr;
    bridge_owner_.reset();
  }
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
  const int r = sd_event_source_set_enabled(reconnect_timer_source_, SD_EVENT_OFF);
  if (r < 0) log_warning("sd_event_source_set_enabled: %s", strerror(-r));
  frame_timer_.stop();

  if (transfer_) {
    // Inside libcurl's callbacks the removal is always refused, so it is not tried: the
    // handle is retired attached, and its cleanup, on a later pass of the loop, detaches it.
    // A removal refused elsewhere is logged. The handle is parked before the line is
    // logged, so a log callback that tears down again finds nothing left.
    const bool inside = bridge_->inside_libcurl();
    // connect() reserved the room, so parking the handle cannot fail.
    const CURLMcode code = bridge_->retire(std::move(transfer_));
    sd_event_source_set_enabled(deferred_cleanup_source_, SD_EVENT_ONESHOT);
    if (code != CURLM_OK && !inside) {
      log_warning("curl_multi_remove_handle failed: %s", curl_multi_strerror(code));
    }
  }

  stream_.reset();
  frames_found_ = false;
  redelivered_bytes_ = 0;
  error_body_bytes_ = 0;
  error_body_cut_ = false;
}

int ConsumerImpl::on_deferred_cleanup(sd_event_source*, void* userdata) {
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  assert(!self->bridge_->inside_libcurl());
  // A refused loop call logged meanwhile may let the log callback destroy the consumer.
  const DispatchScope outer(self->release_);
  // A handle whose removal libcurl refused inside its callbacks is detached here, outside
  // them.
  self->bridge_->free_retired();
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

// connect() for the engine's own attempts: a failure leaves its reason as the report text.
// True also when a log line of the set-up let the application take over (disconnect(),
// connect() or destruction from the log callback): its own call decides what follows.
bool ConsumerImpl::try_connect() {
  const StreamMark stream = release_.mark_stream();
  try {
    connect();
    return true;
  } catch (const std::exception& e) {
    failure_.set_report_text("%s", e.what());
  } catch (...) {
    failure_.set_report_text("unknown failure");
  }
  return !release_.stream_current(stream);
}

void ConsumerImpl::set_state(ConnectionState state, const Failure* cause, bool force) {
  if (stats_.state == state && !force) return;
  stats_.state = state;
  streaming_ = state == ConnectionState::kStreaming;
  if (!state_callback_) return;
  try {
    StateChange& change = pending_states_.emplace_back();
    change.state = state;
    if (cause) change.failure = *cause;
    change.attempt = static_cast<unsigned>(budget_.attempts());
    change.stats = stats();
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
  assert(!bridge_->inside_libcurl() && "libcurl may not be entered from its callbacks");
  active_limits_ = limits_;
  frame_timeout_ = active_limits_.frame_timeout;
  const CURLUcode url_code =
      curl_url_set(url_.get(), CURLUPART_SCHEME, tls_.use_tls ? "https" : "http", 0);
  if (url_code != CURLUE_OK && !log_warning("curl_url_set: %s", curl_url_strerror(url_code))) {
    return;
  }

  // A handle retired from inside libcurl may still be attached; detach it before a new
  // transfer starts, so that every byte the write callback sees belongs to transfer_.
  bridge_->detach_attached();
  bridge_->reserve_retired();
  stream_.start(active_limits_.flood_limit);
  CurlEasyPtr handle(curl_easy_init());
  if (!handle) {
    log_error("%s: Failed to initialize cURL easy handle.", log_tag::kConnect);
    throw std::runtime_error("cURL easy handle initialization failed.");
  }
  const TransferSettings settings{credentials_, tls_, active_limits_.connect_timeout_ms,
                                  body_write_function(), this};
  transfer_ = std::make_unique<Transfer>(std::move(handle), url_, settings);
  Transfer* const transfer = transfer_.get();

  const CURLMcode code = bridge_->add(*transfer, hooks_);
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
  if (bridge_->inside_libcurl() || log_sink_.running()) {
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

// ---- The loop bridge's client -----------------------------------------------------------

void ConsumerImpl::libcurl_failed(CURLMcode code, const char* tag) {
  const DispatchScope scope(release_);
  log_error("%s: curl_multi_socket_action failed: %s", tag, curl_multi_strerror(code));
}

void ConsumerImpl::bridge_call_failed(int priority, const char* tag, const char* call, int error) {
  const DispatchScope scope(release_);
  if (tag == nullptr) {
    log_at(priority, "%s: %s", call, strerror(error));
  } else {
    log_at(priority, "%s: %s: %s", tag, call, strerror(error));
  }
}

}  // namespace wenvo
