// libwenvo-consumer: receives the live frame stream of a networked radar device on an
// application's sd-event loop and hands each frame's payload to the application.
//
// Threading: a Consumer belongs to the thread that runs its sd-event loop. Construct,
// configure, connect, disconnect and destroy it on that thread only. The library starts no
// thread of its own, takes no lock and never runs or exits the loop; all its work happens
// in handlers that the loop dispatches, and the callbacks run synchronously inside them.

#ifndef WENVO_CONSUMER_H_
#define WENVO_CONSUMER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The library is built with hidden visibility; only what carries this macro is exported.
#define WENVO_CONSUMER_EXPORT __attribute__((visibility("default")))

struct sd_event;

namespace wenvo {

// Receives the payload of one frame: `size` bytes at `data`. The range is valid only until
// the callback returns; copy what must outlive it. `size` may be 0, `data` is never null.
// The stream is restarted when 5 s pass after a frame was found without another one; frames
// that waited behind a slow callback count from when they are found, after it.
using DataCallback = std::function<void(const unsigned char* data, size_t size)>;

// Receives a failure that ended the stream and that the library does not recover from by
// itself. `text` is NUL-terminated, valid and unchanged until the callback returns, whatever
// the callback calls meanwhile; it is libcurl's message when the transfer itself failed,
// and empty for a transfer that completed with an HTTP status. Codes:
//   > 0    the HTTP status of a finished transfer: 403 at once, any other status once the
//          reconnection attempts are used up
//   71     EPROTO: a frame flood or an invalid frame; the connection has been closed. The
//          flood guard (more than 20 frames within a second, from 10 s into a connection)
//          counts frames when the library finds them, not when the device sent them: an
//          application that stalls its own loop and then gets the backlog at once can trip
//          it. Where that is expected, raise the guard's limit or switch it off with its
//          setter.
//   <= 0   a transfer that got no response: the negated OS error number libcurl recorded
//          (0 when it recorded none, -5 (-EIO) when it could not be read), once the
//          reconnection attempts are used up; -5 also when a reconnection could not even
//          be set up, with the reason as text
//   -12    ENOMEM: received data could not be buffered; the connection has been closed
//   -125   ECANCELED: the data callback threw; the connection has been closed and the text
//          carries the exception's message
// Reconnection attempts count up while no response data arrives (10 at most, 1 s apart)
// and start again from 0 when data flows. After a report nothing is armed: the library
// waits until connect() is called again.
using ErrorCallback = std::function<void(int code, const char* text)>;

// Plain counters, kept on the loop's thread. Reading them changes nothing.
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
};

class ConsumerImpl;

class WENVO_CONSUMER_EXPORT Consumer {
 public:
  // Creates an idle consumer on `event`, taking a reference on the loop that is dropped on
  // destruction. Throws std::system_error when the loop refuses a source or libcurl cannot
  // be initialised, std::runtime_error when libcurl refuses an option, std::bad_alloc.
  explicit Consumer(sd_event* event);

  // Stops everything: after the destructor no callback runs and no source of this consumer
  // is left in the loop. Destroying the consumer from inside its own data or error callback
  // is allowed: no further callback runs and the release completes once the library's
  // handler that called back has returned.
  ~Consumer();

  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Sets the device's address and credentials: the stream is requested from
  // /kovi-cgi/radar/protobuf.cgi on `host`:`port`, with the query "serno=<serial>" when
  // `serial` is not empty. The serial goes into the query byte for byte, unencoded, percent
  // escapes included; it must not contain control characters (0x00-0x1F, 0x7F), blanks or
  // '#', and the user name no control characters or '"', since they would change the
  // request. Throws std::invalid_argument naming the refused part (the serial, the user name
  // or the URL part libcurl refused); the previous settings then stay.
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
  // automatic reconnection: a change leaves the running transfer alone.
  void set_host(const std::string& host, int port, const std::string& username,
                const std::string& password, const std::string& serial);

  // HTTPS instead of HTTP (default off). libcurl honours the SSLKEYLOGFILE environment
  // variable, a debugging aid: when it is set, the TLS session keys are appended to that
  // file, and whoever can read it can decrypt the recorded traffic.
  void set_use_tls(bool use_tls);
  // With TLS, check the device's certificate and name (default on).
  void set_verify_tls(bool verify_tls);
  // Directory of CA certificates for the check; empty means libcurl's default store.
  void set_ca_path(std::string ca_path);
  // Name the device's certificate must carry, besides the URL's host check; empty: none.
  void set_cn(std::string cn);

  // Frames that announce a message longer than `max_frame_size` bytes are refused as
  // invalid frames (71) as soon as their header arrives, before anything is buffered.
  // Default and upper bound: 2^31 - 1, the largest message the parser accepts. The receive
  // buffer grows to the largest frame being assembled; once a connection ends, room above
  // 1 MiB is released.
  void set_max_frame_size(std::size_t max_frame_size);

  // The callables that receive payloads and failures. Replacing a callback destroys the
  // previous callable at once, unless it is running: then it is destroyed when it returns,
  // so a callback may replace itself or its sibling.
  void set_data_callback(DataCallback callback);
  void set_error_callback(ErrorCallback callback);

  // Starts a new transfer, tearing down any current one; requires set_host() and both
  // callbacks (checked by assertion). Returns without waiting for the connection. Throws
  // std::runtime_error when the transfer cannot be set up. May be called at any time, also
  // from the error callback of a finished transfer, but not from the data callback or from
  // an error report with code 71, -12 or -125: those run inside libcurl.
  void connect();

  // Tears the transfer down; nothing is armed afterwards. Settings and callbacks stay.
  // Allowed from inside either callback; no further frame is delivered then.
  void disconnect();

  // A snapshot of the counters; cheap, allowed anywhere, also from inside the callbacks.
  ConsumerStats stats() const;

 private:
  std::unique_ptr<ConsumerImpl> impl_;
};

}  // namespace wenvo

#endif  // WENVO_CONSUMER_H_
