// SPDX-License-Identifier: MIT
// Internal: the connection engine behind wenvo::Consumer and the library's diagnostics.
// Not installed; the library's tests include it to reach the engine through its TEST_ calls.

#ifndef WENVO_SRC_CONSUMER_IMPL_H_
#define WENVO_SRC_CONSUMER_IMPL_H_

#include <curl/curl.h>
#include <sys/types.h>
#include <systemd/sd-event.h>

#include <bitset>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame_stream.h"
#include "reentry.h"
#include "wenvo/consumer.h"

namespace wenvo {

// ---- Diagnostics -------------------------------------------------------------------------

// One line on stderr: a syslog priority prefix, the formatted text, a line feed. For lines
// written where no engine is at hand; the engine's members of the same names honour its
// log callback.
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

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

// ---- Handles -----------------------------------------------------------------------------

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

// ---- Engine ------------------------------------------------------------------------------

inline constexpr unsigned long kHttpAuthMask = 0xFFFFFFEFUL;  // CURLAUTH_ANY cut to 32 bits

// HTTP statuses are below this; set_final_statuses() takes 100 and above.
inline constexpr std::size_t kHttpStatusLimit = 600;

// The limits the application can set. connect() copies them for the transfer it sets up,
// so a change takes effect with the next transfer.
struct TransferLimits {
  std::size_t flood_limit = kDefaultFloodLimit;                               // 0: no flood guard
  std::chrono::microseconds frame_timeout = kDefaultFrameTimeout;             // 0: off
  std::chrono::microseconds first_frame_timeout = kDefaultFirstFrameTimeout;  // 0: off
  long connect_timeout_ms = kDefaultConnectTimeout.count();                   // 0: libcurl's own
  // The attempt counter is an int; the public default fits it.
  int max_attempts = static_cast<int>(kDefaultMaxReconnectAttempts);  // 0: without end
  std::chrono::microseconds reconnect_delay = kDefaultReconnectDelay;
  std::chrono::microseconds max_reconnect_delay = kDefaultMaxReconnectDelay;  // 0: no cap
  double reconnect_growth = kDefaultReconnectGrowth;
  double reconnect_jitter = kDefaultReconnectJitter;
  // HTTP statuses reported at once, indexed by status.
  std::bitset<kHttpStatusLimit> final_statuses = default_final_statuses();

  static std::bitset<kHttpStatusLimit> default_final_statuses() {
    std::bitset<kHttpStatusLimit> statuses;
    statuses.set(kDefaultFinalStatus);
    return statuses;
  }
};

// How a transfer authenticates: the user name and password set_host() gave, and the HTTP
// authentication methods libcurl may pick from.
struct Credentials {
  std::string username;
  std::string password;
  unsigned long auth_mask = kHttpAuthMask;
};

// Whether and how a transfer uses TLS. Empty texts: none given (the host's name is checked,
// libcurl's default CA store is used).
struct TlsSettings {
  bool use_tls = false;
  bool verify_tls = true;
  std::string cn;
  std::string ca_path;
  std::string ca_file;
};

// The wait before reconnection attempt `attempt` (1, 2, ...) under `limits`, for a uniform
// draw `u` from [0, 1): the delay grown by the growth factor per earlier attempt, capped by
// the maximum delay, less its jitter fraction times `u`.
std::chrono::microseconds reconnect_wait(const TransferLimits& limits, int attempt, double u);

// Sorts a finished transfer: libcurl's result and the HTTP status (0: no response).
FailureKind classify_completion(CURLcode result, long status);

using WriteFunction = ssize_t (*)(char*, size_t, size_t, void*);
// The body write callback that connect() installs, for tests that feed bytes directly.
WriteFunction body_write_function();

class ConsumerImpl final : private FrameSink {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockNow = Clock::time_point (*)();

  explicit ConsumerImpl(sd_event* event);
  ~ConsumerImpl();
  ConsumerImpl(const ConsumerImpl&) = delete;
  ConsumerImpl& operator=(const ConsumerImpl&) = delete;

  // Sets up a transfer of the device URL and adds it to the multi handle; throws when a step
  // fails. Outside libcurl only.
  void connect();
  // The one teardown of the current transfer. Runs anywhere, inside libcurl's callbacks too:
  // there the handle's removal is refused, and the deferred cleanup detaches it later.
  void reset_connection();

  // Consumer::connect(): at once, or, from inside libcurl or the log callback, a teardown now
  // and the set-up on a later pass of the loop.
  void connect_from_application();
  void disconnect_from_application();

  // Consumer::pause() and resume(). A pause stops delivery at once and libcurl's reading as
  // soon as libcurl may be entered; a resume always takes effect on a later pass of the loop.
  void pause_from_application();
  void resume_from_application();

  // The write callback's work: frames the bytes, unless a pause (before or during the
  // delivery) hands them back to libcurl, which then stops reading and offers them again
  // once unpaused. Inside libcurl's write callback only.
  enum class BodyBytes { kTaken, kHandedBack };
  BodyBytes take_body_bytes(const char* data, std::size_t size);

  // Makes `url` the device URL; the previous object stays alive while a handle that was
  // configured with it may still read it.
  void replace_url(CurlUrlPtr url);

  // A callback replaced while it runs is kept alive until it returns.
  void replace_data_callback(DataCallback callback);
  void replace_error_callback(ErrorCallback callback);
  void replace_log_callback(LogCallback callback);
  // State changes queued for a callback that is gone are not handed to its successor.
  void replace_state_callback(StateChangeCallback callback);

  const ConsumerStats& stats() const { return stats_; }

  // Settings, written by the facade between calls; connect() reads them for each transfer
  // it sets up, except the frame size bound, which the frame loop reads at once. The facade
  // checks the values; these take them as given.
  //
  // Makes `url` the device URL (see replace_url()) and the credentials the transfer's.
  void set_device(CurlUrlPtr url, std::string username, std::string password);
  bool has_device() const { return url_ != nullptr; }
  void set_auth_mask(unsigned long mask) { credentials_.auth_mask = mask; }
  const TlsSettings& tls() const { return tls_; }
  void set_tls(TlsSettings tls) { tls_ = std::move(tls); }
  const TransferLimits& limits() const { return limits_; }
  void set_limits(const TransferLimits& limits) { limits_ = limits; }
  void set_max_frame_size(std::size_t size) { stream_.set_max_frame_size(size); }
  // connect()'s preconditions besides the device.
  bool has_data_callback() const { return data_callback_ != nullptr; }
  bool has_error_callback() const { return error_callback_ != nullptr; }

  // Frames the bytes left from earlier deliveries followed by `size` new bytes at `data`.
  // Runs inside libcurl's write callback: no curl_multi_* calls (a teardown's removal of the
  // handle is refused there and redone later).
  void process_receive_buffer(const char* data, size_t size);

  // Handlers. libcurl's two run inside libcurl: no curl_multi_* calls. The loop's run outside
  // libcurl, and call the application back only inside a dispatch scope.
  //
  // Inside libcurl: keeps one io source per socket libcurl watches.
  static int socket_callback(CURL* easy, curl_socket_t socket, int what, void* userp,
                             void* socketp);
  // Inside libcurl: arms or stops curl_timer_source_.
  static int timer_callback(CURLM* multi, long timeout_ms, void* userp);
  // Outside libcurl: hands a socket's events to libcurl, then the finished transfers.
  static int on_socket_activity(sd_event_source* source, int fd, uint32_t revents, void* userdata);
  // Outside libcurl: libcurl's timeout came due.
  static int on_timer_expired(sd_event_source* source, uint64_t usec, void* userdata);
  // Outside libcurl: the delay before a reconnection attempt is over.
  static int on_reconnect_timer(sd_event_source* source, uint64_t usec, void* userdata);
  // Outside libcurl: no frame (or no first frame) in time.
  static int on_frame_timeout(sd_event_source* source, uint64_t usec, void* userdata);
  // Outside libcurl: frees retired handles, runs a deferred connect(), hands state changes on.
  static int on_deferred_cleanup(sd_event_source* source, void* userdata);

  // Called by ~Consumer. Inside one of the engine's handlers (that is, from an application
  // callback) the engine takes ownership of itself and is released when the outermost
  // handler returns; until then it calls nobody back.
  static void destroy(std::unique_ptr<ConsumerImpl> engine);

  // ---- Test interface ----------------------------------------------------------------------
  // For the library's tests, fuzzers and benchmarks, which play libcurl's part and look at
  // what the engine keeps. The engine's own code never calls these.

  // The current transfer. A handle set here was never added to the multi handle: the write
  // callback can be fed without libcurl.
  CURL* TEST_transfer() const { return curl_.get(); }
  void TEST_set_transfer(CurlEasyPtr easy) { curl_ = std::move(easy); }
  CurlEasyPtr TEST_take_transfer() { return std::move(curl_); }
  std::size_t TEST_retired_handle_count() const { return retired_handles_.size(); }
  // Hands the retired handles back for reuse; the list keeps its room.
  std::vector<CurlEasyPtr> TEST_take_retired_handles() {
    std::vector<CurlEasyPtr> taken(std::make_move_iterator(retired_handles_.begin()),
                                   std::make_move_iterator(retired_handles_.end()));
    retired_handles_.clear();
    return taken;
  }

  CURLM* TEST_multi() const { return multi_.get(); }
  const std::unordered_map<int, sd_event_source*>& TEST_sockets() const { return sockets_; }
  sd_event_source* TEST_curl_timer_source() const { return curl_timer_source_; }
  sd_event_source* TEST_reconnect_timer_source() const { return reconnect_timer_source_; }
  sd_event_source* TEST_frame_timeout_source() const { return frame_timeout_source_; }
  sd_event_source* TEST_deferred_work_source() const { return deferred_cleanup_source_; }

  // The stream state, to look at and to fill before a teardown.
  std::vector<unsigned char>& TEST_receive_buffer() { return stream_.buffer(); }
  const std::vector<unsigned char>& TEST_receive_buffer() const { return stream_.buffer(); }
  FrameTimeRing& TEST_frame_times() { return stream_.frame_times(); }
  const FrameTimeRing& TEST_frame_times() const { return stream_.frame_times(); }
  std::optional<Clock::time_point>& TEST_first_data_time() { return stream_.first_data_time(); }
  const std::optional<Clock::time_point>& TEST_first_data_time() const {
    return stream_.first_data_time();
  }
  const char* TEST_error_buffer() const { return error_buffer_; }

  int TEST_reconnect_attempts() const { return reconnect_attempts_; }
  void TEST_set_reconnect_attempts(int attempts) { reconnect_attempts_ = attempts; }
  const TransferLimits& TEST_active_limits() const { return active_limits_; }
  void TEST_reset_stats() { stats_ = {}; }
  bool TEST_connect_pending() const { return connect_pending_; }
  std::size_t TEST_redelivered_bytes() const { return redelivered_bytes_; }

  // Settings of a bare engine, which has no Consumer to set them.
  void TEST_set_clock(ClockNow now) { stream_.set_clock(now); }
  // Taken as given, unlike Consumer::set_max_frame_size().
  void TEST_set_max_frame_size(std::size_t size) { stream_.set_max_frame_size(size); }
  void TEST_set_credentials(std::string username, std::string password) {
    credentials_.username = std::move(username);
    credentials_.password = std::move(password);
  }
  void TEST_set_tls(bool use_tls, bool verify_tls, std::string ca_path, std::string cn) {
    tls_.use_tls = use_tls;
    tls_.verify_tls = verify_tls;
    tls_.ca_path = std::move(ca_path);
    tls_.cn = std::move(cn);
  }

 private:
  using DispatchScope = SelfRelease<ConsumerImpl>::Scope;
  using StreamMark = SelfRelease<ConsumerImpl>::StreamMark;
  class LibcurlScope;
  // The frame stream's sink. Runs inside libcurl's write callback: no curl_multi_* calls.
  //
  // Hands one frame's payload to the data callback; kStop once the stream it came from
  // ended meanwhile, kPause once the application paused.
  Verdict delivered(const unsigned char* payload, std::size_t size,
                    Clock::time_point found) override;
  void refused(FrameRefusal why) override;
  // Reports a failure that ends the stream, then tears the connection down. Runs inside
  // libcurl's write callback: no curl_multi_* calls beyond reset_connection()'s.
  void close_stream(int code, const char* text);
  void data_callback_failed(StreamMark stream, const char* text);
  // After a delivery with frames: arms the no-frames timer on the transfer's first frame and
  // only records the time of the others.
  void rearm_frame_timeout();
  // Arms the no-frames timer for `usec` of CLOCK_MONOTONIC time; logs a refused step.
  void arm_frame_timeout_at(uint64_t usec);
  // The armed no-frames timer came due: true, and armed again for the last frame's deadline,
  // when that lies ahead.
  bool frame_timeout_postponed();

  // Completion and reconnection: outside libcurl only.
  void process_curl_messages();
  // Keeps a finished transfer's failure: its kind, code and text.
  void record_completion(CURLcode result, long status, int code);
  // The warning for a failed attempt that is retried after the armed delay.
  void warn_reconnecting();
  void schedule_reconnect();
  bool try_connect();
  void connect_or_retry();
  // Ends a transfer that libcurl's out-of-memory failure left undriven.
  void abandon_transfer();
  void arm_first_frame_timeout();
  void run_deferred_connect();
  void deliver_states();

  // Anywhere, inside libcurl's write callback too: no libcurl calls of their own.
  // Records the failure of `kind` with error_buffer_'s text, then reports it.
  void report_error(FailureKind kind, int code);
  // Reports stats_.last_failure, recorded already, with `code` and error_buffer_'s text.
  void report_error(int code);
  // Keeps a failed attempt as stats_.last_failure; `text` null: error_buffer_'s.
  void record_failure(FailureKind kind, int code, const char* text = nullptr);
  // The attempt budget.
  bool attempts_remain() const;
  bool is_final_status(std::int64_t code) const;
  void count_attempt();
  void restart_attempt_budget();
  // Stream data arrived after failed attempts: restarts the budget and says so; false when
  // the log callback took over.
  bool stream_data_resumed();
  // How long the next automatic attempt waits: the delay, grown and jittered by the backoff.
  std::chrono::microseconds reconnect_delay();
  // `cause`: the failure behind the change, null for a healthy one. `force` records a change
  // to the state the consumer is already in (a transfer replaced by another).
  void set_state(ConnectionState state, const Failure* cause = nullptr, bool force = false);
  // A uniform draw from [0, 1) for the jitter.
  double next_random();
  void request_deferred_work();

  // Log lines through the log callback when one is set, else on stderr like the free
  // functions of the same names. False when the stream current before the line ended while
  // it was written (the log callback called disconnect() or connect()) or the consumer is
  // being destroyed: the caller then stops what it was doing.
  bool log_error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool log_warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool log_info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool log_line(int priority, const char* format, va_list args);

  void release_loop_resources();

  // Pause and resume, outside libcurl: tells libcurl of a pause, or restarts the stream's
  // windows and lets libcurl read (and hand back what waited) after a resume.
  void apply_pause_change();
  // Asks libcurl to stop or restart reading the current transfer; logs a refusal.
  void set_libcurl_pause(int bitmask);
  // After a resume: the no-frames or first-frame timeout and the flood guard start over.
  void restart_stream_windows();

  // Settings, written by the facade between calls.
  Credentials credentials_;
  TlsSettings tls_;
  // The application's callbacks, each of which may replace itself while it runs.
  CallbackSlot<DataCallback> data_callback_;
  CallbackSlot<ErrorCallback> error_callback_;
  CallbackSlot<LogCallback> log_callback_;
  CallbackSlot<StateChangeCallback> state_callback_;  // run outside the other callbacks
  TransferLimits limits_;                             // copied by connect() into active_limits_

  // State of the current stream. reset_connection() empties it; error_buffer_ keeps the text
  // of the last failure, active_limits_ the limits of the last transfer.
  // The stream's frames, buffered bytes and flood guard; the size bound is read at once.
  FrameStream stream_{*this};
  char error_buffer_[CURL_ERROR_SIZE] = {};
  // When the last frame of the current write callback was found; rearm_frame_timeout()
  // records it once the callback's frames are done.
  std::optional<Clock::time_point> last_delivery_;
  // The no-frames timer is armed with the first-frame timeout: no frame since the set-up.
  bool awaiting_first_frame_ = false;
  // The no-frames timer is armed at a deadline of this stream, no later than the last frame's
  // (stats_.last_frame_usec plus the timeout).
  bool frame_timer_armed_ = false;
  TransferLimits active_limits_;

  // Loop resources, each holding one reference or ownership from the constructor to the
  // destructor; curl_ holds the current transfer until reset_connection() retires it.
  sd_event* event_ = nullptr;
  std::unordered_map<int, sd_event_source*> sockets_;
  sd_event_source* curl_timer_source_ = nullptr;
  sd_event_source* reconnect_timer_source_ = nullptr;
  sd_event_source* frame_timeout_source_ = nullptr;
  // One defer source per engine runs the deferred work, so none can outlive the engine.
  sd_event_source* deferred_cleanup_source_ = nullptr;
  CurlEasyPtr curl_;
  CurlMultiPtr multi_;
  CurlUrlPtr url_;
  std::vector<CurlEasyPtr> retired_handles_;

  // Counters.
  int reconnect_attempts_ = 0;  // since stream data last arrived or the application connected
  ConsumerStats stats_;

  // Bookkeeping of the engine's own code.
  // Set when libcurl refused to detach a handle that was retired from inside its callbacks.
  bool retired_handle_attached_ = false;
  // URL objects replaced while a handle configured with them existed, and the object the
  // current handle was configured with.
  std::vector<CurlUrlPtr> retired_urls_;
  CURLU* current_handle_url_ = nullptr;
  // The name the current handle's certificate must carry: a copy, so that set_cn() cannot
  // change a transfer that has already been set up.
  std::string tls_name_;

  // Handlers on the stack, self-release once the Consumer is destroyed from a callback, and
  // the teardowns that end a stream under a callback's feet.
  SelfRelease<ConsumerImpl> release_;
  // Calls into libcurl on the stack (socket actions and the write callback); a connect()
  // made meanwhile is deferred to the next pass of the loop.
  int libcurl_depth_ = 0;
  bool connect_pending_ = false;
  // State changes not yet handed to the state callback, oldest first.
  std::vector<StateChange> pending_states_;
  // The jitter's generator, one per engine (splitmix64).
  std::uint64_t random_state_ = 0;
  // The wait armed by the last schedule_reconnect(), for its warning.
  std::chrono::microseconds armed_reconnect_wait_{0};

  // Pause. The application's wish lasts across transfers; what libcurl was told follows on a
  // later pass when it changed inside libcurl or the log callback, or on a resume.
  bool paused_ = false;
  bool pause_change_pending_ = false;
  // The front of libcurl's next deliveries that was taken before a pause handed the rest of
  // that delivery back: libcurl offers it again from its first byte.
  std::size_t redelivered_bytes_ = 0;
  // Set by the frame loop when a pause stopped it: the bytes of the delivery it took.
  std::optional<std::size_t> pause_stop_;
};

}  // namespace wenvo

#endif  // WENVO_SRC_CONSUMER_IMPL_H_
