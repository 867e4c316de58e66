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
#include "ssl_hostname.h"

// ---- Diagnostics -------------------------------------------------------------------------

namespace wenvo {
namespace {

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

}  // namespace

void log_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_log_line(kLogError, format, args);
  va_end(args);
}

void log_warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_log_line(kLogWarning, format, args);
  va_end(args);
}

void log_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_log_line(kLogInfo, format, args);
  va_end(args);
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

std::chrono::microseconds reconnect_wait(const TransferLimits& limits, int attempt, double u) {
  // Held in doubles and clamped, so that no growth overflows.
  constexpr double kLongest = 1e15;  // microseconds, some 31 years
  double wait = static_cast<double>(limits.reconnect_delay.count());
  for (int n = 1; n < attempt && wait < kLongest; ++n) wait *= limits.reconnect_growth;
  if (limits.max_reconnect_delay.count() > 0) {
    wait = std::min(wait, static_cast<double>(limits.max_reconnect_delay.count()));
  }
  wait = std::min(wait, kLongest);
  wait *= 1.0 - limits.reconnect_jitter * u;
  return std::chrono::microseconds(static_cast<std::int64_t>(wait));
}

#define WENVO_STRINGIZE_(x) #x
#define WENVO_STRINGIZE(x) WENVO_STRINGIZE_(x)

const char* version() noexcept {
  return WENVO_STRINGIZE(WENVO_CONSUMER_VERSION_MAJOR) "." WENVO_STRINGIZE(
      WENVO_CONSUMER_VERSION_MINOR) "." WENVO_STRINGIZE(WENVO_CONSUMER_VERSION_PATCH);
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

constexpr char kConstructorSignature[] = "wenvo::ConsumerImpl::ConsumerImpl(sd_event*)";
constexpr char kConnectSignature[] = "void wenvo::ConsumerImpl::connect()";
constexpr char kScheduleReconnectSignature[] = "void wenvo::ConsumerImpl::schedule_reconnect()";
constexpr char kTimerCallbackSignature[] =
    "static int wenvo::ConsumerImpl::timer_callback(CURLM*, long int, void*)";
constexpr char kSocketActivitySignature[] =
    "static int wenvo::ConsumerImpl::on_socket_activity(sd_event_source*, int, uint32_t, void*)";
constexpr char kTimerExpiredSignature[] =
    "static int wenvo::ConsumerImpl::on_timer_expired(sd_event_source*, uint64_t, void*)";
constexpr char kReportErrorSignature[] = "void wenvo::ConsumerImpl::report_error(int)";
constexpr char kDeliverStatesSignature[] = "void wenvo::ConsumerImpl::deliver_states()";

constexpr long kReceiveBufferSize = 64 * 1024;

// Below the sockets and libcurl's timer, which keep SD_EVENT_PRIORITY_NORMAL.
constexpr int64_t kJudgingPriority = SD_EVENT_PRIORITY_NORMAL + 10;

constexpr char kFloodText[] = "Frame flood detected, closing connection.";
constexpr char kInvalidFrameText[] = "Invalid protobuf blob received from producer";

// The step that failed when a time source was to be armed: the sd-event call and its errno.
struct LoopCallFailure {
  const char* call;
  int error;
};

// Arms `source` to run once at `usec` of CLOCK_MONOTONIC time.
std::optional<LoopCallFailure> arm_at(sd_event_source* source, uint64_t usec) {
  int r = sd_event_source_set_time(source, usec);
  if (r < 0) return LoopCallFailure{"sd_event_source_set_time", -r};
  r = sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
  if (r < 0) return LoopCallFailure{"sd_event_source_set_enabled", -r};
  return std::nullopt;
}

// Arms `source` to run once, `delay` after the loop's time of this pass.
std::optional<LoopCallFailure> arm_after(sd_event* event, sd_event_source* source,
                                         std::chrono::microseconds delay) {
  uint64_t now = 0;
  const int r = sd_event_now(event, CLOCK_MONOTONIC, &now);
  if (r < 0) return LoopCallFailure{"sd_event_now", -r};
  return arm_at(source, now + static_cast<uint64_t>(delay.count()));
}

// Edge-triggered: epoll then reports a socket again only when new bytes arrive, so a loop
// with many streams does not find every still-readable socket again on each of its passes.
// No bytes are stranded: libcurl reads until the socket is drained, and when it stops
// early it asks for a 0 ms timeout, which timer_callback always arms.
uint32_t epoll_events_for(int what) {
  uint32_t events = EPOLLET;
  if (what & CURL_POLL_IN) events |= EPOLLIN;
  if (what & CURL_POLL_OUT) events |= EPOLLOUT;
  return events;
}

uint64_t monotonic_usec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

int curl_events_for(uint32_t revents) {
  int mask = 0;
  if (revents & EPOLLIN) mask |= CURL_CSELECT_IN;
  if (revents & EPOLLOUT) mask |= CURL_CSELECT_OUT;
  if (revents & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
  return mask;
}

}  // namespace

// Marks a call into libcurl (or of its write callback) for as long as it runs.
class ConsumerImpl::LibcurlScope {
 public:
  explicit LibcurlScope(ConsumerImpl* engine) : engine_(engine) { ++engine_->libcurl_depth_; }
  ~LibcurlScope() { --engine_->libcurl_depth_; }
  LibcurlScope(const LibcurlScope&) = delete;
  LibcurlScope& operator=(const LibcurlScope&) = delete;

 private:
  ConsumerImpl* const engine_;
};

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
  if (!log_callback_ || release_.destroy_requested()) {
    write_log_line(priority, format, args);
    return release_.stream_current(stream);
  }
  va_list copy;
  va_copy(copy, args);
  char line[1024];
  vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  try {
    log_callback_.call(priority, line);
  } catch (...) {
    write_log_line(priority, format, args);
  }
  return release_.stream_current(stream);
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
  random_state_ = monotonic_usec() ^ (reinterpret_cast<std::uintptr_t>(this) << 16);
  try {
    multi_.reset(curl_multi_init());
    if (!multi_) {
      log_error("%s: Failed to initialize CURLM handle (curl_multi_init returned NULL).",
                kConstructorSignature);
      throw std::system_error(-1, std::generic_category(), "curl_multi_init");
    }
    checked_multi_setopt(multi_.get(), WENVO_OPTION(CURLMOPT_SOCKETFUNCTION), &socket_callback);
    checked_multi_setopt(multi_.get(), WENVO_OPTION(CURLMOPT_SOCKETDATA), this);
    checked_multi_setopt(multi_.get(), WENVO_OPTION(CURLMOPT_TIMERFUNCTION), &timer_callback);
    checked_multi_setopt(multi_.get(), WENVO_OPTION(CURLMOPT_TIMERDATA), this);

    const std::pair<sd_event_source**, sd_event_time_handler_t> timers[] = {
        {&curl_timer_source_, &on_timer_expired},
        {&reconnect_timer_source_, &on_reconnect_timer},
        {&frame_timeout_source_, &on_frame_timeout},
    };
    for (const auto& [source, handler] : timers) {
      int r = sd_event_add_time(event_, source, CLOCK_MONOTONIC, 0, 1000, handler, this);
      if (r < 0) throw std::system_error(-r, std::generic_category(), "sd_event_add_time");
      r = sd_event_source_set_enabled(*source, SD_EVENT_OFF);
      if (r < 0) {
        throw std::system_error(-r, std::generic_category(), "sd_event_source_set_enabled");
      }
    }

    // A consumer is judged silent only once the loop has read what waits in its socket. After
    // a stall of the loop (a slow callback of any consumer on it, or of the application) the
    // no-frames and first-frame deadlines come due in the same pass as the bytes that
    // arrived meanwhile; the loop then runs every pending socket, and libcurl's timer that
    // finishes a read it cut short, before any of these deadlines.
    int r = sd_event_source_set_priority(frame_timeout_source_, kJudgingPriority);
    if (r < 0) throw std::system_error(-r, std::generic_category(), "sd_event_source_set_priority");

    r = sd_event_add_defer(event_, &deferred_cleanup_source_, &on_deferred_cleanup, this);
    if (r < 0) throw std::system_error(-r, std::generic_category(), "sd_event_add_defer");
    r = sd_event_source_set_enabled(deferred_cleanup_source_, SD_EVENT_OFF);
    if (r < 0) {
      throw std::system_error(-r, std::generic_category(), "sd_event_source_set_enabled");
    }
  } catch (...) {
    multi_.reset();
    release_loop_resources();
    throw;
  }
}

ConsumerImpl::~ConsumerImpl() {
  // Nobody is called back any more, the log callback included.
  release_.mark_destroy_requested();
  reset_connection();
  // libcurl may still call the socket and timer callbacks from inside the cleanup, so the
  // sources and the loop stay valid until it has returned.
  multi_.reset();
  for (const auto& [fd, source] : sockets_) sd_event_source_unref(source);
  sockets_.clear();
  release_loop_resources();
  retired_handles_.clear();
  retired_urls_.clear();
}

void ConsumerImpl::release_loop_resources() {
  // Unreferencing a pending defer source removes it, so no cleanup runs against a
  // released engine.
  for (sd_event_source** source : {&curl_timer_source_, &reconnect_timer_source_,
                                   &frame_timeout_source_, &deferred_cleanup_source_}) {
    *source = sd_event_source_unref(*source);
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
  awaiting_first_frame_ = false;
  frame_timer_armed_ = false;
  for (const auto& [fd, source] : sockets_) sd_event_source_unref(source);
  sockets_.clear();

  for (sd_event_source* source :
       {curl_timer_source_, reconnect_timer_source_, frame_timeout_source_}) {
    const int r = sd_event_source_set_enabled(source, SD_EVENT_OFF);
    if (r < 0) log_warning("sd_event_source_set_enabled: %s", strerror(-r));
  }

  if (curl_) {
    // Inside libcurl's callbacks the removal is always refused, so it is not tried: the
    // handle is retired attached, and its cleanup, on a later pass of the loop, detaches it.
    // A removal refused elsewhere is logged. The handle is parked before the line is
    // logged, so a log callback that tears down again finds nothing left.
    CurlEasyPtr easy = std::move(curl_);
    current_handle_url_ = nullptr;
    const CURLMcode code = libcurl_depth_ > 0 ? CURLM_RECURSIVE_API_CALL
                                              : curl_multi_remove_handle(multi_.get(), easy.get());
    if (code != CURLM_OK) retired_handle_attached_ = true;
    // connect() reserved the room, so parking the handle cannot fail.
    retired_handles_.push_back(std::move(easy));
    sd_event_source_set_enabled(deferred_cleanup_source_, SD_EVENT_ONESHOT);
    if (code != CURLM_OK && libcurl_depth_ == 0) {
      log_warning("curl_multi_remove_handle failed: %s", curl_multi_strerror(code));
    }
  }

  stream_.reset();
  last_delivery_.reset();
  redelivered_bytes_ = 0;
}

int ConsumerImpl::on_deferred_cleanup(sd_event_source*, void* userdata) {
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  // A handle whose removal libcurl refused inside its callbacks is detached here, outside
  // them: curl_easy_cleanup would drop the connection from the handle before removing it,
  // leaving the socket open in the connection cache. Removing an already removed handle is
  // a no-op.
  for (const CurlEasyPtr& easy : self->retired_handles_) {
    curl_multi_remove_handle(self->multi_.get(), easy.get());
  }
  self->retired_handles_.clear();
  self->retired_handle_attached_ = false;
  // What one large frame made the buffer grow to goes with the connection. Here, outside
  // the frame loop, no payload can still point into it.
  self->stream_.release_spare_capacity();
  // Retired URL objects go once no handle that may read them is left.
  auto& urls = self->retired_urls_;
  for (auto it = urls.begin(); it != urls.end();) {
    it = it->get() == self->current_handle_url_ ? it + 1 : urls.erase(it);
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
  reset_connection();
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
    change.attempt = static_cast<unsigned>(reconnect_attempts_);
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
      log_error("%s: the state callback threw: %s", kDeliverStatesSignature, e.what());
    } catch (...) {
      log_error("%s: the state callback threw an unknown exception", kDeliverStatesSignature);
    }
  }
}

void ConsumerImpl::replace_url(CurlUrlPtr url) {
  if (url_ && (url_.get() == current_handle_url_ || !retired_handles_.empty())) {
    retired_urls_.push_back(std::move(url_));
  }
  url_ = std::move(url);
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
  log_callback_.replace(std::move(callback));
}

void ConsumerImpl::replace_state_callback(StateChangeCallback callback) {
  state_callback_.replace(std::move(callback));
  // Changes queued for a callback that is gone are not for its successor.
  if (!state_callback_) pending_states_.clear();
}

// ---- Connect -----------------------------------------------------------------------------

void ConsumerImpl::connect() {
  active_limits_ = limits_;
  const CURLUcode url_code =
      curl_url_set(url_.get(), CURLUPART_SCHEME, tls_.use_tls ? "https" : "http", 0);
  if (url_code != CURLUE_OK && !log_warning("curl_url_set: %s", curl_url_strerror(url_code))) {
    return;
  }

  // A handle retired from inside libcurl may still be attached; detach it before a new
  // transfer starts, so that every byte the write callback sees belongs to curl_.
  if (retired_handle_attached_) {
    for (const CurlEasyPtr& retired : retired_handles_) {
      curl_multi_remove_handle(multi_.get(), retired.get());
    }
    retired_handle_attached_ = false;
  }
  retired_handles_.reserve(retired_handles_.size() + 1);
  stream_.start(active_limits_.flood_limit);
  curl_.reset(curl_easy_init());
  if (!curl_) {
    log_error("%s: Failed to initialize cURL easy handle.", kConnectSignature);
    throw std::runtime_error("cURL easy handle initialization failed.");
  }
  CURL* const easy = curl_.get();
  current_handle_url_ = url_.get();

  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_CURLU), url_.get());
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_USERNAME), credentials_.username.c_str());
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_PASSWORD), credentials_.password.c_str());
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_HTTPAUTH), credentials_.auth_mask);
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_CONNECTTIMEOUT_MS),
                      active_limits_.connect_timeout_ms);
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_ERRORBUFFER), error_buffer_);
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_WRITEFUNCTION), &curl_write_function);
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_WRITEDATA), this);
  // An empty proxy keeps libcurl from taking one from http_proxy, https_proxy or all_proxy:
  // the environment must not send the credentials and the stream elsewhere.
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_PROXY), "");
  // libcurl sends with MSG_NOSIGNAL, does TLS I/O through its own BIO and resolves in a
  // thread, so it need not swap the SIGPIPE handler around every socket action.
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_NOSIGNAL), 1L);
  // Reads larger than libcurl's default 16 KiB cut the CPU spent per byte received, most
  // for streams of small frames (bench/README.md).
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_BUFFERSIZE), kReceiveBufferSize);
  // HTTP/2 would buffer received bytes in its own layer, which the edge-triggered sockets'
  // draining has not been shown to cover.
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_HTTP_VERSION),
                      static_cast<long>(CURL_HTTP_VERSION_1_1));

  const bool verify = tls_.use_tls && tls_.verify_tls;
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_USE_SSL),
                      static_cast<long>(tls_.use_tls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_SSL_VERIFYPEER), verify ? 1L : 0L);
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_SSL_VERIFYHOST), verify ? 2L : 0L);
  if (verify) {
    if (!tls_.cn.empty()) {
      tls_name_ = tls_.cn;
      const CURLcode code = add_ssl_hostname_verification(easy, tls_name_);
      if (code != CURLE_OK) {
        char message[1024];
        snprintf(message, sizeof message, "add_ssl_hostname_verification failed: %s",
                 curl_easy_strerror(code));
        throw std::runtime_error(message);
      }
    }
    // libcurl keeps the CA store it loaded in the multi handle for a day; a transfer reads
    // the store as it is now, so a changed CA file or directory counts from the next one.
    const CURLcode cache_code = curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // A libcurl older than 7.87 has no such cache.
    if (cache_code != CURLE_OK && cache_code != CURLE_UNKNOWN_OPTION) {
      throw_easy_setopt_failure("CURLOPT_CA_CACHE_TIMEOUT", cache_code);
    }
    if (!tls_.ca_path.empty() || !tls_.ca_file.empty()) {
      // What the application names replaces libcurl's built-in store (bundle and
      // directory) instead of adding to it.
      checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_CAINFO),
                          tls_.ca_file.empty() ? nullptr : tls_.ca_file.c_str());
      checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_CAPATH),
                          tls_.ca_path.empty() ? nullptr : tls_.ca_path.c_str());
    }
  }

  const CURLMcode code = curl_multi_add_handle(multi_.get(), easy);
  if (code != CURLM_OK) {
    log_error("%s: Failed to add easy handle to multi handle: %s", kConnectSignature,
              curl_multi_strerror(code));
    curl_.reset();
    current_handle_url_ = nullptr;
    throw std::runtime_error("cURL multi add handle failed.");
  }
  ++stats_.transfers_started;
  // A log callback may have torn the new transfer down while libcurl added it.
  if (curl_.get() != easy) return;
  set_state(ConnectionState::kConnecting);
  arm_first_frame_timeout();
}

void ConsumerImpl::arm_first_frame_timeout() {
  const std::chrono::microseconds delay = active_limits_.first_frame_timeout;
  if (delay.count() == 0) return;
  frame_timer_armed_ = false;
  if (paused_) {
    // Suspended: resume() arms it for the whole window.
    awaiting_first_frame_ = true;
    return;
  }
  if (const auto failure = arm_after(event_, frame_timeout_source_, delay)) {
    log_warning("%s: %s", failure->call, strerror(failure->error));
    return;
  }
  awaiting_first_frame_ = true;
}

// Both run inside a dispatch scope: a log callback may destroy the consumer meanwhile, and
// the engine is then released when the call returns, not under its feet.
void ConsumerImpl::connect_from_application() {
  const DispatchScope scope(release_);
  restart_attempt_budget();
  if (libcurl_depth_ > 0 || log_callback_.running()) {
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
  int queued = 0;
  while (const CURLMsg* const message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* const easy = message->easy_handle;
    // A transfer that the frame loop retired from inside libcurl can still finish within
    // the same action; it has been dealt with already.
    if (!curl_ || easy != curl_.get()) continue;
    // libcurl leaves the text of a failure it recovered from in the buffer, such as a dead
    // kept-alive connection that it silently replaced; a completed transfer reports none.
    const CURLcode transfer_result = message->data.result;
    if (transfer_result == CURLE_OK) error_buffer_[0] = '\0';

    long status = 0;
    std::int64_t code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
      code = status;
      if (status == 0) {
        long os_errno = 0;
        const CURLcode result = curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
        if (result == CURLE_OK) {
          code = -static_cast<std::int64_t>(os_errno);
        } else {
          if (!log_warning("Failed to get CURLINFO_OS_ERRNO: %s", curl_easy_strerror(result))) {
            return;
          }
          code = -EIO;
        }
      }
    }
    stats_.last_completion_code = code;
    record_completion(transfer_result, status, static_cast<int>(code));
    // A transfer that delivered a frame did not fail as an attempt: its end is no warning.
    const bool streamed = stats_.state == ConnectionState::kStreaming;

    reset_connection();
    if (!is_final_status(code) && attempts_remain()) {
      schedule_reconnect();
      if (!streamed) warn_reconnecting();
      return;
    }
    report_error(static_cast<int>(code));
    if (release_.destroy_requested()) return;
  }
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
  const int next = reconnect_attempts_ < std::numeric_limits<int>::max() ? reconnect_attempts_ + 1
                                                                         : reconnect_attempts_;
  if (active_limits_.max_attempts == 0) {
    log_warning("Transfer failed: %s; reconnecting in %g s (attempt %d).", stats_.last_failure.text,
                seconds, next);
  } else {
    log_warning("Transfer failed: %s; reconnecting in %g s (attempt %d of %d).",
                stats_.last_failure.text, seconds, next, active_limits_.max_attempts);
  }
}

void ConsumerImpl::schedule_reconnect() {
  reset_connection();
  armed_reconnect_wait_ = reconnect_delay();
  if (const auto failure = arm_after(event_, reconnect_timer_source_, armed_reconnect_wait_)) {
    // A timer that cannot be armed leaves the engine idle, unless the log callback took over.
    if (log_error("%s: %s: %s", kScheduleReconnectSignature, failure->call,
                  strerror(failure->error))) {
      set_state(ConnectionState::kIdle, &stats_.last_failure);
    }
    return;
  }
  set_state(ConnectionState::kWaitingToReconnect, &stats_.last_failure);
}

double ConsumerImpl::next_random() {
  std::uint64_t z = (random_state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// ---- Attempt budget ----------------------------------------------------------------------
// The one count of failed attempts: automatic reconnections use it up, stream data and a
// connect() by the application start it again, and the delay before the next attempt is
// taken from here.

bool ConsumerImpl::is_final_status(std::int64_t code) const {
  return code >= 100 && code < static_cast<std::int64_t>(kHttpStatusLimit) &&
         active_limits_.final_statuses.test(static_cast<std::size_t>(code));
}

bool ConsumerImpl::attempts_remain() const {
  return active_limits_.max_attempts == 0 || reconnect_attempts_ < active_limits_.max_attempts;
}

void ConsumerImpl::count_attempt() {
  // Without an end to the attempts the count must not wrap.
  if (reconnect_attempts_ < std::numeric_limits<int>::max()) ++reconnect_attempts_;
  ++stats_.reconnect_attempts;
}

void ConsumerImpl::restart_attempt_budget() { reconnect_attempts_ = 0; }

bool ConsumerImpl::stream_data_resumed() {
  const int attempts = reconnect_attempts_;
  restart_attempt_budget();
  return log_info("Receiving data again after %d reconnection attempts.", attempts);
}

std::chrono::microseconds ConsumerImpl::reconnect_delay() {
  const int attempt = reconnect_attempts_ < std::numeric_limits<int>::max()
                          ? reconnect_attempts_ + 1
                          : reconnect_attempts_;
  const double u = active_limits_.reconnect_jitter > 0 ? next_random() : 0.0;
  return reconnect_wait(active_limits_, attempt, u);
}

// libcurl ran out of memory in its own bookkeeping (its socket or timer records, say): the
// transfer may be left with nothing that drives it, and the multi handle is not fit for
// another one (libcurl 7.88 faults in it later). The transfer ends like one that got no
// response, -ENOMEM as its error number, and the next one gets a fresh multi handle.
void ConsumerImpl::abandon_transfer() {
  if (!curl_ || release_.destroy_requested()) return;
  stats_.last_completion_code = kErrorNoMemory;
  reset_connection();
  try {
    CurlMultiPtr fresh(curl_multi_init());
    if (fresh) {
      checked_multi_setopt(fresh.get(), WENVO_OPTION(CURLMOPT_SOCKETFUNCTION), &socket_callback);
      checked_multi_setopt(fresh.get(), WENVO_OPTION(CURLMOPT_SOCKETDATA), this);
      checked_multi_setopt(fresh.get(), WENVO_OPTION(CURLMOPT_TIMERFUNCTION), &timer_callback);
      checked_multi_setopt(fresh.get(), WENVO_OPTION(CURLMOPT_TIMERDATA), this);
      // Retired handles are detached already; the old handle's cleanup may still call back.
      multi_.swap(fresh);
      for (const auto& [fd, source] : sockets_) sd_event_source_unref(source);
      sockets_.clear();
    }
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
    if (!log_warning("Reconnection attempt %d could not be set up: %s", reconnect_attempts_,
                     error_buffer_)) {
      return;
    }
    schedule_reconnect();
    return;
  }
  reset_connection();
  report_error(FailureKind::kSetup, kErrorSetup);
}

int ConsumerImpl::on_reconnect_timer(sd_event_source*, uint64_t, void* userdata) {
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  const DispatchScope scope(self->release_);
  self->reset_connection();
  self->count_attempt();
  self->connect_or_retry();
  return 1;
}

int ConsumerImpl::on_frame_timeout(sd_event_source*, uint64_t, void* userdata) {
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  // Paused, the timeouts are suspended; resume() arms them again.
  if (self->paused_) return 1;
  const DispatchScope scope(self->release_);
  // The first-frame timeout and the no-frames timeout share the source and the notice.
  const TransferLimits& limits = self->active_limits_;
  const bool first_frame = self->awaiting_first_frame_;
  if (!first_frame && self->frame_timeout_postponed()) return 1;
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
    log_error("%s: no error callback to report failure %d: %s", kReportErrorSignature, code,
              error_buffer_);
    return;
  }
  // The callback may start a transfer, which hands error_buffer_ to libcurl again: the text
  // it reads stays its own until it returns.
  char text[sizeof error_buffer_];
  std::memcpy(text, error_buffer_, sizeof text);
  try {
    error_callback_.call(code, text);
  } catch (const std::exception& e) {
    log_error("%s: the error callback threw: %s", kReportErrorSignature, e.what());
  } catch (...) {
    log_error("%s: the error callback threw an unknown exception", kReportErrorSignature);
  }
}

// ---- Socket and timer bridge -------------------------------------------------------------

int ConsumerImpl::socket_callback(CURL*, curl_socket_t socket, int what, void* userp, void*) {
  auto* const self = static_cast<ConsumerImpl*>(userp);
  const auto entry = self->sockets_.find(socket);
  if (entry != self->sockets_.end()) {
    if (what == CURL_POLL_REMOVE) {
      sd_event_source_unref(entry->second);
      self->sockets_.erase(entry);
    } else {
      sd_event_source_set_io_events(entry->second, epoll_events_for(what));
    }
    return 0;
  }
  if (what == CURL_POLL_REMOVE) return 0;

  sd_event_source* source = nullptr;
  const int r = sd_event_add_io(self->event_, &source, socket, epoll_events_for(what),
                                &on_socket_activity, self);
  if (r < 0) {
    self->log_warning("sd_event_add_io: %s", strerror(-r));
    return 0;
  }
  try {
    self->sockets_.emplace(socket, source);
  } catch (const std::bad_alloc&) {
    sd_event_source_unref(source);
    self->log_warning("sd_event_add_io: %s", strerror(ENOMEM));
  }
  return 0;
}

int ConsumerImpl::timer_callback(CURLM*, long timeout_ms, void* userp) {
  auto* const self = static_cast<ConsumerImpl*>(userp);
  if (timeout_ms < 0) {
    const int r = sd_event_source_set_enabled(self->curl_timer_source_, SD_EVENT_OFF);
    if (r < 0) {
      self->log_error("%s: sd_event_source_set_enabled: %s", kTimerCallbackSignature, strerror(-r));
    }
    return 1;
  }
  uint64_t now = 0;
  const int r = sd_event_now(self->event_, CLOCK_MONOTONIC, &now);
  if (r < 0) {
    self->log_error("%s: sd_event_now: %s", kTimerCallbackSignature, strerror(-r));
    // The request is armed all the same: with edge-triggered sockets a dropped 0 ms
    // timeout would leave received bytes unread until the device sends more.
    now = monotonic_usec();
  }
  const auto delay = std::chrono::microseconds(std::chrono::milliseconds(timeout_ms));
  if (const auto failure =
          arm_at(self->curl_timer_source_, now + static_cast<uint64_t>(delay.count()))) {
    self->log_error("%s: %s: %s", kTimerCallbackSignature, failure->call, strerror(failure->error));
  }
  return 1;
}

int ConsumerImpl::on_socket_activity(sd_event_source*, int fd, uint32_t revents, void* userdata) {
  assert((revents & ~(EPOLLIN | EPOLLOUT | EPOLLHUP | EPOLLERR)) == 0);
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  const int mask = curl_events_for(revents);
  CURLM* const curlHandle = self->multi_.get();
  assert(curlHandle);

  const DispatchScope scope(self->release_);
  int running = 0;
  CURLMcode code = CURLM_OK;
  {
    const LibcurlScope inside(self);
    code = curl_multi_socket_action(curlHandle, fd, mask, &running);
  }
  if (code != CURLM_OK && !self->log_error("%s: curl_multi_socket_action failed: %s",
                                           kSocketActivitySignature, curl_multi_strerror(code))) {
    return 0;
  }
  if (!self->release_.destroy_requested()) self->process_curl_messages();
  if (code == CURLM_OUT_OF_MEMORY) self->abandon_transfer();
  return 0;
}

int ConsumerImpl::on_timer_expired(sd_event_source*, uint64_t, void* userdata) {
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  const DispatchScope scope(self->release_);
  int running = 0;
  CURLMcode code = CURLM_OK;
  {
    const LibcurlScope inside(self);
    code = curl_multi_socket_action(self->multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
  }
  if (code != CURLM_OK && !self->log_error("%s: curl_multi_socket_action failed: %s",
                                           kTimerExpiredSignature, curl_multi_strerror(code))) {
    return 0;
  }
  if (!self->release_.destroy_requested()) self->process_curl_messages();
  if (code == CURLM_OUT_OF_MEMORY) self->abandon_transfer();
  return 0;
}

// ---- Frame stream ------------------------------------------------------------------------

void ConsumerImpl::process_receive_buffer(const char* data, size_t size) {
  const DispatchScope scope(release_);
  const LibcurlScope inside(this);
  // Bytes of a transfer that was torn down from inside libcurl, before its cleanup has
  // detached it, belong to a connection the application was told is closed.
  if (!curl_ || release_.destroy_requested()) return;
  // The body of an error response (401, 404, 500, ...) is no stream: it is neither framed
  // nor taken as a sign of life. Bytes handed over without any status are framed.
  long status = 0;
  curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && (status < 200 || status > 299)) {
    stats_.error_body_bytes += size;
    return;
  }

  try {
    // Stream bytes prove the device alive, unless a first-frame timeout asks for a whole
    // frame: a device that sends part of one must not keep its attempts from running out.
    if (reconnect_attempts_ != 0 && active_limits_.first_frame_timeout.count() == 0 &&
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
  if (reconnect_attempts_ != 0 && !stream_data_resumed()) return Verdict::kStop;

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
  const std::chrono::microseconds timeout = active_limits_.frame_timeout;
  if (paused_) {
    // Suspended: resume() arms the no-frames timer for the whole window.
    awaiting_first_frame_ = false;
    return;
  }
  if (timeout.count() == 0) {
    // Off; a first-frame timeout may still be armed.
    if (awaiting_first_frame_) sd_event_source_set_enabled(frame_timeout_source_, SD_EVENT_OFF);
    awaiting_first_frame_ = false;
    return;
  }
  awaiting_first_frame_ = false;
  // Moving the source in the loop's timer heap on every delivery is what a large fleet pays
  // for most: an armed source stays at its earlier deadline, and when it comes due,
  // frame_timeout_postponed() moves it to the last frame's.
  if (!frame_timer_armed_) arm_frame_timeout_at(now + static_cast<uint64_t>(timeout.count()));
}

void ConsumerImpl::arm_frame_timeout_at(uint64_t usec) {
  int r = sd_event_source_set_time(frame_timeout_source_, usec);
  if (r < 0 && !log_warning("sd_event_source_set_time: %s", strerror(-r))) return;
  const bool time_set = r >= 0;
  r = sd_event_source_set_enabled(frame_timeout_source_, SD_EVENT_ONESHOT);
  if (r < 0 && !log_warning("sd_event_source_set_enabled: %s", strerror(-r))) return;
  // Armed at a deadline of this stream only when both calls took; else the next delivery
  // tries again.
  frame_timer_armed_ = time_set && r >= 0;
}

bool ConsumerImpl::frame_timeout_postponed() {
  // The loop's time of this pass is what it judged the source due by.
  uint64_t now = 0;
  if (sd_event_now(event_, CLOCK_MONOTONIC, &now) < 0) now = monotonic_usec();
  const uint64_t due =
      stats_.last_frame_usec + static_cast<uint64_t>(active_limits_.frame_timeout.count());
  if (now >= due) return false;
  // Frames came after the source was armed: the timeout runs from the last of them.
  arm_frame_timeout_at(due);
  if (!frame_timer_armed_) sd_event_source_set_enabled(frame_timeout_source_, SD_EVENT_OFF);
  return true;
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

void ConsumerImpl::pause_from_application() {
  if (paused_) return;
  paused_ = true;
  stats_.paused = true;
  // The timeouts stop; awaiting_first_frame_ keeps which of them resume() restarts.
  const int r = sd_event_source_set_enabled(frame_timeout_source_, SD_EVENT_OFF);
  if (r < 0) log_warning("sd_event_source_set_enabled: %s", strerror(-r));
  frame_timer_armed_ = false;
  if (!curl_) return;
  if (libcurl_depth_ > 0 || log_callback_.running()) {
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
  CURL* const easy = curl_.get();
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
  CURL* const easy = curl_.get();
  pause_stop_.reset();
  process_receive_buffer(data + skip, size - skip);
  const std::optional<std::size_t> stop = std::exchange(pause_stop_, std::nullopt);
  // A teardown meanwhile (disconnect() next to the pause, say) leaves nothing to hand back.
  if (!stop || easy == nullptr || curl_.get() != easy || release_.destroy_requested()) {
    return BodyBytes::kTaken;
  }
  redelivered_bytes_ = skip + *stop;
  return BodyBytes::kHandedBack;
}

void ConsumerImpl::set_libcurl_pause(int bitmask) {
  CURLcode code = CURLE_OK;
  {
    const LibcurlScope inside(this);
    code = curl_easy_pause(curl_.get(), bitmask);
  }
  // A transfer that has no connection yet is refused as a bad argument; it has read nothing,
  // and the write callback pauses it when its first body bytes come.
  if (code != CURLE_OK && code != CURLE_BAD_FUNCTION_ARGUMENT) {
    log_warning("curl_easy_pause: %s", curl_easy_strerror(code));
  }
}

void ConsumerImpl::restart_stream_windows() {
  // As on a new transfer, so the frames that waited are not counted against the device.
  stream_.restart_flood_window();
  if (awaiting_first_frame_) {
    awaiting_first_frame_ = false;
    arm_first_frame_timeout();
    return;
  }
  const std::chrono::microseconds timeout = active_limits_.frame_timeout;
  if (timeout.count() == 0 || stats_.state != ConnectionState::kStreaming) return;
  uint64_t now = 0;
  if (sd_event_now(event_, CLOCK_MONOTONIC, &now) < 0) now = monotonic_usec();
  // When it comes due, frame_timeout_postponed() moves it to the last frame's deadline if
  // frames came meanwhile.
  arm_frame_timeout_at(now + static_cast<uint64_t>(timeout.count()));
}

}  // namespace wenvo
