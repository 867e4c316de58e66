// SPDX-License-Identifier: MIT
// Internal: the coordinator behind wenvo::Consumer. It owns the parts (frame stream, transfer,
// no-frames timer, reconnect budget, failure record, log sink), the connection state, the
// deferred work and every call of an application callback, and shares the loop bridge with
// the other consumers of its loop. Defined in consumer.cc (set-up, teardown, deferred work,
// connect), consumer_reconnect.cc (completion and reconnection) and consumer_delivery.cc
// (libcurl's write callback, frames to the data callback, pause and resume). Not installed; the
// library's tests include it to reach the engine through its TEST_ calls.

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
#include "failure_record.h"
#include "frame_stream.h"
#include "frame_timer.h"
#include "loop_bridge.h"
#include "reconnect_budget.h"
#include "reentry.h"
#include "transfer.h"
#include "wenvo/consumer.h"

namespace wenvo {

// ---- Engine ------------------------------------------------------------------------------

// The most of an error response's body (401, 500, ...) that is read; a longer one ends its
// transfer as a failed attempt of its status.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// The limits the application can set. connect() copies them for the transfer it sets up,
// so a change takes effect with the next transfer.
struct TransferLimits : ReconnectPolicy {
  std::size_t flood_limit = kDefaultFloodLimit;                               // 0: no flood guard
  std::chrono::microseconds frame_timeout = kDefaultFrameTimeout;             // 0: off
  std::chrono::microseconds first_frame_timeout = kDefaultFirstFrameTimeout;  // 0: off
  long connect_timeout_ms = kDefaultConnectTimeout.count();                   // 0: libcurl's own
};

// libcurl's write callback that connect() installs, with the engine as its data; tests feed
// bytes through it directly.
WriteFunction body_write_function();

// Aligned to a cache line, so that what a delivery touches (below) fills as few as it can.
class alignas(64) ConsumerImpl final : private FrameSink {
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
  // kRefused ends the transfer: an error response's body that went on too long, or a
  // consumer destroyed during the delivery, whose engine is released when this returns while
  // libcurl may still hold it as the data of the delivery's further pieces.
  enum class BodyBytes { kTaken, kHandedBack, kRefused };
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

  // The counters as they stand, the per-frame ones included.
  ConsumerStats stats() const {
    ConsumerStats stats = stats_;
    stats.frames_delivered = frames_delivered_;
    stats.payload_bytes = payload_bytes_;
    stats.last_frame_usec = last_frame_usec_;
    return stats;
  }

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
  // The loop bridge, shared by the loop's consumers: its multi handle, sockets, timer and
  // retired transfers; its address is the data of libcurl's callbacks and the loop handlers.
  LoopBridge& TEST_bridge() { return *bridge_; }
  const LoopBridge& TEST_bridge() const { return *bridge_; }
  sd_event_source* TEST_reconnect_timer_source() const { return reconnect_timer_source_; }
  sd_event_source* TEST_frame_timeout_source() const { return frame_timer_.source(); }
  sd_event_source* TEST_deferred_work_source() const { return deferred_cleanup_source_; }

  // The stream state, to look at and to fill before a teardown.
  std::vector<unsigned char>& TEST_receive_buffer() { return stream_.buffer(); }
  const std::vector<unsigned char>& TEST_receive_buffer() const { return stream_.buffer(); }
  std::size_t TEST_held_capacity() const { return stream_.held_capacity(); }
  FrameTimeRing& TEST_frame_times() { return stream_.frame_times(); }
  const FrameTimeRing& TEST_frame_times() const { return stream_.frame_times(); }
  std::optional<Clock::time_point> TEST_first_data_time() const {
    return stream_.first_data_time();
  }
  void TEST_set_first_data_time(Clock::time_point time) { stream_.set_first_data_time(time); }
  const char* TEST_error_buffer() const { return failure_.report_text(); }

  int TEST_reconnect_attempts() const { return budget_.attempts(); }
  void TEST_set_reconnect_attempts(int attempts) { budget_.set_attempts(attempts); }
  const TransferLimits& TEST_active_limits() const { return active_limits_; }
  void TEST_reset_stats() {
    stats_ = {};
    streaming_ = false;
    frames_delivered_ = payload_bytes_ = last_frame_usec_ = 0;
  }
  bool TEST_connect_pending() const { return connect_pending_; }
  std::size_t TEST_redelivered_bytes() const { return redelivered_bytes_; }

  // Settings of a bare engine, which has no Consumer to set them.
  void TEST_set_clock(ClockNow now) {
    stream_.set_clock(now);
    stream_clock_set_ = true;
  }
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
  using LibcurlScope = LoopBridge::LibcurlScope;
  // The frame stream's sink. Runs inside libcurl's write callback: no curl_multi_* calls.
  //
  // Hands one frame's payload to the data callback; kStop once the stream it came from
  // ended meanwhile, kPause once the application paused.
  Verdict delivered(const unsigned char* payload, std::size_t size,
                    Clock::time_point found) override;
  void refused(FrameRefusal why) override;
  // take_body_bytes()'s work inside its scopes.
  BodyBytes frame_body_bytes(const char* data, std::size_t size);
  // The bytes of an error response's body, counted and dropped, until there are too many.
  BodyBytes take_error_body(std::size_t size);
  // Reports a failure that ends the stream, then tears the connection down. Runs inside
  // libcurl's write callback: no curl_multi_* calls beyond reset_connection()'s.
  void close_stream(int code, const char* text);
  void data_callback_failed(StreamMark stream, const char* text);
  // After a delivery with frames: tells the no-frames timer of the last one.
  void rearm_frame_timeout();
  // What the loop bridge tells its client (see LoopHooks): a finished transfer, a failed
  // socket action, the transfer lost with a multi handle that ran out of memory, a refused
  // loop call.
  void transfer_done(Transfer& transfer, CURLcode result);
  void libcurl_failed(CURLMcode code, const char* tag);
  void lose_transfer();
  void follow_policy_after_loss(const char* kept_reason);
  void bridge_call_failed(int priority, const char* tag, const char* call, int error);
  // What the no-frames timer reports: a refused loop call, as a warning.
  bool loop_call_failed(const char* call, int error);

  // The loop bridge's client and the no-frames timer's reporter, forwarding to the engine.
  // A member rather than bases of the engine, so that their vtable pointers and the bridge's
  // links lie outside the lines a delivery reads.
  class LoopHooks final : public LoopClient, public FrameTimer::Reporter {
   public:
    explicit LoopHooks(ConsumerImpl& engine) : engine_(engine) {}

   private:
    void transfer_done(Transfer& transfer, CURLcode result) override {
      engine_.transfer_done(transfer, result);
    }
    void libcurl_failed(CURLMcode code, const char* tag) override {
      engine_.libcurl_failed(code, tag);
    }
    void lose_transfer() override { engine_.lose_transfer(); }
    void follow_policy_after_loss(const char* kept_reason) override {
      engine_.follow_policy_after_loss(kept_reason);
    }
    void bridge_call_failed(int priority, const char* tag, const char* call, int error) override {
      engine_.bridge_call_failed(priority, tag, call, error);
    }
    bool loop_call_failed(const char* call, int error) override {
      return engine_.loop_call_failed(call, error);
    }

    ConsumerImpl& engine_;
  };

  // Completion and reconnection: outside libcurl only.
  //
  // The current transfer finished with `result`: records its end and reconnects or reports.
  void finish_transfer(CURLcode result);
  // The code a finished transfer is reported with: its HTTP status, the negated errno of one
  // that got no response (`socket_errno` when libcurl has none), 0 when libcurl cannot tell;
  // nothing when the log callback took over.
  std::optional<std::int64_t> completion_code(int socket_errno);
  // The warning for a failed attempt that is retried after the armed delay.
  void warn_reconnecting();
  void schedule_reconnect();
  bool try_connect();
  void connect_or_retry();
  void run_deferred_connect();
  void deliver_states();

  // Anywhere, inside libcurl's write callback too: no libcurl calls of their own.
  // Records the failure of `kind` with the report text, then reports it.
  void report_error(FailureKind kind, int code);
  // Reports the failure recorded already, with `code` and the report text.
  void report_error(int code);
  // The attempt budget.
  bool attempts_remain() const;
  // Another attempt may follow a failure of `kind`: it is not final and attempts remain.
  bool retry_allowed(FailureKind kind) const;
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

  // ---- What a delivery touches, together behind the vtable pointer ------------------------
  // libcurl's write callback, the frame stream and the data callback's call read and write
  // these and nothing else of the engine: with the vtable pointer, the first four cache lines
  // of the consumer (249 bytes), which the loop bridge fetches ahead (kWriteDataHotBytes).
  // The data callback's callable lies in them, among what the delivery reads before calling
  // it. The settings, texts and bookkeeping that only set-up, teardown and failures read
  // follow them.
  //
  // Handlers on the stack, self-release once the Consumer is destroyed from a callback, and
  // the teardowns that end a stream under a callback's feet.
  SelfRelease<ConsumerImpl> release_;
  // Pause. The application's wish lasts across transfers; what libcurl was told follows on a
  // later pass when it changed inside libcurl or the log callback, or on a resume.
  bool paused_ = false;
  // Set by a test that gives the stream a clock of its own, which then times the frames
  // instead of the bridge's reading.
  bool stream_clock_set_ = false;
  // stats_.state is kStreaming; set_state() keeps it, so that a frame need not read stats_.
  bool streaming_ = false;
  // The current write callback delivered frames, the last at last_frame_usec_;
  // rearm_frame_timeout() tells the no-frames timer once the callback's frames are done.
  bool frames_found_ = false;
  // The front of libcurl's next deliveries that was taken before a pause handed the rest of
  // that delivery back: libcurl offers it again from its first byte. Within one delivery,
  // which libcurl cuts to at most CURL_MAX_WRITE_SIZE.
  std::uint32_t redelivered_bytes_ = 0;
  // The loop's multi handle, epoll set, libcurl's timer and retired transfers: not the
  // engine's own, but shared with every consumer on the loop (bridge_owner_ below).
  LoopBridge* bridge_ = nullptr;
  // The current transfer until reset_connection() retires it.
  std::unique_ptr<Transfer> transfer_;
  ReconnectBudget budget_{0};  // seeded by the constructor
  // The per-frame counters of stats(), kept here rather than in stats_, whose text makes it
  // span six more lines.
  std::uint64_t frames_delivered_ = 0;
  std::uint64_t payload_bytes_ = 0;
  std::uint64_t last_frame_usec_ = 0;
  // active_limits_.frame_timeout, copied by connect() for the deliveries.
  std::chrono::microseconds frame_timeout_ = kDefaultFrameTimeout;
  // The application's callbacks, each of which may replace itself while it runs.
  CallbackSlot<DataCallback> data_callback_;
  // The first-frame and no-frames deadlines.
  FrameTimer frame_timer_;
  // State of the current stream: its frames, buffered bytes and flood guard; the size bound
  // is read at once. reset_connection() empties it. Last, so that what only some deliveries
  // and large frames read, at its end, lies past the lines above.
  FrameStream stream_{*this};

  // ---- The rest ------------------------------------------------------------------------
  // The bridge's and the timer's way back into the engine.
  LoopHooks hooks_{*this};
  // bridge_'s reference: the last consumer of the loop releases the bridge.
  std::shared_ptr<LoopBridge> bridge_owner_;
  // A pause or resume made inside libcurl or the log callback, told to libcurl on a later
  // pass.
  bool pause_change_pending_ = false;
  // Counters, besides the per-frame ones above; the last failure, kept in stats_, after them.
  ConsumerStats stats_;
  TransferLimits active_limits_;
  // The current transfer's error response body so far, and whether the engine ended the
  // transfer for it.
  std::size_t error_body_bytes_ = 0;
  bool error_body_cut_ = false;

  // Settings, written by the facade between calls.
  Credentials credentials_;
  TlsSettings tls_;
  CallbackSlot<ErrorCallback> error_callback_;
  LogSink log_sink_;
  CallbackSlot<StateChangeCallback> state_callback_;  // run outside the other callbacks
  TransferLimits limits_;                             // copied by connect() into active_limits_

  // Loop resources, each holding one reference or ownership from the constructor to the
  // destructor (bridge_ and transfer_ above too).
  sd_event* event_ = nullptr;
  sd_event_source* reconnect_timer_source_ = nullptr;
  // One defer source per engine runs the deferred work, so none can outlive the engine.
  sd_event_source* deferred_cleanup_source_ = nullptr;
  SharedUrl url_;

  // The text of the next report, and the last failure in stats_.
  FailureRecord failure_{stats_.last_failure};

  // Bookkeeping of the engine's own code.
  //
  // A connect() made inside libcurl or the log callback, deferred to the next pass.
  bool connect_pending_ = false;
  // State changes not yet handed to the state callback, oldest first.
  std::vector<StateChange> pending_states_;
  // The wait armed by the last schedule_reconnect(), for its warning.
  std::chrono::microseconds armed_reconnect_wait_{0};
  // Set when the transfer went with a multi handle that ran out of memory, until the
  // reconnection policy has been followed.
  bool lost_transfer_ = false;
};

}  // namespace wenvo

#endif  // WENVO_SRC_CONSUMER_IMPL_H_
