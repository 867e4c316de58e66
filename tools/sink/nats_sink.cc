// SPDX-License-Identifier: MIT
#include "nats_sink.h"

#include <nats/nats.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "clock.h"
#include "safe_file.h"
#include "wenvo/consumer.h"

namespace wenvo::sink {
namespace {

struct MsgDestroy {
  void operator()(natsMsg* msg) const { natsMsg_Destroy(msg); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDestroy>;

struct SourceUnref {
  void operator()(sd_event_source* source) const { sd_event_source_disable_unref(source); }
};
using SourcePtr = std::unique_ptr<sd_event_source, SourceUnref>;

std::uint64_t monotonic_ms() { return tools::monotonic_ns() / 1'000'000u; }

std::string status_text(natsStatus status) {
  const char* const text = natsStatus_GetText(status);
  return text != nullptr ? text : "status " + std::to_string(static_cast<int>(status));
}

// The client's own description of its last error, else the status's name.
std::string last_error(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* const text = nats_GetLastError(&last);
  return text != nullptr && *text != '\0' ? text : status_text(status);
}

void check(natsStatus status, const char* what) {
  if (status != NATS_OK) throw std::runtime_error(std::string(what) + ": " + last_error(status));
}

bool subject_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string token(std::string_view value) {
  if (value.empty()) return "_";
  std::string out(value);
  for (char& c : out) {
    if (!subject_char(c)) c = '_';
  }
  return out;
}

std::string replace_placeholders(std::string_view subject_template, const std::string& serial,
                                 const std::string& host) {
  std::string out;
  for (std::size_t i = 0; i < subject_template.size();) {
    if (subject_template.compare(i, 8, "<serial>") == 0) {
      out += serial;
      i += 8;
    } else if (subject_template.compare(i, 6, "<host>") == 0) {
      out += host;
      i += 6;
    } else {
      out += subject_template[i++];
    }
  }
  return out;
}

// One device as its frames are published: made on the loop thread when its first frame comes
// and never changed or removed while the sink lives, so the publishing thread reads it freely.
struct DeviceInfo {
  std::uint64_t number = 0;
  std::string subject;
  std::string serial;
  std::string host;
};

// A frame on its way from the loop to the publishing thread.
struct OutFrame {
  const DeviceInfo* device = nullptr;
  std::uint64_t sequence = 0;
  std::uint64_t received_realtime_ns = 0;
  std::string payload;
};

}  // namespace

// What travels between a sink's loop, its publishing thread and the client's threads. The
// library keeps it until the client's threads have ended, so a late acknowledgement never
// writes into freed memory.
struct NatsLibrary::Mailbox {
  // To the loop, under `mutex`, with the eventfd to wake it.
  enum class Kind {
    kStored,         // one frame acknowledged
    kFailed,         // one attempt failed; the publishing thread tries again
    kRetried,        // `count` frames published again
    kDropped,        // `count` frames over the broker's size limit, given up
    kConnected,      // `count`: the broker's largest message
    kDisconnected,   //
    kLog,            // `text` at `priority`
    kFatal,          // publishing cannot go on: `text` says why
    kBuffered,       // `count` frames and `bytes` bytes in the disk buffer now
    kHold,           // `count` 1: frames pile up in memory (pause the devices), 0: read on
    kBufferDropped,  // the full disk buffer gave up `count` frames of this run, `earlier`
                     // of an earlier run's
  };
  struct Item {
    Kind kind;
    bool duplicate = false;
    std::uint64_t count = 1;
    int priority = 0;
    std::string text;
    std::uint64_t earlier = 0;  // kStored: a frame an earlier run left in the disk buffer
    std::uint64_t bytes = 0;
  };
  // A message published from the disk buffer: its segment is settled when it is.
  struct Ticket {
    std::uint64_t segment = 0;
    bool earlier = false;
  };

  Mailbox() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  }
  ~Mailbox() { close(fd); }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  void post(Item item) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      items.push_back(std::move(item));
    }
    const std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }

  std::vector<Item> take() {
    std::uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
    std::vector<Item> out;
    const std::lock_guard<std::mutex> lock(mutex);
    out.swap(items);
    return out;
  }

  // To the publishing thread, under `work_mutex`, waking it through `work_ready`.
  void hand_over(OutFrame frame) {
    {
      const std::lock_guard<std::mutex> lock(work_mutex);
      frames.push_back(std::move(frame));
    }
    work_ready.notify_one();
  }
  void give_back(MsgPtr msg, bool stream_missing) {
    {
      const std::lock_guard<std::mutex> lock(work_mutex);
      failed.push_back(std::move(msg));
      if (stream_missing) stream_lost = true;
    }
    work_ready.notify_one();
  }
  void connection_news(int up) {
    {
      const std::lock_guard<std::mutex> lock(work_mutex);
      connection = up;
    }
    work_ready.notify_one();
  }

  const int fd;
  std::mutex mutex;
  std::vector<Item> items;

  std::mutex work_mutex;
  std::condition_variable work_ready;
  std::deque<OutFrame> frames;  // new frames, in the order they came
  std::deque<MsgPtr> failed;    // attempts that failed, to publish again
  int connection = 0;           // 1: (re)connected, -1: disconnected, 0: no news
  bool stream_lost = false;     // a publish found no stream for its subject
  bool stop = false;
  std::atomic<bool> acknowledged{false};  // an acknowledgement came since the last look

  // Acknowledged (or given up) messages, for the publishing thread's count of what is in
  // flight; with a disk buffer it is woken for them while it waits for room.
  std::atomic<std::uint64_t> settled{0};
  std::atomic<bool> want_room{false};
  void note_settled() {
    settled.fetch_add(1);
    if (want_room.load()) {
      { const std::lock_guard<std::mutex> lock(work_mutex); }
      work_ready.notify_one();
    }
  }

  // Messages out of the disk buffer, by address, until they are acknowledged or given up.
  std::mutex ticket_mutex;
  std::unordered_map<const natsMsg*, Ticket> tickets;
  std::atomic<bool> any_tickets{false};
  std::vector<std::uint64_t> settled_segments;  // under work_mutex

  // The ticket of `msg`, removed; nullopt when it came from memory.
  std::optional<Ticket> take_ticket(const natsMsg* msg) {
    if (!any_tickets.load()) return std::nullopt;
    const std::lock_guard<std::mutex> lock(ticket_mutex);
    const auto it = tickets.find(msg);
    if (it == tickets.end()) return std::nullopt;
    const Ticket ticket = it->second;
    tickets.erase(it);
    if (tickets.empty()) any_tickets.store(false);
    return ticket;
  }
  bool has_ticket(const natsMsg* msg) {
    if (!any_tickets.load()) return false;
    const std::lock_guard<std::mutex> lock(ticket_mutex);
    return tickets.count(msg) != 0;
  }
  void add_ticket(const natsMsg* msg, Ticket ticket) {
    const std::lock_guard<std::mutex> lock(ticket_mutex);
    tickets[msg] = ticket;
    any_tickets.store(true);
  }
  void segment_settled(std::uint64_t segment) {
    {
      const std::lock_guard<std::mutex> lock(work_mutex);
      settled_segments.push_back(segment);
    }
    work_ready.notify_one();
  }
};
NatsLibrary::NatsLibrary() { check(nats_Open(-1), "nats_Open"); }

NatsLibrary::~NatsLibrary() {
  // Messages an acknowledgement handed back for another attempt go first: the client frees a
  // message through its collector thread, which closing stops, so one freed later is lost.
  for (const std::shared_ptr<Mailbox>& mailbox : mailboxes_) {
    const std::lock_guard<std::mutex> lock(mailbox->work_mutex);
    mailbox->failed.clear();
  }
  // Every sink is gone, their connections closed: wait for the client's threads, after which
  // nothing writes into a mailbox.
  nats_CloseAndWait(5000);
}

std::shared_ptr<NatsLibrary::Mailbox> NatsLibrary::new_mailbox() {
  auto mailbox = std::make_shared<Mailbox>();
  const std::lock_guard<std::mutex> lock(mutex_);
  mailboxes_.push_back(mailbox);
  return mailbox;
}

namespace {

using Mailbox = NatsLibrary::Mailbox;

struct OptionsDestroy {
  void operator()(natsOptions* options) const { natsOptions_Destroy(options); }
};
struct ConnectionDestroy {
  void operator()(natsConnection* connection) const { natsConnection_Destroy(connection); }
};
struct ContextDestroy {
  void operator()(jsCtx* context) const { jsCtx_Destroy(context); }
};

// The credentials file's text, read once, bounded, and only when it is a regular file: a
// FIFO or a device named here must not hang or flood the start.
std::string read_credentials(const std::string& path, const LogFunction& log) {
  std::string why;
  const files::Fd fd = files::open_regular_for_reading(path, why);
  if (!fd) throw std::runtime_error("cannot open " + path + ": " + why);
  struct stat info {};
  if (fstat(fd.get(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    log(kLogWarning, "warning: " + path + " may be read by others than its owner");
  }
  std::string text;
  if (!files::read_bounded(fd.get(), files::kCredentialLimit, text, why)) {
    throw std::runtime_error("cannot read " + path + ": " + why);
  }
  return text;
}

// Reads "user NAME" / "password SECRET" / "token SECRET" lines, or a JWT credentials file,
// into the connection options.
void apply_credentials(natsOptions* options, const std::string& path, const LogFunction& log) {
  std::string text = read_credentials(path, log);
  std::istringstream in(text);
  std::fill(text.begin(), text.end(), '\0');
  std::string user;
  std::string password;
  std::string secret_token;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find("-----BEGIN NATS USER JWT-----") != std::string::npos) {
      check(natsOptions_SetUserCredentialsFromFiles(options, path.c_str(), nullptr),
            "the credentials file");
      return;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::size_t blank = line.find_first_of(" \t", first);
    const std::string name = line.substr(first, blank - first);
    const std::size_t value_start =
        blank == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", blank);
    const std::string value = value_start == std::string::npos ? "" : line.substr(value_start);
    if (value.empty() || (name != "user" && name != "password" && name != "token")) {
      throw std::runtime_error(path + ":" + std::to_string(number) +
                               ": expected 'user NAME', 'password SECRET' or 'token SECRET'");
    }
    (name == "user" ? user : name == "password" ? password : secret_token) = value;
  }
  if (!secret_token.empty()) {
    check(natsOptions_SetToken(options, secret_token.c_str()), "the token");
  } else if (!user.empty()) {
    check(natsOptions_SetUserInfo(options, user.c_str(), password.c_str()), "the user");
  } else {
    throw std::runtime_error(path + ": no user, token or JWT credentials in it");
  }
  std::fill(password.begin(), password.end(), '\0');
  std::fill(secret_token.begin(), secret_token.end(), '\0');
}

// Why a connection or a publish failed, in the words an operator acts on.
std::string cause(natsStatus status, const std::string& detail) {
  const auto has = [&](const char* text) { return detail.find(text) != std::string::npos; };
  if (status == NATS_CONNECTION_AUTH_FAILED || has("uthorization") || has("uthentication")) {
    return "authorization violation: the broker refused the credentials (" + detail + ")";
  }
  if (status == NATS_SSL_ERROR || has("SSL") || has("certificate")) {
    return "TLS verification failed (" + detail + "); check --publish-ca-file";
  }
  if (status == NATS_NO_SERVER || status == NATS_NOT_YET_CONNECTED ||
      status == NATS_CONNECTION_CLOSED) {
    return "no route to the broker (" + detail + ")";
  }
  if (status == NATS_NO_RESPONDERS) return "no stream takes the subject (no responders)";
  // The client's last error text may belong to an earlier failure.
  if (status == NATS_TIMEOUT) return "no answer in time";
  return detail;
}

// The bytes the broker counts against its limit for a message with these headers.
std::size_t header_bytes(std::initializer_list<std::pair<std::string_view, std::string_view>> all) {
  std::size_t size = 12;  // "NATS/1.0\r\n" and the closing "\r\n"
  for (const auto& [key, value] : all) size += key.size() + value.size() + 4;
  return size;
}

std::string seconds_text(std::int64_t ns) {
  return ns == 0 ? std::string("none") : std::to_string(ns / 1'000'000'000) + " s";
}

// How an existing stream differs from the one asked for; empty when it does not.
std::string stream_difference(const jsStreamConfig& have, const StreamSetup& want) {
  std::vector<std::string> have_subjects;
  for (int i = 0; i < have.SubjectsLen; ++i) have_subjects.emplace_back(have.Subjects[i]);
  std::vector<std::string> want_subjects = want.subjects;
  std::sort(have_subjects.begin(), have_subjects.end());
  std::sort(want_subjects.begin(), want_subjects.end());
  std::string out;
  const auto differ = [&](const std::string& what, const std::string& is, const std::string& to) {
    out += (out.empty() ? "" : ", ") + what + " " + is + " (asked for " + to + ")";
  };
  const auto join = [](const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& item : list) text += (text.empty() ? "" : ",") + item;
    return text;
  };
  if (have_subjects != want_subjects) differ("subjects", join(have_subjects), join(want_subjects));
  if (have.Replicas != want.replicas) {
    differ("replicas", std::to_string(have.Replicas), std::to_string(want.replicas));
  }
  const std::int64_t max_age = std::chrono::nanoseconds(want.max_age).count();
  if (have.MaxAge != max_age) differ("max age", seconds_text(have.MaxAge), seconds_text(max_age));
  if (have.MaxBytes != want.max_bytes) {
    differ("max bytes", std::to_string(have.MaxBytes), std::to_string(want.max_bytes));
  }
  const std::int64_t window = std::chrono::nanoseconds(want.duplicate_window).count();
  if (have.Duplicates != window) {
    differ("duplicate window", seconds_text(have.Duplicates), seconds_text(window));
  }
  if (have.Storage != js_FileStorage)
    out += std::string(out.empty() ? "" : ", ") + "memory storage";
  return out;
}

// The connection's settings, made on the caller's thread so that a refused one throws there.
std::unique_ptr<natsOptions, OptionsDestroy> make_options(const NatsConfig& config,
                                                          Mailbox* mailbox, const LogFunction& log,
                                                          natsConnectionHandler on_connected,
                                                          natsConnectionHandler on_disconnected,
                                                          natsErrHandler on_error) {
  natsOptions* raw = nullptr;
  check(natsOptions_Create(&raw), "natsOptions_Create");
  std::unique_ptr<natsOptions, OptionsDestroy> options(raw);
  std::vector<const char*> servers;
  bool tls = false;
  for (const std::string& server : config.servers) {
    if (const std::string why = check_server_url(server); !why.empty()) {
      throw std::invalid_argument(why);
    }
    servers.push_back(server.c_str());
    if (server.rfind("tls://", 0) == 0) tls = true;
  }
  check(natsOptions_SetServers(raw, servers.data(), static_cast<int>(servers.size())),
        "the broker addresses");
  if (tls) {
    check(natsOptions_SetSecure(raw, true), "TLS");
    if (!config.ca_file.empty()) {
      // The client opens the file itself, and would wait on a FIFO.
      if (std::string why; !files::open_regular_for_reading(config.ca_file, why)) {
        throw std::runtime_error("cannot open " + config.ca_file + ": " + why);
      }
      check(natsOptions_LoadCATrustedCertificates(raw, config.ca_file.c_str()), "the CA file");
    }
  }
  if (!config.credentials_file.empty()) apply_credentials(raw, config.credentials_file, log);
  check(natsOptions_SetName(raw, config.client_name.c_str()), "the client name");
  // Forever: while the broker is away the devices are paused, not given up.
  check(natsOptions_SetMaxReconnect(raw, -1), "natsOptions_SetMaxReconnect");
  check(natsOptions_SetReconnectWait(raw, config.reconnect_wait.count()),
        "natsOptions_SetReconnectWait");
  check(natsOptions_SetTimeout(raw, 2000), "natsOptions_SetTimeout");
  // A broker that stops reading fails the write instead of holding the publishing thread.
  check(natsOptions_SetWriteDeadline(raw, 2000), "natsOptions_SetWriteDeadline");
  // A broker that is frozen (not gone) is noticed by its missing pongs: with the client's
  // defaults, 2 minutes apart, it would show as connected for minutes; after 3 unanswered
  // pings 2 s apart it shows as away within about 8 s.
  check(natsOptions_SetPingInterval(raw, 2000), "natsOptions_SetPingInterval");
  check(natsOptions_SetMaxPingsOut(raw, 3), "natsOptions_SetMaxPingsOut");
  check(natsOptions_SetDisconnectedCB(raw, on_disconnected, mailbox),
        "natsOptions_SetDisconnectedCB");
  check(natsOptions_SetReconnectedCB(raw, on_connected, mailbox), "natsOptions_SetReconnectedCB");
  check(natsOptions_SetErrorHandler(raw, on_error, mailbox), "natsOptions_SetErrorHandler");
  return options;
}

// The thread that makes every call into the client that may wait for the broker: connecting,
// setting up the stream, publishing. The loop hands it frames through the mailbox; results
// go back the same way.
class PublishThread {
 public:
  PublishThread(const NatsConfig& config, std::string run_id, std::shared_ptr<Mailbox> mailbox,
                natsOptions* options)
      : config_(config),
        run_id_(std::move(run_id)),
        mailbox_(std::move(mailbox)),
        options_(options),
        thread_([this] { run(); }) {}

  ~PublishThread() {
    {
      const std::lock_guard<std::mutex> lock(mailbox_->work_mutex);
      mailbox_->stop = true;
    }
    mailbox_->work_ready.notify_one();
    thread_.join();
  }
  PublishThread(const PublishThread&) = delete;
  PublishThread& operator=(const PublishThread&) = delete;

  // The client's threads: acknowledgements to the loop, failures back to this thread.
  static void on_ack(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
    auto* const mailbox = static_cast<Mailbox*>(closure);
    MsgPtr owned(msg);
    if (ack != nullptr) {
      mailbox->acknowledged.store(true, std::memory_order_relaxed);
      const std::optional<Mailbox::Ticket> ticket = mailbox->take_ticket(msg);
      if (ticket) mailbox->segment_settled(ticket->segment);
      mailbox->post(
          {Mailbox::Kind::kStored, ack->Duplicate, 1, 0, {}, ticket && ticket->earlier ? 1U : 0U});
      mailbox->note_settled();
      return;
    }
    natsStatus status = NATS_TIMEOUT;
    std::string text = "no acknowledgement";
    if (error != nullptr) {
      status = error->Err;
      text = error->ErrText != nullptr && *error->ErrText != '\0' ? error->ErrText
                                                                  : status_text(error->Err);
    }
    mailbox->post({Mailbox::Kind::kFailed, false, 1, 0, cause(status, text)});
    mailbox->give_back(std::move(owned), status == NATS_NO_RESPONDERS);
  }

 private:
  using Clock = std::chrono::steady_clock;

  void run() {
    if (open_buffer() && connect()) {
      while (wait_for_work()) {
        settle_segments();
        if (reconnected_) {
          // Outside the work mutex: the client takes its own lock for it. Another server of
          // the list may have another limit.
          reconnected_ = false;
          max_payload_ = natsConnection_GetMaxPayload(connection_.get());
        }
        // Frames go to disk before a stream set-up that may wait for the broker.
        if (buffer_ && !stream_ok_) keep_on_disk();
        if (connected_ && !stream_ok_) set_up_stream();
        if (connected_ && stream_ok_ && !refused_) publish_what_is_due();
        if (buffer_) keep_on_disk();
      }
    }
    if (buffer_) keep_what_is_left();
    pending_.clear();
    retry_.clear();
    // The context first: it drops the messages still waiting for an answer.
    context_.reset();
    connection_.reset();
  }

  // What is still in memory is kept for the next start, the frames the loop handed over
  // last included.
  void keep_what_is_left() {
    {
      const std::lock_guard<std::mutex> lock(mailbox_->work_mutex);
      take_news();
    }
    settle_segments();
    while (!pending_.empty() && spill_one()) {
    }
    spill_failed();
    buffer_->flush();
    buffer_.reset();
  }

  void say(int priority, std::string text) {
    mailbox_->post({Mailbox::Kind::kLog, false, 0, priority, std::move(text)});
  }

  // Until the first connection, or until told to stop. The client reconnects by itself after
  // that; the first attempts are made here so that their failures name the cause.
  bool connect() {
    std::string last_cause;
    while (true) {
      natsConnection* raw = nullptr;
      const natsStatus status = natsConnection_Connect(&raw, options_);
      if (status == NATS_OK) {
        connection_.reset(raw);
        break;
      }
      const std::string why = cause(status, last_error(status));
      if (why != last_cause) {
        say(kLogWarning, "warning: cannot connect to the broker: " + why + "; trying again");
        last_cause = why;
      }
      std::unique_lock<std::mutex> lock(mailbox_->work_mutex);
      if (mailbox_->work_ready.wait_for(lock, config_.reconnect_wait,
                                        [this] { return mailbox_->stop; })) {
        return false;
      }
      if (buffer_) {
        // The broker away from the start: the frames wait on disk meanwhile.
        take_news();
        lock.unlock();
        settle_segments();
        keep_on_disk();
      }
    }
    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.PublishAsync.AckHandler = &on_ack;
    js_options.PublishAsync.AckHandlerClosure = mailbox_.get();
    // Well above the sink's own bound, which is what holds the devices back.
    js_options.PublishAsync.MaxPending = static_cast<std::int64_t>(config_.max_pending) * 4 + 4096;
    js_options.PublishAsync.StallWait = 50;
    // The stream's look-up and set-up wait at most this long (the client's default is 5 s):
    // a broker going down answers no JetStream request, and meanwhile this thread neither
    // publishes nor moves frames to the disk buffer. A failed attempt is made again.
    js_options.Wait = 2000;
    jsCtx* raw_context = nullptr;
    const natsStatus status =
        natsConnection_JetStream(&raw_context, connection_.get(), &js_options);
    if (status != NATS_OK) {
      mailbox_->post(
          {Mailbox::Kind::kFatal, false, 0, 0, "cannot use JetStream: " + last_error(status)});
      return false;
    }
    context_.reset(raw_context);
    connected_ = true;
    stream_ok_ = !config_.stream;
    post_connected();
    return true;
  }

  void post_connected() {
    max_payload_ = natsConnection_GetMaxPayload(connection_.get());
    mailbox_->post(
        {Mailbox::Kind::kConnected, false, static_cast<std::uint64_t>(max_payload_), 0, {}});
  }

  // Takes what the loop and the client handed over; returns false when told to stop, true
  // once there is something to do now.
  bool wait_for_work() {
    std::unique_lock<std::mutex> lock(mailbox_->work_mutex);
    while (true) {
      if (mailbox_->stop) return false;
      take_news();
      if (!settled_.empty()) return true;
      // Acknowledgements make room for what waits in memory or on disk: wake up for them.
      mailbox_->want_room.store(buffer_ && (!pending_.empty() || buffer_->has_unread()));
      const Clock::time_point now = Clock::now();
      const std::optional<Clock::time_point> next = next_action();
      if (next && *next <= now) return true;
      if (next) {
        mailbox_->work_ready.wait_until(lock, *next);
      } else {
        mailbox_->work_ready.wait(lock);
      }
    }
  }

  // Under the work mutex.
  void take_news() {
    Mailbox& box = *mailbox_;
    if (box.connection != 0) {
      connected_ = box.connection > 0;
      box.connection = 0;
      // A broker that comes back may have lost its store: look at the stream again.
      if (connected_) {
        stream_ok_ = !config_.stream;
        next_stream_try_ = {};
        reconnected_ = true;
      }
    }
    if (box.stream_lost) {
      box.stream_lost = false;
      if (config_.stream) stream_ok_ = false;
    }
    if (buffer_) {
      // Settled outside the mutex: a settled segment is deleted, and the loop's hand-over
      // must never wait for the file system.
      settled_.insert(settled_.end(), box.settled_segments.begin(), box.settled_segments.end());
      box.settled_segments.clear();
    }
    if (box.acknowledged.exchange(false, std::memory_order_relaxed)) {
      retry_delay_ = config_.retry_delay;
    }
    if (!box.failed.empty()) {
      if (retry_.empty()) retry_at_ = Clock::now() + retry_delay_;
      for (MsgPtr& msg : box.failed) retry_.push_back(std::move(msg));
      box.failed.clear();
    }
    if (pending_.empty()) {
      pending_.swap(box.frames);
    } else {
      for (OutFrame& frame : box.frames) pending_.push_back(std::move(frame));
      box.frames.clear();
    }
  }

  void settle_segments() {
    if (settled_.empty()) return;
    for (const std::uint64_t segment : settled_) buffer_->settle(segment);
    settled_.clear();
    report_buffer();
  }

  std::optional<Clock::time_point> next_action() const {
    std::optional<Clock::time_point> next;
    const auto sooner = [&next](Clock::time_point at) {
      if (!next || at < *next) next = at;
    };
    if (buffer_ && !pending_.empty() && !buffer_->blocked()) sooner(spill_at_);
    if (buffer_ && !connected_ && spillable_failures()) sooner(spill_at_);
    if (!connected_ || refused_) return next;
    if (!stream_ok_) {
      sooner(next_stream_try_);
      return next;
    }
    const bool room = !buffer_ || in_flight() < config_.max_pending;
    if (room && (!pending_.empty() || (buffer_ && buffer_->has_unread()))) sooner(hold_until_);
    if (!retry_.empty()) sooner(retry_at_);
    return next;
  }

  void publish_what_is_due() {
    const Clock::time_point now = Clock::now();
    if (!retry_.empty() && now >= retry_at_) {
      std::deque<MsgPtr> round;
      round.swap(retry_);
      mailbox_->post({Mailbox::Kind::kRetried, false, round.size(), 0, {}});
      for (MsgPtr& msg : round) submit(std::move(msg));
      // Failing on: wait longer before the next round, up to 16 times the delay, so a broker
      // without the stream (or electing a leader) is not asked a thousand times a second.
      retry_delay_ = std::min(retry_delay_ * 2, config_.retry_delay * 16);
      if (!retry_.empty()) retry_at_ = now + retry_delay_;
    }
    if (now < hold_until_) return;
    std::uint64_t oversized = 0;
    // The disk's frames are older than the memory's: theirs is the first turn.
    if (buffer_ && !publish_from_disk(oversized)) {
      if (oversized > 0) mailbox_->post({Mailbox::Kind::kDropped, false, oversized, 0, {}});
      return;
    }
    while (!pending_.empty() && (!buffer_ || in_flight() < config_.max_pending)) {
      OutFrame frame = std::move(pending_.front());
      pending_.pop_front();
      MsgPtr msg = make_message(fields_of(frame));
      if (!msg) {
        ++oversized;
        continue;
      }
      if (!submit(std::move(msg), true)) {
        // The client refuses for now (its buffer full): the rest waits its turn.
        hold_until_ = Clock::now() + retry_delay_;
        break;
      }
    }
    if (oversized > 0) mailbox_->post({Mailbox::Kind::kDropped, false, oversized, 0, {}});
  }

  // Publishes from the disk buffer while there is room; true once nothing is left unread.
  bool publish_from_disk(std::uint64_t& oversized) {
    while (buffer_->has_unread() && in_flight() < config_.max_pending) {
      BufferedFrame frame;
      Mailbox::Ticket ticket;
      if (!buffer_->next(frame, ticket.segment, ticket.earlier)) break;
      MsgPtr msg = make_message(fields_of(frame));
      if (!msg) {
        ++oversized;
        buffer_->settle(ticket.segment);
        continue;
      }
      mailbox_->add_ticket(msg.get(), ticket);
      if (!submit(std::move(msg), true)) {
        hold_until_ = Clock::now() + retry_delay_;
        return false;
      }
    }
    return !buffer_->has_unread();
  }

  std::uint64_t in_flight() const { return submitted_ - given_up_ - mailbox_->settled.load(); }

  // Makes the directory and finds what an earlier run left; false (fatal) when it cannot.
  bool open_buffer() {
    if (!config_.buffer) return true;
    try {
      buffer_ = std::make_unique<DiskBuffer>(
          *config_.buffer, [this](int priority, const std::string& line) { say(priority, line); });
    } catch (const std::exception& e) {
      mailbox_->post(
          {Mailbox::Kind::kFatal, false, 0, 0, std::string("the disk buffer: ") + e.what()});
      return false;
    }
    if (buffer_->frames() > 0) {
      say(kLogInfo, "the disk buffer holds " + std::to_string(buffer_->frames()) +
                        " frames from an earlier run: publishing them first");
    }
    report_buffer();
    return true;
  }

  // With the disk buffer: what could not be handed to the client goes to disk, and the loop
  // hears how much is on disk and whether memory fills up (which pauses the devices).
  void keep_on_disk() {
    if (Clock::now() >= spill_at_) {
      while (!pending_.empty() && !buffer_->blocked() && spill_one()) {
      }
      if (!connected_) spill_failed();
      if (!buffer_->flush()) spill_at_ = Clock::now() + std::chrono::seconds(1);
    }
    report_buffer();
  }

  // Moves the oldest frame in memory to disk; false when the disk took nothing (full with
  // --buffer-full pause, or failing: tried again a second later).
  bool spill_one() {
    DiskBuffer::Dropped dropped;
    const bool stored = buffer_->append(buffered_of(pending_.front()), dropped);
    note_dropped(dropped);
    if (stored || dropped.this_run > 0) {
      pending_.pop_front();
      return true;
    }
    if (!buffer_->blocked()) spill_at_ = Clock::now() + std::chrono::seconds(1);
    return false;
  }

  bool spillable_failures() const {
    return std::any_of(retry_.begin(), retry_.end(),
                       [this](const MsgPtr& msg) { return !mailbox_->has_ticket(msg.get()); });
  }

  // The broker away: failed attempts wait on disk rather than in memory, so a killed
  // publisher loses none of them. Those that came from disk are there already.
  void spill_failed() {
    std::deque<MsgPtr> keep;
    for (MsgPtr& msg : retry_) {
      BufferedFrame frame;
      DiskBuffer::Dropped dropped;
      if (mailbox_->has_ticket(msg.get()) || !frame_of(msg.get(), frame) ||
          (!buffer_->append(frame, dropped) && dropped.this_run == 0)) {
        note_dropped(dropped);
        keep.push_back(std::move(msg));
        continue;
      }
      note_dropped(dropped);
      ++given_up_;
    }
    retry_.swap(keep);
  }

  void note_dropped(const DiskBuffer::Dropped& dropped) {
    if (dropped.this_run + dropped.earlier == 0) return;
    Mailbox::Item item{Mailbox::Kind::kBufferDropped, false, dropped.this_run, 0, {}};
    item.earlier = dropped.earlier;
    mailbox_->post(std::move(item));
  }

  void report_buffer() {
    if (buffer_->frames() != reported_frames_ || buffer_->bytes() != reported_bytes_) {
      reported_frames_ = buffer_->frames();
      reported_bytes_ = buffer_->bytes();
      Mailbox::Item item{Mailbox::Kind::kBuffered, false, reported_frames_, 0, {}};
      item.bytes = reported_bytes_;
      mailbox_->post(std::move(item));
    }
    const std::uint64_t in_memory = pending_.size() + in_flight();
    const bool hold =
        holding_ ? in_memory > config_.max_pending : in_memory >= 2 * config_.max_pending;
    if (hold != holding_) {
      holding_ = hold;
      mailbox_->post({Mailbox::Kind::kHold, false, hold ? 1U : 0U, 0, {}});
    }
  }

  BufferedFrame buffered_of(const OutFrame& frame) const {
    BufferedFrame out;
    out.run_id = run_id_;
    out.subject = frame.device->subject;
    out.serial = frame.device->serial;
    out.host = frame.device->host;
    out.device = frame.device->number;
    out.sequence = frame.sequence;
    out.received_realtime_ns = frame.received_realtime_ns;
    out.payload = frame.payload;
    return out;
  }

  // A message made by make_message(), back to its fields.
  static bool frame_of(natsMsg* msg, BufferedFrame& out) {
    const auto header = [msg](const char* name, std::string& value) {
      const char* text = nullptr;
      if (natsMsgHeader_Get(msg, name, &text) != NATS_OK || text == nullptr) return false;
      value = text;
      return true;
    };
    std::string id;
    std::string sequence;
    std::string received;
    if (!header(kHeaderRun, out.run_id) || !header(kHeaderSerial, out.serial) ||
        !header(kHeaderHost, out.host) || !header(kHeaderSeq, sequence) ||
        !header(kHeaderReceived, received) || !header(kHeaderMsgId, id)) {
      return false;
    }
    // "RUN.DEVICE.SEQ"
    const std::size_t first = id.find('.');
    const std::size_t last = id.rfind('.');
    if (first == std::string::npos || last == first) return false;
    out.device = std::strtoull(id.c_str() + first + 1, nullptr, 10);
    out.sequence = std::strtoull(sequence.c_str(), nullptr, 10);
    out.received_realtime_ns = std::strtoull(received.c_str(), nullptr, 10);
    out.subject = natsMsg_GetSubject(msg);
    out.payload.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    return true;
  }

  // What a message is made of.
  struct Fields {
    const std::string& run_id;
    const std::string& subject;
    const std::string& serial;
    const std::string& host;
    std::uint64_t device;
    std::uint64_t sequence;
    std::uint64_t received_realtime_ns;
    std::string_view payload;
  };
  Fields fields_of(const OutFrame& frame) const {
    const DeviceInfo& d = *frame.device;
    return {run_id_,
            d.subject,
            d.serial,
            d.host,
            d.number,
            frame.sequence,
            frame.received_realtime_ns,
            frame.payload};
  }
  static Fields fields_of(const BufferedFrame& frame) {
    return {frame.run_id,
            frame.subject,
            frame.serial,
            frame.host,
            frame.device,
            frame.sequence,
            frame.received_realtime_ns,
            frame.payload};
  }

  // Null when the frame is over the broker's limit: it could never be stored.
  MsgPtr make_message(const Fields& frame) {
    char sequence[24];
    std::snprintf(sequence, sizeof sequence, "%" PRIu64, frame.sequence);
    char received[24];
    std::snprintf(received, sizeof received, "%" PRIu64, frame.received_realtime_ns);
    char id[80];
    std::snprintf(id, sizeof id, "%s.%" PRIu64 ".%" PRIu64, frame.run_id.c_str(), frame.device,
                  frame.sequence);
    const Fields& device = frame;
    const std::size_t size =
        frame.payload.size() + header_bytes({{kHeaderVersion, kHeaderVersionValue},
                                             {kHeaderSerial, device.serial},
                                             {kHeaderHost, device.host},
                                             {kHeaderRun, frame.run_id},
                                             {kHeaderSeq, sequence},
                                             {kHeaderReceived, received},
                                             {kHeaderMsgId, id}});
    if (max_payload_ > 0 && size > static_cast<std::size_t>(max_payload_)) {
      say(kLogWarning, "warning: frame " + std::string(sequence) + " of " +
                           (device.serial.empty() ? device.host : device.serial) + " (" +
                           std::to_string(size) + " bytes) is over the broker's limit of " +
                           std::to_string(max_payload_) + " bytes: dropped");
      return nullptr;
    }
    natsMsg* raw = nullptr;
    if (natsMsg_Create(&raw, device.subject.c_str(), nullptr, frame.payload.data(),
                       static_cast<int>(frame.payload.size())) != NATS_OK) {
      return nullptr;
    }
    MsgPtr msg(raw);
    natsMsgHeader_Set(raw, kHeaderVersion, kHeaderVersionValue);
    natsMsgHeader_Set(raw, kHeaderSerial, device.serial.c_str());
    natsMsgHeader_Set(raw, kHeaderHost, device.host.c_str());
    natsMsgHeader_Set(raw, kHeaderRun, frame.run_id.c_str());
    natsMsgHeader_Set(raw, kHeaderSeq, sequence);
    natsMsgHeader_Set(raw, kHeaderReceived, received);
    natsMsgHeader_Set(raw, kHeaderMsgId, id);
    return msg;
  }

  // Hands the message to the client; returns false when it refused (the message then waits
  // for the next round of retries). A message over the broker's limit is dropped.
  bool submit(MsgPtr msg, bool fresh = false) {
    if (fresh) ++submitted_;
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = config_.ack_timeout.count();
    natsMsg* raw = msg.release();
    const natsStatus status = js_PublishMsgAsync(context_.get(), &raw, &options);
    if (raw == nullptr) return true;
    msg.reset(raw);
    if (status == NATS_MAX_PAYLOAD) {
      say(kLogWarning, "warning: a frame of " + std::to_string(natsMsg_GetDataLength(raw)) +
                           " bytes is over the broker's limit: dropped");
      ++given_up_;
      if (const auto ticket = mailbox_->take_ticket(raw); ticket && buffer_) {
        buffer_->settle(ticket->segment);
      }
      mailbox_->post({Mailbox::Kind::kDropped, false, 1, 0, {}});
      return true;
    }
    mailbox_->post({Mailbox::Kind::kFailed, false, 1, 0, cause(status, last_error(status))});
    if (retry_.empty()) retry_at_ = Clock::now() + retry_delay_;
    retry_.push_back(std::move(msg));
    return false;
  }

  // Creates the stream when it is missing, and looks at it when it is there: one that differs
  // is changed only when asked to (--update-stream), and refused at the first look.
  void set_up_stream() {
    const StreamSetup& setup = *config_.stream;
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_GetStreamInfo(&info, context_.get(), setup.name.c_str(), nullptr, &code);
    const std::unique_ptr<jsStreamInfo, void (*)(jsStreamInfo*)> have(info, &jsStreamInfo_Destroy);
    if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
      status = add_stream(setup, false, code);
      if (status == NATS_OK) say(kLogInfo, "stream " + setup.name + " created");
      if (code == JSStreamSubjectOverlapErr && !made_meanwhile(setup, status)) {
        // Another stream holds these subjects: no retry makes room.
        refuse("the stream " + setup.name +
               " cannot be made: its subjects overlap with an "
               "existing stream's");
        return;
      }
    } else if (status == NATS_OK) {
      status = check_existing(setup, *have->Config);
    }
    if (status != NATS_OK) {
      // A cluster still electing its leaders, or a broker just back, refuses for a while.
      say(kLogError, "error: cannot set up the stream " + setup.name + ": " +
                         cause(status, last_error(status)) + "; trying again");
      next_stream_try_ = Clock::now() + retry_delay_;
      retry_delay_ = std::min(retry_delay_ * 2, config_.retry_delay * 16);
      return;
    }
    stream_ok_ = true;
    first_look_ = false;
  }

  // Whether the stream whose subjects were taken is there now under its own name: another
  // publisher (another loop of the same fleet) made it since the look-up. Then `status` says
  // how checking it went.
  bool made_meanwhile(const StreamSetup& setup, natsStatus& status) {
    jsStreamInfo* info = nullptr;
    if (js_GetStreamInfo(&info, context_.get(), setup.name.c_str(), nullptr, nullptr) != NATS_OK) {
      return false;
    }
    const std::unique_ptr<jsStreamInfo, void (*)(jsStreamInfo*)> have(info, &jsStreamInfo_Destroy);
    status = check_existing(setup, *have->Config);
    return true;
  }

  natsStatus check_existing(const StreamSetup& setup, const jsStreamConfig& have) {
    const std::string difference = stream_difference(have, setup);
    if (difference.empty()) return NATS_OK;
    if (config_.update_stream) {
      jsErrCode code = static_cast<jsErrCode>(0);
      const natsStatus status = add_stream(setup, true, code);
      if (status == NATS_OK) say(kLogInfo, "stream " + setup.name + " updated: " + difference);
      return status;
    }
    const std::string text = "the stream " + setup.name +
                             " exists with other settings: " + difference +
                             "; --update-stream changes it";
    if (first_look_) {
      refuse(text);
    } else {
      say(kLogWarning, "warning: " + text + "; publishing into it as it is");
    }
    return NATS_OK;
  }

  // At the first look the run ends; later the stream is set up again on the next round.
  void refuse(const std::string& text) {
    if (first_look_) {
      refused_ = true;
      stream_ok_ = true;
      mailbox_->post({Mailbox::Kind::kFatal, false, 0, 0, text});
      return;
    }
    say(kLogError, "error: " + text + "; trying again");
    next_stream_try_ = Clock::now() + retry_delay_;
  }

  natsStatus add_stream(const StreamSetup& setup, bool update, jsErrCode& code) {
    jsStreamConfig stream;
    jsStreamConfig_Init(&stream);
    stream.Name = setup.name.c_str();
    std::vector<const char*> subjects;
    for (const std::string& subject : setup.subjects) subjects.push_back(subject.c_str());
    stream.Subjects = subjects.data();
    stream.SubjectsLen = static_cast<int>(subjects.size());
    stream.Storage = js_FileStorage;
    stream.Replicas = setup.replicas;
    stream.MaxAge = std::chrono::nanoseconds(setup.max_age).count();
    stream.MaxBytes = setup.max_bytes;
    stream.Duplicates = std::chrono::nanoseconds(setup.duplicate_window).count();
    jsStreamInfo* info = nullptr;
    const natsStatus status = update
                                  ? js_UpdateStream(&info, context_.get(), &stream, nullptr, &code)
                                  : js_AddStream(&info, context_.get(), &stream, nullptr, &code);
    jsStreamInfo_Destroy(info);
    return status;
  }

  const NatsConfig& config_;
  const std::string run_id_;
  const std::shared_ptr<Mailbox> mailbox_;
  natsOptions* const options_;

  std::unique_ptr<natsConnection, ConnectionDestroy> connection_;
  std::unique_ptr<jsCtx, ContextDestroy> context_;
  std::deque<OutFrame> pending_;  // taken from the loop, not handed to the client yet
  std::deque<MsgPtr> retry_;      // failed attempts, in the order they failed
  Clock::time_point retry_at_{};
  Clock::time_point hold_until_{};  // new frames wait after the client refused one
  Clock::time_point next_stream_try_{};
  std::chrono::milliseconds retry_delay_ = config_.retry_delay;
  std::int64_t max_payload_ = 0;
  bool connected_ = false;
  bool reconnected_ = false;  // since the last look at the server's limit
  bool stream_ok_ = true;
  bool first_look_ = true;  // the stream has not been looked at yet in this process
  bool refused_ = false;    // the stream differs and may not be changed: nothing is published

  std::unique_ptr<DiskBuffer> buffer_;
  std::vector<std::uint64_t> settled_;  // segments with a frame acknowledged, to settle
  std::uint64_t submitted_ = 0;         // messages handed to the client for the first time
  std::uint64_t given_up_ = 0;          // of those, dropped here or moved back to disk
  Clock::time_point spill_at_{};        // after a disk error: when to try again
  std::uint64_t reported_frames_ = ~0ULL;
  std::uint64_t reported_bytes_ = ~0ULL;
  bool holding_ = false;  // told the loop that memory fills up

  std::thread thread_;  // last: starts once everything above is made
};

class NatsSink final : public FrameSink {
 public:
  NatsSink(sd_event* loop, const NatsConfig& config, LogFunction log, NatsLibrary& library)
      : loop_(loop),
        config_(config),
        log_(std::move(log)),
        mailbox_(library.new_mailbox()),
        run_id_(config.run_id.empty() ? new_run_id() : config.run_id) {
    if (config_.servers.empty()) throw std::invalid_argument("no broker address");
    if (config_.max_pending == 0) throw std::invalid_argument("the bound of pending frames is 0");
    options_ = make_options(config_, mailbox_.get(), log_, &on_connected, &on_disconnected,
                            &on_async_error);
    sd_event_source* source = nullptr;
    if (const int r = sd_event_add_io(loop_, &source, mailbox_->fd, EPOLLIN, &on_mail, this);
        r < 0) {
      throw std::runtime_error(std::string("sd_event_add_io: ") + std::strerror(-r));
    }
    mail_source_.reset(source);
    thread_ = std::make_unique<PublishThread>(config_, run_id_, mailbox_, options_.get());
  }

  ~NatsSink() override {
    mail_source_.reset();
    thread_.reset();
  }
  NatsSink(const NatsSink&) = delete;
  NatsSink& operator=(const NatsSink&) = delete;

  bool publish(const unsigned char* data, std::size_t size, const FrameMeta& meta) override {
    if (config_.drop_when_full && (config_.buffer ? holding_ : waiting_ >= config_.max_pending)) {
      ++stats_.dropped;
      return false;
    }
    OutFrame frame;
    frame.device = &device_for(meta);
    frame.sequence = meta.sequence;
    frame.received_realtime_ns = meta.received_realtime_ns;
    frame.payload.assign(reinterpret_cast<const char*>(data), size);
    mailbox_->hand_over(std::move(frame));
    ++stats_.published;
    ++waiting_;
    update_full();
    return true;
  }

  bool full() const override { return full_; }

  void set_backpressure_callback(BackpressureCallback callback) override {
    on_backpressure_ = std::move(callback);
  }

  void set_failure_callback(FailureCallback callback) override {
    on_failure_ = std::move(callback);
  }

  SinkStats stats() const override {
    SinkStats out = stats_;
    out.waiting = waiting_;
    out.connected = connected_;
    out.failed = failed_;
    return out;
  }

  std::uint64_t finish(std::chrono::milliseconds timeout) override {
    const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(timeout.count());
    while (waiting_ > 0 && !failed_) {
      const std::uint64_t now = monotonic_ms();
      if (now >= deadline) break;
      pollfd fd{mailbox_->fd, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::min<std::uint64_t>(deadline - now, 1000)));
      handle_mail();
    }
    return waiting_;
  }

 private:
  const DeviceInfo& device_for(const FrameMeta& meta) {
    auto [entry, added] = devices_.try_emplace(meta.device);
    if (added) {
      DeviceInfo& device = entry->second;
      device.number = meta.device;
      device.subject = expand_subject(config_.subject_template, meta.serial, meta.host);
      device.serial = meta.serial;
      device.host = meta.host;
    }
    return entry->second;
  }

  void note_failure(const std::string& text) {
    if (failing_) return;
    failing_ = true;
    log_(kLogWarning, "warning: publishing failed: " + text + "; retrying");
  }

  void update_full() {
    if (config_.drop_when_full) return;
    // With a disk buffer the publishing thread says when memory fills up: the disk is full
    // (--buffer-full pause) or cannot keep up.
    if (config_.buffer) {
      if (holding_ != full_) {
        full_ = holding_;
        if (full_) ++stats_.pauses;
        if (on_backpressure_) on_backpressure_(full_);
      }
      return;
    }
    if (!full_ && waiting_ >= config_.max_pending) {
      full_ = true;
      ++stats_.pauses;
      if (on_backpressure_) on_backpressure_(true);
    } else if (full_ && waiting_ <= config_.max_pending / 2) {
      full_ = false;
      if (on_backpressure_) on_backpressure_(false);
    }
  }

  void handle_item(Mailbox::Item& item) {
    switch (item.kind) {
      case Mailbox::Kind::kStored:
        ++stats_.acknowledged;
        if (item.duplicate) ++stats_.duplicates;
        if (item.earlier == 0 && waiting_ > 0) --waiting_;
        last_line_.clear();
        if (failing_) {
          failing_ = false;
          log_(kLogInfo, "publishing again");
        }
        break;
      case Mailbox::Kind::kFailed:
        note_failure(item.text);
        break;
      case Mailbox::Kind::kRetried:
        stats_.retried += item.count;
        break;
      case Mailbox::Kind::kDropped:
        stats_.dropped += item.count;
        stats_.oversized += item.count;
        waiting_ -= std::min(waiting_, item.count);
        break;
      case Mailbox::Kind::kConnected:
        if (!connected_) log_(kLogInfo, "connected to the broker");
        connected_ = true;
        last_line_.clear();
        break;
      case Mailbox::Kind::kDisconnected:
        if (connected_) log_(kLogWarning, "warning: the broker connection was lost");
        connected_ = false;
        break;
      case Mailbox::Kind::kLog:
        if (item.text != last_line_) log_(item.priority, item.text);
        last_line_ = std::move(item.text);
        break;
      case Mailbox::Kind::kBuffered:
        stats_.buffered = item.count;
        stats_.buffered_bytes = item.bytes;
        break;
      case Mailbox::Kind::kHold:
        holding_ = item.count != 0;
        break;
      case Mailbox::Kind::kBufferDropped:
        stats_.dropped += item.count + item.earlier;
        waiting_ -= std::min(waiting_, item.count);
        if (!dropping_) {
          dropping_ = true;
          log_(kLogWarning, "warning: the disk buffer is full: dropping the " +
                                std::string(config_.buffer && config_.buffer->when_full ==
                                                                  BufferFull::kDropOldest
                                                ? "oldest"
                                                : "newest") +
                                " frames");
        }
        break;
      case Mailbox::Kind::kFatal:
        log_(kLogError, "error: " + item.text);
        failed_ = true;
        if (on_failure_) on_failure_(item.text);
        break;
    }
  }

  void handle_mail() {
    for (Mailbox::Item& item : mailbox_->take()) handle_item(item);
    update_full();
  }

  static int on_mail(sd_event_source*, int, uint32_t, void* userdata) {
    static_cast<NatsSink*>(userdata)->handle_mail();
    return 0;
  }

  // The client's threads.
  static void on_connected(natsConnection*, void* closure) {
    auto* const mailbox = static_cast<Mailbox*>(closure);
    mailbox->connection_news(1);
    mailbox->post({Mailbox::Kind::kConnected, false, 0, 0, {}});
  }

  static void on_disconnected(natsConnection*, void* closure) {
    auto* const mailbox = static_cast<Mailbox*>(closure);
    mailbox->connection_news(-1);
    mailbox->post({Mailbox::Kind::kDisconnected, false, 0, 0, {}});
  }

  static void on_async_error(natsConnection*, natsSubscription*, natsStatus status, void* closure) {
    static_cast<Mailbox*>(closure)->post(
        {Mailbox::Kind::kLog, false, 0, kLogWarning,
         "warning: the broker connection: " + cause(status, last_error(status))});
  }

  sd_event* const loop_;
  const NatsConfig config_;
  const LogFunction log_;
  const std::shared_ptr<Mailbox> mailbox_;
  const std::string run_id_;

  std::unique_ptr<natsOptions, OptionsDestroy> options_;
  SourcePtr mail_source_;
  BackpressureCallback on_backpressure_;
  FailureCallback on_failure_;
  std::unordered_map<std::uint64_t, DeviceInfo> devices_;  // by number; entries never move
  SinkStats stats_;
  std::uint64_t waiting_ = 0;
  // The last line the publishing thread asked for: a failure repeated until the next
  // acknowledgement or connection is said once.
  std::string last_line_;
  bool full_ = false;
  bool holding_ = false;   // the publishing thread's memory fills up (with a disk buffer)
  bool dropping_ = false;  // the full disk buffer's dropping was logged
  bool connected_ = false;
  bool failing_ = false;  // a failure was logged and no acknowledgement has come since
  bool failed_ = false;   // publishing cannot go on
  // Last: the thread uses the settings above and ends before they go.
  std::unique_ptr<PublishThread> thread_;
};

}  // namespace

std::unique_ptr<FrameSink> make_nats_sink(sd_event* loop, const NatsConfig& config, LogFunction log,
                                          NatsLibrary& library) {
  return std::make_unique<NatsSink>(loop, config, std::move(log), library);
}

void skip_openssl_exit_cleanup() { OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr); }

std::string new_run_id() {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    value = tools::realtime_ns() ^ (static_cast<std::uint64_t>(getpid()) << 48);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

std::string expand_subject(std::string_view subject_template, std::string_view serial,
                           std::string_view host) {
  return replace_placeholders(subject_template, token(serial), token(host));
}

std::string subject_wildcard(std::string_view subject_template) {
  return replace_placeholders(subject_template, "*", "*");
}

std::string check_subject_template(std::string_view subject_template) {
  if (subject_template.empty()) return "the subject is empty";
  const std::string subject = expand_subject(subject_template, "s", "h");
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = subject.find('.', start);
    const std::string_view part =
        std::string_view(subject).substr(start, dot == std::string::npos ? dot : dot - start);
    if (part.empty()) return "the subject has an empty token (two dots, or one at an end)";
    for (const char c : part) {
      if (c == '*' || c == '>' || c == ' ' || c == '\t' || c == '<') {
        return std::string("the subject may not contain '") + c +
               "' (placeholders: <serial>, <host>)";
      }
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return {};
}

std::string check_server_url(std::string_view url) {
  std::string_view rest;
  for (const std::string_view scheme : {"nats://", "tls://"}) {
    if (url.substr(0, scheme.size()) == scheme) rest = url.substr(scheme.size());
  }
  if (rest.empty()) return "not a nats://HOST:PORT or tls://HOST:PORT address";
  if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) {
    return "credentials in the address would show in the process list; give them in a file "
           "with --publish-credentials";
  }
  return {};
}

std::string unit_credentials_file() {
  const char* const directory = std::getenv("CREDENTIALS_DIRECTORY");
  if (directory == nullptr || *directory == '\0') return {};
  const std::string path = std::string(directory) + "/nats";
  return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

}  // namespace wenvo::sink
