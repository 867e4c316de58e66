// SPDX-License-Identifier: MIT
// libwenvo-consumer: receives the live frame stream of a networked radar device on an
// application's sd-event loop and hands each frame's payload to the application.
//
// Threading: a Consumer belongs to the thread that runs its sd-event loop. Construct,
// configure, connect, disconnect and destroy it on that thread only. The library starts no
// thread of its own, takes no lock and never runs or exits the loop; all its work happens
// in handlers that the loop dispatches, and the callbacks run synchronously inside them.
//
// Consumers on one loop: every Consumer on the same sd_event shares one bridge to libcurl
// with the others there, made with the first and released with the last: one multi handle,
// one epoll set of their sockets (registered in the loop as a single io source) and one
// timer source. A streaming Consumer holds one descriptor, its socket; the loop's bridge
// holds three more. The bridge handles at most 256 ready sockets (or about 5 ms of work,
// data callbacks included) per dispatch, and gives one transfer 256 KiB or 1 ms of a call
// into libcurl, so the application's own sources on the loop get their turn between batches
// and beside a device that sends without pause; a data callback that blocks delays the other
// Consumers of the loop, whose frames wait in their sockets meanwhile. libcurl's connection and DNS
// caches are the loop's: a connection that one transfer leaves open may carry the next request of
// another Consumer to the same host and port with the same TLS settings. That is harmless:
// each request carries its own path and credentials, and a Consumer with set_cn() takes no
// cached connection. No loop-wide limit caps the connections. What one Consumer does or
// suffers (its failures, its destruction, its calls from any callback) reaches no other,
// with one exception: when libcurl runs out of memory in its own bookkeeping, every
// transfer of the loop ends like one that got no response (-ENOMEM), and each Consumer then
// follows its own reconnection settings.

#ifndef WENVO_CONSUMER_H_
#define WENVO_CONSUMER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The library is built with hidden visibility; only what carries this macro is exported.
#define WENVO_CONSUMER_EXPORT __attribute__((visibility("default")))

// Binary compatibility: a program built against an earlier release of libwenvo-consumer.so.0
// runs with a later one. So the types below change only thus:
// - a struct the application makes room for and the library fills (ConsumerStats) grows only
//   at its end, and only behind a size the library reads (Consumer::copy_stats());
// - a struct the library hands out by reference (StateChange) grows only at its end; a struct
//   embedded in front of other members (Failure) keeps its size;
// - an enum gains values only at its end, and no value changes;
// - an exported function keeps its signature; new ones are added.
// ./run test compares the library's ABI with the committed baseline (abi/) and fails on any
// other change.

// The version of this header; wenvo::version() tells the version of the library loaded.
#define WENVO_CONSUMER_VERSION_MAJOR 0
#define WENVO_CONSUMER_VERSION_MINOR 3
#define WENVO_CONSUMER_VERSION_PATCH 0

struct sd_event;

namespace wenvo {

// Receives the payload of one frame: `size` bytes at `data`. The payload is the bytes of the
// innermost message of the frame (`payload` of the `ProtobufFrame` inside each `Frame`), as
// the device wrote them; the library does not interpret them. The schema is installed with
// the -dev package as /usr/share/wenvo-consumer/wenvo.proto (share/wenvo-consumer/wenvo.proto
// under an installed tree's prefix). The range is valid only until
// the callback returns; copy what must outlive it. `size` may be 0, `data` is never null.
// The stream is restarted when the no-frames timeout (set_frame_timeout(), 5 s by default)
// passes after a frame was found without another one; frames that waited behind a slow
// callback count from when they are found, after it. After a stall of the loop (a callback
// or another source of the application that blocks it) every consumer on it reads what
// waits in its socket before its timeouts are judged.
using DataCallback = std::function<void(const unsigned char* data, size_t size)>;

// Codes handed to the ErrorCallback besides HTTP statuses and negated OS error numbers.
inline constexpr int kErrorProtocol = 71;    // EPROTO: a frame flood or an invalid frame
inline constexpr int kErrorNoMemory = -12;   // -ENOMEM: received data could not be buffered
inline constexpr int kErrorCallback = -125;  // -ECANCELED: the data callback threw
inline constexpr int kErrorSetup = -5;       // -EIO: a transfer could not be set up
inline constexpr int kErrorNoFrames = -110;  // -ETIMEDOUT: no first frame, attempts used up
inline constexpr int kErrorForbidden = 403;  // the HTTP status that is never retried

// A code above 99 is the HTTP status of a finished transfer.
inline constexpr bool is_http_status(int code) { return code > 99; }

// Receives a failure that ended the stream and that the library does not recover from by
// itself. `text` is NUL-terminated, valid and unchanged until the callback returns, whatever
// the callback calls meanwhile; it is libcurl's message when the transfer itself failed,
// and empty for a transfer that completed with an HTTP status. Codes:
//   > 99   the HTTP status of a finished transfer: a final status (403 unless
//          set_final_statuses() says otherwise) at once, any other status (401, 404, 500, but
//          also 200 for a stream that ended) once the reconnection attempts are used up. Only the
//          body of a 2xx response is stream data; the body of any other response is discarded
//          (ConsumerStats::error_body_bytes counts it), and one longer than 64 KiB or still
//          going after the no-frames timeout ends the transfer like that response
//   71     kErrorProtocol: a frame flood or an invalid frame; the connection has been closed.
//          The flood guard counts frames when the library finds them, not when the device
//          sent them: an application that stalls its own loop and then gets the backlog at
//          once can trip it. Where that is expected, raise the limit or switch the guard off
//          with set_flood_limit().
//   <= 0   a transfer that got no response: the negated OS error number libcurl recorded
//          (0 when it recorded none, -5 (-EIO) when it could not be read), once the
//          reconnection attempts are used up. A socket that could not be opened gives its own
//          error number, e.g. -24 (-EMFILE) when the process is out of descriptors, with the
//          kind FailureKind::kSetup and the text "Could not open a socket: ..."
//   -5     kErrorSetup also when a transfer could not even be set up by a reconnection or by
//          a connect() made from inside a callback, with the reason as text
//   -110   kErrorNoFrames: with set_first_frame_timeout(), a transfer delivered no frame in
//          time once the reconnection attempts were used up; the text says how long it waited
//   -12    kErrorNoMemory: received data could not be buffered; the connection has been closed
//   -125   kErrorCallback: the data callback threw; the connection has been closed and the
//          text carries the exception's message
// A failure of a kind that set_final_failure_kinds() names is reported at once, whatever
// attempts remain, with the code it would have had after them.
// Reconnection attempts count up while no stream data arrives (see set_reconnect_policy())
// and start again from 0 when stream data flows (with set_first_frame_timeout(), when a
// whole frame arrives) and when the application calls connect(). Every attempt that fails
// and is retried is logged as a warning with its reason, the delay and the number of the
// next attempt ("Transfer failed: HTTP status 401; reconnecting in 1 s (attempt 3 of 10).");
// a stream that ends after it delivered a frame is no failed attempt and logs nothing. After a
// report nothing is armed: the library waits until connect() is called again, which starts
// with the full number of attempts.
using ErrorCallback = std::function<void(int code, const char* text)>;

// Log lines: a syslog priority and the text, without prefix and line end.
inline constexpr int kLogError = 3;
inline constexpr int kLogWarning = 4;
inline constexpr int kLogInfo = 6;
using LogCallback = std::function<void(int priority, const char* line)>;

// Where a consumer stands.
enum class ConnectionState {
  kIdle,                // nothing set up: before connect(), after disconnect()
  kConnecting,          // a transfer is set up (or about to be) and has delivered no frame yet
  kStreaming,           // the current transfer has delivered a frame
  kWaitingToReconnect,  // the last transfer ended; the next attempt starts after the delay
  kFailed,              // a failure went to the error callback; waiting for connect()
};
using StateCallback = std::function<void(ConnectionState state)>;

// "idle", "connecting", "streaming", "waiting to reconnect", "failed".
WENVO_CONSUMER_EXPORT const char* connection_state_name(ConnectionState state) noexcept;

// What made a transfer fail. The error callback's codes stay as they are; this sorts them.
enum class FailureKind {
  kNone,        // no failure: a healthy change, or nothing failed yet
  kConnect,     // the TCP connection failed: refused, unreachable, timed out
  kResolve,     // the host name could not be resolved
  kTls,         // the TLS handshake, the certificate or the name check failed
  kHttpStatus,  // the device answered with a status that is no stream (401, 403, 404, 500...)
  kClosed,      // the device ended the stream, or the connection broke or got no reply
  kProtocol,    // a frame flood or an invalid frame (kErrorProtocol)
  kNoFrames,    // no frame (or no first frame) in time
  kSetup,       // a transfer could not be set up (kErrorSetup), or got no socket (-EMFILE...)
  kNoMemory,    // received data could not be buffered (kErrorNoMemory)
  kCallback,    // the data callback threw (kErrorCallback)
};

// "none", "connect", "resolve", "tls", "http status", "closed", "protocol", "no frames",
// "setup", "no memory", "callback".
WENVO_CONSUMER_EXPORT const char* failure_kind_name(FailureKind kind) noexcept;

// One failed attempt. `code` is what the error callback gets (or would get) for it: the HTTP
// status, the negated OS error number, or one of the kError codes; `text` the library's or
// libcurl's message, NUL-terminated ("HTTP status 401" for a status answer), cut to fit.
inline constexpr std::size_t kFailureTextSize = 256;
// Its size is fixed: StateChange embeds it in front of other members.
struct Failure {
  FailureKind kind = FailureKind::kNone;
  int code = 0;
  char text[kFailureTextSize] = {};
};

// The version of the library loaded, "MAJOR.MINOR.PATCH".
WENVO_CONSUMER_EXPORT const char* version() noexcept;

// Defaults of the limits below.
inline constexpr std::size_t kDefaultFloodLimit = 20;
inline constexpr std::chrono::milliseconds kDefaultFrameTimeout{5000};
inline constexpr std::chrono::milliseconds kDefaultFirstFrameTimeout{0};
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{3000};
inline constexpr unsigned kDefaultMaxReconnectAttempts = 10;
inline constexpr std::chrono::milliseconds kDefaultReconnectDelay{1000};
inline constexpr std::chrono::milliseconds kDefaultMaxReconnectDelay{0};  // no cap
inline constexpr double kDefaultReconnectGrowth = 1.0;                    // a fixed delay
inline constexpr double kDefaultReconnectJitter = 0.0;                    // no jitter
// The HTTP status that is reported at once, without retries, unless set_final_statuses()
// says otherwise.
inline constexpr int kDefaultFinalStatus = kErrorForbidden;
// The largest flood limit set_flood_limit() accepts.
inline constexpr std::size_t kMaxFloodLimit = 100000;

// Plain counters, kept on the loop's thread. Reading them changes nothing. New fields go at
// the end only: stats() fills as many as the application's build of the struct holds.
struct ConsumerStats {
  std::uint64_t frames_delivered = 0;     // payloads handed to the data callback
  std::uint64_t payload_bytes = 0;        // their bytes in total
  std::uint64_t transfers_started = 0;    // transfers set up by connect() or a reconnection
  std::uint64_t reconnect_attempts = 0;   // automatic reconnection attempts made in total
  std::uint64_t floods_detected = 0;      // connections closed for a frame flood
  std::uint64_t invalid_frames = 0;       // connections closed for an invalid frame
  std::uint64_t error_reports = 0;        // failures reported to the error callback
  std::int64_t last_completion_code = 0;  // code of the most recently finished transfer
  std::uint64_t last_frame_usec = 0;  // CLOCK_MONOTONIC time (us) the last frame was found; 0: none
  // The fields above are those of release 0.1.0.
  std::uint64_t error_body_bytes = 0;              // body bytes of non-2xx responses, discarded
  ConnectionState state = ConnectionState::kIdle;  // now, also before the state callback ran
  bool paused = false;                             // pause() is in force (see Consumer::pause())
  // The latest failed attempt, reported to the error callback or retried; kind kNone while
  // none has failed. A healthy stream leaves it as it was.
  Failure last_failure;
};

// One change of ConnectionState, as it was at the moment of the change.
struct StateChange {
  ConnectionState state = ConnectionState::kIdle;  // the new state
  // What caused the change: the failed attempt for kWaitingToReconnect and kFailed, and for
  // a kConnecting that replaces a transfer by a timeout; kind kNone for a healthy change
  // (connect(), disconnect(), the first frame, an attempt starting after its delay).
  Failure failure;
  // Reconnection attempts made since stream data last arrived: 0 for the first transfer of a
  // connect(), N while reconnection N is set up or runs; in kWaitingToReconnect the attempt
  // that follows the delay is attempt + 1.
  unsigned attempt = 0;
  // The counters at the change (stats.state is `state`), not those when the callback runs.
  ConsumerStats stats;
};
using StateChangeCallback = std::function<void(const StateChange& change)>;

// Which HTTP authentication the library may answer a device's challenge with.
enum class AuthMethods {
  kAny,     // the safest the device offers (the default)
  kDigest,  // Digest only: a device that offers only Basic fails with its 401
  kBasic,   // Basic only, sent with the first request
};

class ConsumerImpl;

// Every call is allowed from every callback (data, error, log and state callback).
class WENVO_CONSUMER_EXPORT Consumer {
 public:
  // Creates an idle consumer on `event`, taking a reference on the loop that is dropped on
  // destruction. Throws std::system_error when the loop refuses a source or libcurl cannot
  // be initialised, std::runtime_error when libcurl refuses an option, std::bad_alloc.
  explicit Consumer(sd_event* event);

  // Stops everything: after the destructor no callback runs and no source of this consumer
  // is left in the loop. Destroying the consumer from inside one of its own callbacks is
  // allowed: no further callback runs and the release completes once the library's handler
  // (or the consumer's own call, for a log line written by connect() or disconnect()) that
  // called back has returned.
  ~Consumer();

  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Sets the device's address and credentials: the stream is requested from
  // /kovi-cgi/radar/protobuf.cgi on `host`:`port`, with the query "serno=<serial>" when
  // `serial` is not empty. The serial goes into the query byte for byte, unencoded, percent
  // escapes included; it must not contain control characters (0x00-0x1F, 0x7F), blanks or
  // '#', and the user name no control characters or '"', since they would change the
  // request. The host must not contain control characters either (a NUL would cut it
  // short). An IPv6 address may be given with or without brackets ("::1" or "[::1]").
  // `port` must be 1 to 65535. Throws std::invalid_argument naming the refused part (the
  // port and its range, the host, the serial, the user name or the URL part libcurl
  // refused); the previous settings then stay.
  //
  // The safest authentication method the device offers is used. Over plain HTTP that is
  // whatever the answer offers: a device, or anyone in the middle answering in its place,
  // can offer only Basic and so read the password. Use TLS with verification where that
  // matters.
  //
  // The device is always contacted directly: proxy settings of the environment
  // (http_proxy, https_proxy, all_proxy) are ignored.
  //
  // Every setting is read anew whenever a transfer is set up, by connect() or by an
  // automatic reconnection: a change leaves the running transfer alone. The same holds for
  // every limit below.
  void set_host(const std::string& host, int port, const std::string& username,
                const std::string& password, const std::string& serial);

  // HTTPS instead of HTTP (default off). libcurl honours the SSLKEYLOGFILE environment
  // variable, a debugging aid: when it is set, the TLS session keys are appended to that
  // file, and whoever can read it can decrypt the recorded traffic.
  void set_use_tls(bool use_tls);
  // With TLS, check the device's certificate and name (default on).
  void set_verify_tls(bool verify_tls);
  // Directory of CA certificates (hashed names, as c_rehash makes them) and file of CA
  // certificates (a PEM bundle) for the check. When either is set, the CAs found there are
  // the only ones trusted; libcurl's default store is then not used. Both empty (the
  // default): libcurl's default store. A CA file (libcurl's default bundle included) is
  // parsed once for the whole process and shared by every consumer on any loop or thread;
  // each transfer's set-up only looks whether the file has changed (its device, inode, size
  // or modification time), and a changed file is parsed again for that transfer.
  void set_ca_path(std::string ca_path);
  void set_ca_file(std::string ca_file);
  // Name the device's certificate must carry, besides the URL's host check; empty: none.
  // The name is matched as a host name (a wildcard only as a whole left-most label) against
  // the DNS names among the certificate's subject alternative names, and against its common
  // name only when it has no such DNS name. Both checks must pass: for a device reached by IP
  // address, the URL's check wants that address among the certificate's IP address entries, and
  // this one the name among its DNS names; set_cn() cannot stand in for a certificate without the
  // address.
  void set_cn(std::string cn);

  // Frames that announce a message longer than `max_frame_size` bytes are refused as
  // invalid frames (71) as soon as their header arrives, before anything is buffered.
  // Default and upper bound: 2^31 - 1, the largest message the parser accepts. A frame of
  // up to 1 MiB is buffered whole while it arrives, in room that grows with the bytes
  // received (while it grows, the smaller room it moves from is held too). A larger one is
  // decoded as its bytes arrive and only its payload is kept, in room taken once for the
  // payload's announced size and filled as it arrives. Either way a frame never holds room
  // beyond the announced frame and its 4-byte header, and the work per delivery stays in
  // proportion to the bytes delivered; a frame is judged, delivered or refused, once its last
  // byte has come. One device can so make a consumer hold up to `max_frame_size` + 4 bytes:
  // lower it where devices are not trusted. Once a connection ends, room above 1 MiB is
  // released.
  void set_max_frame_size(std::size_t max_frame_size);

  // Flood guard: once 10 s have passed since a transfer's first stream bytes, a frame that
  // finds `frames_per_window` frames counted within the last second (an arrival exactly
  // 1 s earlier included) closes the connection with kErrorProtocol. Default 20
  // (kDefaultFloodLimit); 0 switches the guard off. Frames are counted when the loop finds
  // them complete, so a stall of the application's own loop followed by a backlog can trip
  // the guard; an application that pause()s instead is safe from that, since the guard starts
  // over on resume(). Throws std::invalid_argument above kMaxFloodLimit.
  void set_flood_limit(std::size_t frames_per_window);

  // No-frames timeout: a transfer that delivered a frame and then none for `timeout` is
  // abandoned with the warning "No frames received in <seconds> seconds, reconnecting." and
  // replaced at once by a new one; that counts as a reconnection attempt. Default 5 s
  // (kDefaultFrameTimeout); 0 switches it off.
  void set_frame_timeout(std::chrono::milliseconds timeout);
  // The same for a transfer that has delivered no frame `timeout` after it was set up (a
  // device that answers and then sends nothing, or only its headers), with the same warning
  // and the configured seconds; once the reconnection attempts are used up (as for a
  // finished transfer) the failure goes to the error callback as kErrorNoFrames instead.
  // With this timeout set, only a whole frame proves the device alive: a transfer it ends is
  // a failed attempt whatever part of a frame it brought, and stream bytes short of a frame
  // leave the count of attempts as it is.
  // Default 0 (kDefaultFirstFrameTimeout): off, such a transfer waits for ever.
  void set_first_frame_timeout(std::chrono::milliseconds timeout);
  // Time allowed for the TCP connection to the device. Default 3 s (kDefaultConnectTimeout);
  // 0 leaves libcurl's own limit (300 s).
  void set_connect_timeout(std::chrono::milliseconds timeout);
  // A transfer that ended (other than with a final status) is followed by a new attempt after
  // `delay` while fewer than `max_attempts` attempts have been made since stream data last arrived;
  // then the failure goes to the error callback. Defaults 10 (kDefaultMaxReconnectAttempts)
  // and 1 s (kDefaultReconnectDelay); `max_attempts` 0 retries without end.
  void set_reconnect_policy(unsigned max_attempts, std::chrono::milliseconds delay);
  // The three setters above throw std::invalid_argument for a negative duration. A duration
  // longer than the loop's clock can hold (about 292 000 years; milliseconds::max() as a way
  // to say "never", for instance) is not refused: it is taken as the longest the clock
  // holds, so such a timeout or delay never comes due.

  // Backoff of the delay before a reconnection attempt. Attempt n (1, 2, ...) since stream
  // data last arrived waits
  //   base = min(delay * growth^(n-1), max_delay)       (max_delay 0: no cap)
  //   wait = base * (1 - jitter * u), u drawn uniformly from [0, 1) for every attempt,
  // that is, a wait anywhere between base * (1 - jitter) and base: jitter 1 is "full
  // jitter", 0.5 "equal jitter", 0 a fixed wait. A fleet that lost its devices together
  // then spreads its attempts instead of arriving in the same millisecond. Defaults 0, 1.0
  // and 0.0: the fixed delay of set_reconnect_policy(). Throws std::invalid_argument for a
  // negative max_delay, a growth below 1 or not finite, or a jitter outside [0, 1].
  void set_reconnect_backoff(std::chrono::milliseconds max_delay, double growth, double jitter);

  // HTTP statuses that end the stream at once with a report, without reconnection attempts:
  // those that no retry can mend, such as a refused login (401) or an unknown serial (404).
  // Default {403} (kDefaultFinalStatus); an empty list retries every status. Throws
  // std::invalid_argument for a status outside 100..599, and then keeps the previous list.
  void set_final_statuses(const std::vector<int>& statuses);
  // Failure kinds that end the stream the same way, at once with a report: a certificate that
  // fails verification (FailureKind::kTls) mends no more by retrying than a refused login.
  // kHttpStatus makes every status that is no stream final. Default: none, every kind follows
  // the reconnection policy; an empty list restores that. kNone is ignored. Throws
  // std::invalid_argument for a value that is no FailureKind, and then keeps the previous list.
  void set_final_failure_kinds(const std::vector<FailureKind>& kinds);

  // The authentication methods allowed (default AuthMethods::kAny). A device that offers
  // none of them answers 401, which goes the way of any HTTP status: retried, or reported
  // at once when 401 is one of the final statuses.
  void set_auth_methods(AuthMethods methods);

  // The callables that receive payloads and failures. Replacing a callback destroys the
  // previous callable at once, unless a call is running: then it is destroyed when the
  // outermost call returns, so a callback may replace itself or its sibling and go on using
  // its captures. These setters and set_log_callback() throw only std::bad_alloc, and then
  // leave the previous callback in place.
  void set_data_callback(DataCallback callback);
  void set_error_callback(ErrorCallback callback);

  // Receives this consumer's log lines instead of standard error: `priority` is kLogError,
  // kLogWarning or kLogInfo, `line` the text without priority prefix and line end (at most
  // 1023 characters), valid until the callback returns. Without a callback (the default,
  // also after an empty one is set) each line goes to standard error as "<P>" + text + line
  // feed. Lines written while the consumer is being destroyed, by its constructor, or when
  // the callback throws, go to standard error. The callback runs synchronously, possibly
  // inside libcurl. What it calls is heeded as from the data callback: after disconnect(),
  // connect() or the destruction, nothing more of the current transfer is delivered and the
  // library does not go on with what it was doing when it wrote the line (a reconnection,
  // say); the application's call decides what follows.
  void set_log_callback(LogCallback callback);

  // Called with every change of ConnectionState, in order, on a later pass of the loop
  // (never from inside another call of this consumer or of libcurl); stats().state is the
  // state now, change.stats the counters at the change. A transfer replaced by a timeout
  // before its first frame is a change too (kConnecting again, with its failure). The
  // callable runs in place, like the other callbacks, and may replace itself; changes
  // queued for a callable that was replaced go to its successor, and an empty one drops
  // them. Default: none.
  void set_state_change_callback(StateChangeCallback callback);
  // The same for a callable that takes only the new state. Both setters throw only
  // std::bad_alloc, and then leave the previous callback in place.
  void set_state_callback(StateCallback callback);

  // Starts a new transfer, tearing down any current one; requires set_host() and both
  // callbacks (checked by assertion). Returns without waiting for the connection. Called
  // by the application directly, or from an error report of a finished transfer, it sets the
  // transfer up at once and throws std::runtime_error when that fails. Called from inside
  // the data callback, from a report with code 71, -12 or -125, or from the log callback, it
  // tears the current transfer down at once (nothing more of it is delivered) and sets the
  // new one up on a later pass of the loop; a failure there goes to the error callback as
  // kErrorSetup with the reason.
  void connect();

  // Tears the transfer down; nothing is armed afterwards. Settings and callbacks stay.
  // Allowed from inside every callback; no further frame is delivered then.
  void disconnect();

  // Flow control for an application that is briefly slower than its device. pause() stops
  // delivery at once: no frame reaches the data callback until resume(), also none of those
  // that already wait in the library (a pause from inside the data callback takes effect
  // after the current frame). The socket is then no longer read, so TCP's window pushes back
  // on the device; at most the bytes libcurl had already read wait in memory. resume()
  // returns at once and never calls back from inside itself: delivery restarts on a later
  // pass of the loop, with every frame that waited, in stream order, before anything newer.
  //
  // Both are allowed from every callback and outside (on the loop's thread, like every call:
  // an application that decides elsewhere hands the call to the loop), and repeating one
  // is a no-op. The pause belongs to the consumer, not to a transfer: it lasts until
  // resume(), across disconnect(), connect() and automatic reconnections (a transfer set up
  // while paused connects and sends its request, then holds its first body bytes). Frames
  // that waited belong to their transfer: a teardown (disconnect(), connect(), a
  // reconnection) drops them like any bytes not yet delivered.
  //
  // While paused, the no-frames and first-frame timeouts are suspended; resume() restarts
  // the running one's full window. The flood guard starts over on resume() as on a new
  // transfer: its count is emptied and its 10 s grace period runs again, so the backlog that
  // a pause leaves behind, found all at once, is not taken for a flood (and a consumer that
  // pauses again within every 10 s is not flood-guarded meanwhile). Reconnection timers
  // keep running. A pause longer than the device tolerates ends like any transfer: a
  // connection that the device or TCP closed meanwhile is noticed once resumed, after the
  // bytes received before its end are delivered, and is followed by the usual reconnection.
  // stats().paused tells whether a pause is in force.
  void pause();
  void resume();

  // A snapshot of the counters; cheap, allowed anywhere, also from inside the callbacks.
  // Inline and local to the application, so that the struct is the size the application was
  // built with, whichever release of the library runs it.
  __attribute__((visibility("hidden"))) ConsumerStats stats() const {
    ConsumerStats out;
    copy_stats(&out, sizeof out);
    return out;
  }
  // Writes the counters into `*out`, at most `size` bytes: a ConsumerStats of an earlier
  // release, `size` being its size, gets the fields it holds (see stats()).
  void copy_stats(ConsumerStats* out, std::size_t size) const;

 private:
  std::unique_ptr<ConsumerImpl> impl_;
};

}  // namespace wenvo

#endif  // WENVO_CONSUMER_H_
