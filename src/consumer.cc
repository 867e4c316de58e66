#include <errno.h>
#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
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

void write_log_line(const char* prefix, const char* format, va_list args) {
  fputs(prefix, stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

}  // namespace

void log_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_log_line("<3>", format, args);
  va_end(args);
}

void log_warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_log_line("<4>", format, args);
  va_end(args);
}

void log_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_log_line("<6>", format, args);
  va_end(args);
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
  static_cast<wenvo::ConsumerImpl*>(userp)->process_receive_buffer(data, nmemb);
  // Every byte counts as taken, also after the frame loop closed the stream: the transfer
  // is then already detached from the engine.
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

constexpr long kReceiveBufferSize = 64 * 1024;

constexpr char kFloodText[] = "Frame flood detected, closing connection.";
constexpr char kInvalidFrameText[] = "Invalid protobuf blob received from producer";

std::uint32_t read_le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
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

// Runs `invoke` with `running` set, then drops whatever callable was displaced meanwhile.
template <typename Callback, typename Invoke>
void run_callback(bool& running, Callback& displaced, Invoke&& invoke) {
  struct Reset {
    bool& running;
    Callback& displaced;
    bool was_running;
    ~Reset() {
      running = was_running;
      if (!was_running) displaced = nullptr;
    }
  } reset{running, displaced, running};
  running = true;
  invoke();
}

template <typename Callback>
void replace_callback(Callback& slot, Callback& displaced, bool running, Callback callback) {
  // The running callable must survive its own replacement; an intermediate one need not.
  if (running && !displaced) displaced = std::move(slot);
  slot = std::move(callback);
}

}  // namespace

// Counts the engine's handlers on the stack; when the outermost one returns after the
// application destroyed its Consumer, the engine is released there, outside libcurl.
class ConsumerImpl::DispatchScope {
 public:
  explicit DispatchScope(ConsumerImpl* engine) : engine_(engine) { ++engine_->dispatch_depth_; }
  ~DispatchScope() {
    if (--engine_->dispatch_depth_ == 0 && engine_->self_) {
      const std::unique_ptr<ConsumerImpl> doomed = std::move(engine_->self_);
    }
  }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

 private:
  ConsumerImpl* const engine_;
};

// ---- Construction and teardown -----------------------------------------------------------

ConsumerImpl::ConsumerImpl(sd_event* event) : event_(sd_event_ref(event)) {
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

    int r = sd_event_add_defer(event_, &deferred_cleanup_source_, &on_deferred_cleanup, this);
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
  if (engine && engine->dispatch_depth_ > 0) {
    engine->destroy_requested_ = true;
    ConsumerImpl* const raw = engine.get();
    raw->self_ = std::move(engine);
  }
}

void ConsumerImpl::reset_connection() {
  ++teardown_count_;
  for (const auto& [fd, source] : sockets_) sd_event_source_unref(source);
  sockets_.clear();

  for (sd_event_source* source :
       {curl_timer_source_, reconnect_timer_source_, frame_timeout_source_}) {
    const int r = sd_event_source_set_enabled(source, SD_EVENT_OFF);
    if (r < 0) log_warning("sd_event_source_set_enabled: %s", strerror(-r));
  }

  if (curl_) {
    // Inside libcurl's callbacks the removal is refused (and logged like any refusal); the
    // handle is retired all the same and its cleanup, on a later pass of the loop, detaches
    // it.
    const CURLMcode code = curl_multi_remove_handle(multi_.get(), curl_.get());
    if (code != CURLM_OK) {
      log_warning("curl_multi_remove_handle failed: %s", curl_multi_strerror(code));
      retired_handle_attached_ = true;
    }
    // connect() reserved the room, so parking the handle cannot fail.
    retired_handles_.push_back(std::move(curl_));
    current_handle_url_ = nullptr;
    sd_event_source_set_enabled(deferred_cleanup_source_, SD_EVENT_ONESHOT);
  }

  receive_buffer_.clear();
  frame_times_.clear();
  first_data_time_.reset();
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
  // Retired URL objects go once no handle that may read them is left.
  auto& urls = self->retired_urls_;
  for (auto it = urls.begin(); it != urls.end();) {
    it = it->get() == self->current_handle_url_ ? it + 1 : urls.erase(it);
  }
  return 0;
}

void ConsumerImpl::replace_url(CurlUrlPtr url) {
  if (url_ && (url_.get() == current_handle_url_ || !retired_handles_.empty())) {
    retired_urls_.push_back(std::move(url_));
  }
  url_ = std::move(url);
}

void ConsumerImpl::replace_data_callback(DataCallback callback) {
  replace_callback(data_callback_, displaced_data_callback_, data_callback_running_,
                   std::move(callback));
}

void ConsumerImpl::replace_error_callback(ErrorCallback callback) {
  replace_callback(error_callback_, displaced_error_callback_, error_callback_running_,
                   std::move(callback));
}

// ---- Connect -----------------------------------------------------------------------------

void ConsumerImpl::connect() {
  const CURLUcode url_code =
      curl_url_set(url_.get(), CURLUPART_SCHEME, use_tls_ ? "https" : "http", 0);
  if (url_code != CURLUE_OK) log_warning("curl_url_set: %s", curl_url_strerror(url_code));

  // A handle retired from inside libcurl may still be attached; detach it before a new
  // transfer starts, so that every byte the write callback sees belongs to curl_.
  if (retired_handle_attached_) {
    for (const CurlEasyPtr& retired : retired_handles_) {
      curl_multi_remove_handle(multi_.get(), retired.get());
    }
    retired_handle_attached_ = false;
  }
  retired_handles_.reserve(retired_handles_.size() + 1);
  curl_.reset(curl_easy_init());
  if (!curl_) {
    log_error("%s: Failed to initialize cURL easy handle.", kConnectSignature);
    throw std::runtime_error("cURL easy handle initialization failed.");
  }
  CURL* const easy = curl_.get();
  current_handle_url_ = url_.get();

  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_CURLU), url_.get());
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_USERNAME), username_.c_str());
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_PASSWORD), password_.c_str());
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_HTTPAUTH), kHttpAuthMask);
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_CONNECTTIMEOUT_MS), kConnectTimeoutMs);
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_ERRORBUFFER), error_buffer_);
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_WRITEFUNCTION), &curl_write_function);
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_WRITEDATA), this);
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

  const bool verify = use_tls_ && verify_tls_;
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_USE_SSL),
                      static_cast<long>(use_tls_ ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_SSL_VERIFYPEER), verify ? 1L : 0L);
  checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_SSL_VERIFYHOST), verify ? 2L : 0L);
  if (verify) {
    if (!cn_.empty()) {
      tls_name_ = cn_;
      const CURLcode code = add_ssl_hostname_verification(easy, tls_name_);
      if (code != CURLE_OK) {
        char message[1024];
        snprintf(message, sizeof message, "add_ssl_hostname_verification failed: %s",
                 curl_easy_strerror(code));
        throw std::runtime_error(message);
      }
    }
    if (!ca_path_.empty()) {
      checked_easy_setopt(easy, WENVO_OPTION(CURLOPT_CAPATH), ca_path_.c_str());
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
          log_warning("Failed to get CURLINFO_OS_ERRNO: %s", curl_easy_strerror(result));
          code = -EIO;
        }
      }
    }
    stats_.last_completion_code = code;

    reset_connection();
    if (code != 403 && reconnect_attempts_ < kMaxReconnectAttempts) {
      schedule_reconnect();
      return;
    }
    report_error(static_cast<int>(code));
    if (destroy_requested_) return;
  }
}

void ConsumerImpl::schedule_reconnect() {
  reset_connection();
  uint64_t now = 0;
  int r = sd_event_now(event_, CLOCK_MONOTONIC, &now);
  if (r < 0) {
    log_error("%s: sd_event_now: %s", kScheduleReconnectSignature, strerror(-r));
    return;
  }
  r = sd_event_source_set_time(reconnect_timer_source_, now + kReconnectDelay);
  if (r < 0) {
    log_error("%s: sd_event_source_set_time: %s", kScheduleReconnectSignature, strerror(-r));
    return;
  }
  r = sd_event_source_set_enabled(reconnect_timer_source_, SD_EVENT_ONESHOT);
  if (r < 0) {
    log_error("%s: sd_event_source_set_enabled: %s", kScheduleReconnectSignature, strerror(-r));
  }
}

// An attempt that cannot even be set up counts as failed: the next one follows after the
// usual delay, and once the attempts are used up the failure is reported.
void ConsumerImpl::connect_or_retry() {
  try {
    connect();
    return;
  } catch (const std::exception& e) {
    snprintf(error_buffer_, sizeof error_buffer_, "%s", e.what());
  } catch (...) {
    snprintf(error_buffer_, sizeof error_buffer_, "unknown failure");
  }
  if (reconnect_attempts_ < kMaxReconnectAttempts) {
    log_warning("Reconnection attempt %d could not be set up: %s", reconnect_attempts_,
                error_buffer_);
    schedule_reconnect();
    return;
  }
  reset_connection();
  report_error(kCodeSetup);
}

int ConsumerImpl::on_reconnect_timer(sd_event_source*, uint64_t, void* userdata) {
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  const DispatchScope scope(self);
  self->reset_connection();
  ++self->reconnect_attempts_;
  ++self->stats_.reconnect_attempts;
  self->connect_or_retry();
  return 1;
}

int ConsumerImpl::on_frame_timeout(sd_event_source*, uint64_t, void* userdata) {
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  const DispatchScope scope(self);
  log_warning("No frames received in %g seconds, reconnecting.",
              static_cast<double>(kFrameTimeout) / 1e6);
  self->reset_connection();
  ++self->reconnect_attempts_;
  ++self->stats_.reconnect_attempts;
  self->connect_or_retry();
  return 1;
}

void ConsumerImpl::report_error(int code) {
  if (destroy_requested_) return;
  ++stats_.error_reports;
  if (!error_callback_) {
    log_error("%s: no error callback to report failure %d: %s", kReportErrorSignature, code,
              error_buffer_);
    return;
  }
  try {
    run_callback(error_callback_running_, displaced_error_callback_,
                 [&] { error_callback_(code, error_buffer_); });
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
    log_warning("sd_event_add_io: %s", strerror(-r));
    return 0;
  }
  try {
    self->sockets_.emplace(socket, source);
  } catch (const std::bad_alloc&) {
    sd_event_source_unref(source);
    log_warning("sd_event_add_io: %s", strerror(ENOMEM));
  }
  return 0;
}

int ConsumerImpl::timer_callback(CURLM*, long timeout_ms, void* userp) {
  auto* const self = static_cast<ConsumerImpl*>(userp);
  int r = 0;
  if (timeout_ms < 0) {
    r = sd_event_source_set_enabled(self->curl_timer_source_, SD_EVENT_OFF);
  } else {
    uint64_t now = 0;
    r = sd_event_now(self->event_, CLOCK_MONOTONIC, &now);
    if (r < 0) {
      log_error("%s: sd_event_now: %s", kTimerCallbackSignature, strerror(-r));
      // The request is armed all the same: with edge-triggered sockets a dropped 0 ms
      // timeout would leave received bytes unread until the device sends more.
      now = monotonic_usec();
    }
    r = sd_event_source_set_time(self->curl_timer_source_,
                                 now + static_cast<uint64_t>(timeout_ms) * 1000);
    if (r < 0) {
      log_error("%s: sd_event_source_set_time: %s", kTimerCallbackSignature, strerror(-r));
      return 1;
    }
    r = sd_event_source_set_enabled(self->curl_timer_source_, SD_EVENT_ONESHOT);
  }
  if (r < 0)
    log_error("%s: sd_event_source_set_enabled: %s", kTimerCallbackSignature, strerror(-r));
  return 1;
}

int ConsumerImpl::on_socket_activity(sd_event_source*, int fd, uint32_t revents, void* userdata) {
  assert((revents & ~(EPOLLIN | EPOLLOUT | EPOLLHUP | EPOLLERR)) == 0);
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  const int mask = curl_events_for(revents);
  CURLM* const curlHandle = self->multi_.get();
  assert(curlHandle);

  const DispatchScope scope(self);
  int running = 0;
  const CURLMcode code = curl_multi_socket_action(curlHandle, fd, mask, &running);
  if (code != CURLM_OK) {
    log_error("%s: curl_multi_socket_action failed: %s", kSocketActivitySignature,
              curl_multi_strerror(code));
  }
  if (!self->destroy_requested_) self->process_curl_messages();
  return 0;
}

int ConsumerImpl::on_timer_expired(sd_event_source*, uint64_t, void* userdata) {
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  const DispatchScope scope(self);
  int running = 0;
  const CURLMcode code =
      curl_multi_socket_action(self->multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
  if (code != CURLM_OK) {
    log_error("%s: curl_multi_socket_action failed: %s", kTimerExpiredSignature,
              curl_multi_strerror(code));
  }
  if (!self->destroy_requested_) self->process_curl_messages();
  return 0;
}

// ---- Frame stream ------------------------------------------------------------------------

void ConsumerImpl::process_receive_buffer(const char* data, size_t size) {
  const DispatchScope scope(this);
  // Bytes of a transfer that was torn down from inside libcurl, before its cleanup has
  // detached it, belong to a connection the application was told is closed.
  if (!curl_ || destroy_requested_) return;

  try {
    if (reconnect_attempts_ != 0) {
      log_info("Receiving data again after %d reconnection attempts.", reconnect_attempts_);
      reconnect_attempts_ = 0;
    }
    if (!first_data_time_) first_data_time_ = clock_now_();

    auto* bytes = reinterpret_cast<const unsigned char*>(data);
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
    receive_buffer_.insert(receive_buffer_.end(), bytes + *used, bytes + size);
  } catch (...) {
    // Only allocations can fail here: the callbacks' own exceptions are caught where they
    // are called. Nothing may leave through libcurl.
    close_stream(kCodeNoMemory, "Out of memory while buffering received data");
  }
}

std::optional<std::size_t> ConsumerImpl::consume_frames(const unsigned char* data,
                                                        std::size_t size) {
  std::size_t offset = 0;
  while (size - offset >= kFrameHeaderSize) {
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
  const Clock::time_point now = clock_now_();
  while (!frame_times_.empty() && now - frame_times_.front() > kFloodWindow) {
    frame_times_.pop_front();
  }
  if (frame_times_.size() > kFloodThreshold) {
    ++stats_.floods_detected;
    close_stream(kCodeProtocol, kFloodText);
    return FrameResult::kStop;
  }
  if (now - *first_data_time_ > kFloodGracePeriod) frame_times_.push_back(now);

  // The payload stays where it arrived: in libcurl's bytes, or in the receive buffer for a
  // frame assembled across deliveries.
  const std::optional<EnvelopePayload> payload = decode_frame_envelope(message, length);
  if (!payload) {
    refuse_invalid_frame();
    return FrameResult::kStop;
  }

  const std::uint64_t teardowns = teardown_count_;
  ++stats_.frames_delivered;
  stats_.payload_bytes += payload->size;
  try {
    run_callback(data_callback_running_, displaced_data_callback_,
                 [&] { data_callback_(payload->data, payload->size); });
  } catch (const std::exception& e) {
    char text[CURL_ERROR_SIZE];
    snprintf(text, sizeof text, "The data callback threw: %s", e.what());
    data_callback_failed(teardowns, text);
    return FrameResult::kStop;
  } catch (...) {
    data_callback_failed(teardowns, "The data callback threw an unknown exception");
    return FrameResult::kStop;
  }
  if (destroy_requested_ || teardowns != teardown_count_) return FrameResult::kStop;

  rearm_frame_timeout();
  return FrameResult::kContinue;
}

void ConsumerImpl::data_callback_failed(std::uint64_t teardowns_before, const char* text) {
  if (destroy_requested_ || teardowns_before != teardown_count_) {
    // The callback closed the stream (or destroyed the consumer) before it threw: there is
    // no stream left to end, so the failure is only logged.
    log_warning("%s", text);
    return;
  }
  close_stream(kCodeCallback, text);
}

void ConsumerImpl::rearm_frame_timeout() {
  uint64_t now = 0;
  int r = sd_event_now(event_, CLOCK_MONOTONIC, &now);
  if (r < 0) {
    // The timer keeps its previous setting: enabled with a stale deadline it would fire at
    // once and restart a healthy stream.
    log_warning("sd_event_now: %s", strerror(-r));
    return;
  }
  stats_.last_frame_usec = now;
  // Frames found in one pass of the loop share its time, so after the first of them the
  // timer is armed with this very deadline already.
  uint64_t deadline = 0;
  int enabled = SD_EVENT_OFF;
  if (sd_event_source_get_time(frame_timeout_source_, &deadline) >= 0 &&
      deadline == now + kFrameTimeout &&
      sd_event_source_get_enabled(frame_timeout_source_, &enabled) >= 0 &&
      enabled == SD_EVENT_ONESHOT) {
    return;
  }
  r = sd_event_source_set_time(frame_timeout_source_, now + kFrameTimeout);
  if (r < 0) log_warning("sd_event_source_set_time: %s", strerror(-r));
  r = sd_event_source_set_enabled(frame_timeout_source_, SD_EVENT_ONESHOT);
  if (r < 0) log_warning("sd_event_source_set_enabled: %s", strerror(-r));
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
  report_error(code);
  if (destroy_requested_) return;
  reset_connection();
}

// ---- Facade ------------------------------------------------------------------------------

Consumer::Consumer(sd_event* event) : impl_(new ConsumerImpl(event)) {}

Consumer::~Consumer() { ConsumerImpl::destroy(std::move(impl_)); }

void Consumer::set_host(const std::string& host, int port, const std::string& username,
                        const std::string& password, const std::string& serial) {
  char port_text[32];
  snprintf(port_text, sizeof port_text, "%d", port);

  CurlUrlPtr url(curl_url());
  checked_url_set(url.get(), WENVO_OPTION(CURLUPART_HOST), host.c_str());
  checked_url_set(url.get(), WENVO_OPTION(CURLUPART_PORT), port_text);
  checked_url_set(url.get(), WENVO_OPTION(CURLUPART_PATH), "/kovi-cgi/radar/protobuf.cgi");
  if (!serial.empty()) {
    const std::string query = "serno=" + serial;
    checked_url_set(url.get(), WENVO_OPTION(CURLUPART_QUERY), query.c_str());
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

void Consumer::set_cn(std::string cn) { impl_->cn_ = std::move(cn); }

void Consumer::set_max_frame_size(std::size_t max_frame_size) {
  impl_->max_frame_size_ = std::min(max_frame_size, kMaxParsableFrameSize);
}

void Consumer::set_data_callback(DataCallback callback) {
  impl_->replace_data_callback(std::move(callback));
}

void Consumer::set_error_callback(ErrorCallback callback) {
  impl_->replace_error_callback(std::move(callback));
}

void Consumer::connect() {
  assert(impl_->url_ != nullptr && "connect() called before set_host()!");
  assert(impl_->data_callback_ != nullptr && "connect() called before set_data_callback()!");
  assert(impl_->error_callback_ != nullptr && "connect() called before set_error_callback()!");
  impl_->reset_connection();
  impl_->connect();
}

void Consumer::disconnect() { impl_->reset_connection(); }

ConsumerStats Consumer::stats() const { return impl_->stats_; }

}  // namespace wenvo
