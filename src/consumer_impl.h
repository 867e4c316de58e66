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

#include "diagnostics.h"
#include "frame_timer.h"
#include "loop_bridge.h"
#include "reconnect_budget.h"
#include "reentry.h"
#include "transfer.h"
#include "wenvo/consumer.h"

namespace wenvo {

// ---- Engine ------------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kConnectTimeout{3000};
inline constexpr unsigned long kHttpAuthMask = 0xFFFFFFEFUL;  // CURLAUTH_ANY cut to 32 bits
inline constexpr std::chrono::seconds kReconnectDelay{1};
inline constexpr int kMaxReconnectAttempts = 10;
inline constexpr std::chrono::seconds kFrameTimeout{5};
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::chrono::seconds kFloodWindow{1};
inline constexpr std::size_t kFloodThreshold = 19;
inline constexpr std::chrono::seconds kFloodGracePeriod{10};
inline constexpr std::size_t kMaxParsableFrameSize = 0x7FFFFFFF;  // ParseFromArray takes an int
// Receive-buffer capacity kept across connections; more is released after a teardown.
inline constexpr std::size_t kKeptBufferCapacity = std::size_t{1} << 20;

// Arrival times of the frames the flood guard counts, oldest first, in a ring sized for the
// flood limit: the guard refuses a frame once the ring holds that many entries of the last
// kFloodWindow, so it never needs more, and counting a frame never allocates. A push into a full
// ring drops the oldest entry.
class FrameTimeRing {
 public:
  using value_type = std::chrono::steady_clock::time_point;

  explicit FrameTimeRing(std::size_t capacity = kFloodThreshold + 1) : slots_(capacity) {}

  // Empties the ring and makes room for `capacity` entries (at least one).
  void reset(std::size_t capacity) {
    clear();
    if (capacity == 0) capacity = 1;
    if (capacity != slots_.size()) {
      slots_.assign(capacity, value_type{});
      slots_.shrink_to_fit();
    }
  }
  std::size_t capacity() const { return slots_.size(); }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const value_type& front() const { return slots_[head_]; }
  const value_type& back() const { return slots_[(head_ + size_ - 1) % slots_.size()]; }
  const value_type& operator[](std::size_t index) const {
    return slots_[(head_ + index) % slots_.size()];
  }
  void push_back(value_type time) {
    if (size_ == slots_.size()) pop_front();
    slots_[(head_ + size_) % slots_.size()] = time;
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  std::vector<value_type> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The limits the application can set. connect() copies them for the transfer it sets up,
// so a change takes effect with the next transfer.
struct TransferLimits : ReconnectPolicy {
  std::size_t flood_limit = kFloodThreshold + 1;            // 0: no flood guard
  std::chrono::microseconds frame_timeout = kFrameTimeout;  // 0: off
  std::chrono::microseconds first_frame_timeout{0};         // 0: off
  long connect_timeout_ms = kConnectTimeout.count();        // 0: libcurl's own
};

// Sorts a finished transfer: libcurl's result and the HTTP status (0: no response).
FailureKind classify_completion(CURLcode result, long status);

inline constexpr int kCodeProtocol = kErrorProtocol;
inline constexpr int kCodeNoMemory = kErrorNoMemory;
inline constexpr int kCodeCallback = kErrorCallback;
inline constexpr int kCodeSetup = kErrorSetup;

// The body write callback that connect() installs, for tests that feed bytes directly.
WriteFunction body_write_function();

class ConsumerImpl final : private FrameTimer::Reporter, private LoopBridge::Owner {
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

  // Frames the bytes left from earlier deliveries followed by `size` new bytes at `data`.
  // Runs inside libcurl's write callback: no curl_multi_* calls (a teardown's removal of the
  // handle is refused there and redone later).
  void process_receive_buffer(const char* data, size_t size);

  // The loop's handlers, outside libcurl; they call the application back only inside a
  // dispatch scope. libcurl's own callbacks and the socket handlers are the bridge's.
  //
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
  CURL* TEST_transfer() const { return current_easy(); }
  void TEST_set_transfer(CurlEasyPtr easy) {
    transfer_ = easy ? std::make_unique<Transfer>(std::move(easy)) : nullptr;
  }
  CurlEasyPtr TEST_take_transfer() {
    CurlEasyPtr easy = transfer_ ? transfer_->release() : nullptr;
    transfer_.reset();
    return easy;
  }
  // The loop bridge: its multi handle, io sources, timer and retired transfers; its address
  // is the data of libcurl's callbacks and of the socket and timer handlers.
  LoopBridge& TEST_bridge() { return bridge_; }
  const LoopBridge& TEST_bridge() const { return bridge_; }
  sd_event_source* TEST_reconnect_timer_source() const { return reconnect_timer_source_; }
  sd_event_source* TEST_frame_timeout_source() const { return frame_timer_.source(); }
  sd_event_source* TEST_deferred_work_source() const { return deferred_cleanup_source_; }

  // The stream state, to look at and to fill before a teardown.
  std::vector<unsigned char>& TEST_receive_buffer() { return receive_buffer_; }
  const std::vector<unsigned char>& TEST_receive_buffer() const { return receive_buffer_; }
  FrameTimeRing& TEST_frame_times() { return frame_times_; }
  const FrameTimeRing& TEST_frame_times() const { return frame_times_; }
  std::optional<Clock::time_point>& TEST_first_data_time() { return first_data_time_; }
  const std::optional<Clock::time_point>& TEST_first_data_time() const { return first_data_time_; }
  const char* TEST_error_buffer() const { return error_buffer_; }

  int TEST_reconnect_attempts() const { return budget_.attempts(); }
  void TEST_set_reconnect_attempts(int attempts) { budget_.set_attempts(attempts); }
  const TransferLimits& TEST_active_limits() const { return active_limits_; }
  void TEST_reset_stats() { stats_ = {}; }
  bool TEST_connect_pending() const { return connect_pending_; }
  std::size_t TEST_redelivered_bytes() const { return redelivered_bytes_; }

  // Settings of a bare engine, which has no Consumer to set them.
  void TEST_set_clock(ClockNow now) { clock_now_ = now; }
  // Taken as given, unlike Consumer::set_max_frame_size().
  void TEST_set_max_frame_size(std::size_t size) { max_frame_size_ = size; }
  void TEST_set_credentials(std::string username, std::string password) {
    username_ = std::move(username);
    password_ = std::move(password);
  }
  void TEST_set_tls(bool use_tls, bool verify_tls, std::string ca_path, std::string cn) {
    use_tls_ = use_tls;
    verify_tls_ = verify_tls;
    ca_path_ = std::move(ca_path);
    cn_ = std::move(cn);
  }

 private:
  // The facade checks connect()'s preconditions on url_, data_callback_ and error_callback_,
  // and writes the settings.
  friend class Consumer;

  using DispatchScope = SelfRelease<ConsumerImpl>::Scope;
  using StreamMark = SelfRelease<ConsumerImpl>::StreamMark;
  using LibcurlScope = LoopBridge::LibcurlScope;
  enum class FrameResult { kContinue, kStop };

  // The frame stream. Runs inside libcurl's write callback: no curl_multi_* calls.
  //
  // Parses and delivers one complete frame whose message of `length` bytes is at `message`.
  FrameResult handle_frame(const unsigned char* message, std::uint32_t length);
  // Handles every complete frame at the front of [data, data + size); returns the bytes
  // used, or nothing when the stream was stopped.
  std::optional<std::size_t> consume_frames(const unsigned char* data, std::size_t size);
  void refuse_invalid_frame();
  // Reports a failure that ends the stream, then tears the connection down. Runs inside
  // libcurl's write callback: no curl_multi_* calls beyond reset_connection()'s.
  void close_stream(int code, const char* text);
  void data_callback_failed(StreamMark stream, const char* text);
  // After a delivery with frames: records the last frame's time and tells the no-frames
  // timer.
  void rearm_frame_timeout();
  // The bridge's owner: drives libcurl and handles what finished; logs a refused loop call.
  void libcurl_ready(curl_socket_t socket, int events, const char* tag) override;
  void bridge_call_failed(int priority, const char* tag, const char* call, int error) override;
  // The no-frames timer's reporter: a refused loop call as a warning.
  bool loop_call_failed(const char* call, int error) override;

  // Completion and reconnection: outside libcurl only.
  void process_curl_messages();
  // The current transfer finished with `result`: records its end and reconnects or reports.
  // False when no more messages are to be read (a reconnection is armed, or the application
  // took over).
  bool finish_transfer(CURLcode result);
  // The code a finished transfer is reported with: its HTTP status, the negated errno of one
  // that got no response, 0 when libcurl cannot tell; nothing when the log callback took
  // over.
  std::optional<std::int64_t> completion_code();
  // Keeps a finished transfer's failure: its kind, code and text.
  void record_completion(CURLcode result, long status, int code);
  // The warning for a failed attempt that is retried after the armed delay.
  void warn_reconnecting();
  void schedule_reconnect();
  bool try_connect();
  void connect_or_retry();
  // Ends a transfer that libcurl's out-of-memory failure left undriven.
  void abandon_transfer();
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
  void count_attempt();
  // Stream data arrived after failed attempts: restarts the budget and says so; false when
  // the log callback took over.
  bool stream_data_resumed();
  // `cause`: the failure behind the change, null for a healthy one. `force` records a change
  // to the state the consumer is already in (a transfer replaced by another).
  void set_state(ConnectionState state, const Failure* cause = nullptr, bool force = false);
  void request_deferred_work();

  // Log lines through the log callback when one is set, else on stderr like the free
  // functions of the same names. False when the stream current before the line ended while
  // it was written (the log callback called disconnect() or connect()) or the consumer is
  // being destroyed: the caller then stops what it was doing.
  bool log_error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool log_warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool log_info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool log_at(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool log_line(int priority, const char* format, va_list args);

  void release_loop_resources();
  CURL* current_easy() const { return transfer_ ? transfer_->easy() : nullptr; }

  // Pause and resume, outside libcurl: tells libcurl of a pause, or restarts the stream's
  // windows and lets libcurl read (and hand back what waited) after a resume.
  void apply_pause_change();
  // Asks libcurl to stop or restart reading the current transfer; logs a refusal.
  void set_libcurl_pause(int bitmask);
  // After a resume: the no-frames or first-frame timeout and the flood guard start over.
  void restart_stream_windows();

  // Settings, written by the facade between calls; connect() reads them for each transfer
  // it sets up.
  std::string username_;
  std::string password_;
  bool use_tls_ = false;
  bool verify_tls_ = true;
  unsigned long auth_mask_ = kHttpAuthMask;
  std::string cn_;
  std::string ca_path_;
  std::string ca_file_;
  // The application's callbacks, each of which may replace itself while it runs.
  CallbackSlot<DataCallback> data_callback_;
  CallbackSlot<ErrorCallback> error_callback_;
  LogSink log_sink_;
  CallbackSlot<StateChangeCallback> state_callback_;    // run outside the other callbacks
  TransferLimits limits_;                               // copied by connect() into active_limits_
  std::size_t max_frame_size_ = kMaxParsableFrameSize;  // read by the frame loop at once
  ClockNow clock_now_ = &Clock::now;                    // seam for the flood guard's tests

  // State of the current stream. reset_connection() empties it; error_buffer_ keeps the text
  // of the last failure, active_limits_ the limits of the last transfer.
  std::vector<unsigned char> receive_buffer_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  FrameTimeRing frame_times_;
  std::optional<Clock::time_point> first_data_time_;
  // When the last frame of the current write callback was found; rearm_frame_timeout()
  // records it once the callback's frames are done.
  std::optional<Clock::time_point> last_delivery_;
  // The first-frame and no-frames deadlines.
  FrameTimer frame_timer_{*this};
  TransferLimits active_limits_;

  // Loop resources, each holding one reference or ownership from the constructor to the
  // destructor; transfer_ holds the current transfer until reset_connection() retires it.
  sd_event* event_ = nullptr;
  // The multi handle, the io sources, libcurl's timer and the retired transfers.
  LoopBridge bridge_{*this};
  sd_event_source* reconnect_timer_source_ = nullptr;
  // One defer source per engine runs the deferred work, so none can outlive the engine.
  sd_event_source* deferred_cleanup_source_ = nullptr;
  std::unique_ptr<Transfer> transfer_;
  SharedUrl url_;

  // Counters.
  ReconnectBudget budget_{0};  // seeded by the constructor
  ConsumerStats stats_;

  // Bookkeeping of the engine's own code.

  // Handlers on the stack, self-release once the Consumer is destroyed from a callback, and
  // the teardowns that end a stream under a callback's feet.
  SelfRelease<ConsumerImpl> release_;
  // A connect() made inside libcurl or the log callback, deferred to the next pass.
  bool connect_pending_ = false;
  // State changes not yet handed to the state callback, oldest first.
  std::vector<StateChange> pending_states_;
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
