// SPDX-License-Identifier: MIT
// A FrameSink that publishes each frame as one NATS JetStream message and counts a frame as
// passed on only once the stream acknowledged storing it.
#pragma once

#include <systemd/sd-event.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk_buffer.h"
#include "frame_sink.h"

namespace wenvo::sink {

// The message headers, version 1. A reader checks Wenvo-Version first; a new version may add
// headers, and changes the number only when one of these changes its meaning.
inline constexpr char kHeaderVersion[] = "Wenvo-Version";  // "1"
inline constexpr char kHeaderSerial[] = "Wenvo-Serial";    // the device's serial (may be empty)
inline constexpr char kHeaderHost[] = "Wenvo-Host";        // the device's address
inline constexpr char kHeaderRun[] = "Wenvo-Run";          // 16 hex digits, new for every run
inline constexpr char kHeaderSeq[] = "Wenvo-Seq";          // the frame's number in the run, from 1
inline constexpr char kHeaderReceived[] = "Wenvo-Received-Realtime-Ns";  // decimal, UTC epoch
// JetStream's de-duplication id: "RUN.DEVICE.SEQ", the same for every attempt of a frame.
inline constexpr char kHeaderMsgId[] = "Nats-Msg-Id";
inline constexpr char kHeaderVersionValue[] = "1";

inline constexpr char kDefaultSubject[] = "wenvo.<serial>.frames";

// The stream --create-stream makes when it is missing: on start and whenever the connection
// comes back (a broker restarted with an empty store). One that exists with other settings is
// changed only with `update_stream`; otherwise it is refused at the first look and warned
// about after that.
struct StreamSetup {
  std::string name;
  std::vector<std::string> subjects;
  std::int64_t replicas = 1;
  std::chrono::seconds max_age{0};  // 0: no limit
  std::int64_t max_bytes = -1;      // -1: no limit
  // How long the stream remembers message ids: longer than any outage a frame is retried
  // over, or a retry after it may be stored twice.
  std::chrono::seconds duplicate_window{120};
};

struct NatsConfig {
  std::vector<std::string> servers;  // nats://HOST:PORT or tls://HOST:PORT, at least one
  std::string subject_template = kDefaultSubject;
  std::string credentials_file;    // empty: no credentials
  std::string ca_file;             // with tls://: the CAs to trust instead of the system's
  std::size_t max_pending = 1000;  // unacknowledged frames before the devices are paused
  bool drop_when_full = false;     // refuse (and count) frames at the bound instead
  std::chrono::milliseconds ack_timeout{5000};  // publish again when no answer came by then
  std::chrono::milliseconds retry_delay{250};   // before publishing a failed frame again
  std::chrono::milliseconds reconnect_wait{500};
  std::string run_id;  // new_run_id() when empty
  std::optional<StreamSetup> stream;
  bool update_stream = false;  // change an existing stream whose settings differ
  std::string client_name = "wenvo";
  // Frames the broker cannot take in time (the bound of unacknowledged frames reached, the
  // broker away) go to this write-ahead log instead of pausing the devices, and are published
  // from it, oldest first, before newer frames. Unset: no disk buffer.
  std::optional<DiskBuffer::Settings> buffer;
};

// Syslog priorities, as the library's log callback uses them.
using LogFunction = std::function<void(int priority, const std::string& line)>;

// The NATS client library for the whole process: made before the first sink and destroyed
// after the last, it waits for the client's threads to end, so no acknowledgement reaches a
// sink's mailbox after that.
class NatsLibrary {
 public:
  NatsLibrary();
  ~NatsLibrary();
  NatsLibrary(const NatsLibrary&) = delete;
  NatsLibrary& operator=(const NatsLibrary&) = delete;

  struct Mailbox;
  // A mailbox for one sink's results, alive until the client's threads are gone.
  std::shared_ptr<Mailbox> new_mailbox();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Mailbox>> mailboxes_;
};

// Connects to the broker (or goes on trying in the background while it is down) and returns
// the sink, on `loop`'s thread. Throws std::runtime_error on a setting the client refuses.
std::unique_ptr<FrameSink> make_nats_sink(sd_event* loop, const NatsConfig& config, LogFunction log,
                                          NatsLibrary& library);

// Call first thing in main() (before libcurl or anything else starts OpenSSL) in a program
// that may publish over TLS: the NATS client's nats_CloseAndWait() frees OpenSSL state that
// OpenSSL's own exit handler frees again, which crashes at exit. Without that handler the
// operating system reclaims the memory instead.
void skip_openssl_exit_cleanup();

// 16 random hex digits.
std::string new_run_id();

// The subject for a device: `<serial>` and `<host>` replaced by the device's, each character
// other than letters, digits, '-' and '_' turned into '_', an empty value into "_".
std::string expand_subject(std::string_view subject_template, std::string_view serial,
                           std::string_view host);
// The same with '*' for each placeholder: the subjects a stream needs for the template.
std::string subject_wildcard(std::string_view subject_template);
// Empty if `url` is a broker address the sink takes (nats:// or tls://, no user or password
// in it, where every user could read them), otherwise why not.
std::string check_server_url(std::string_view url);

// Empty if the template makes valid subjects, otherwise why not.
std::string check_subject_template(std::string_view subject_template);

// The credentials file systemd hands the unit (LoadCredential=nats:...), if there is one:
// $CREDENTIALS_DIRECTORY/nats.
std::string unit_credentials_file();

}  // namespace wenvo::sink
