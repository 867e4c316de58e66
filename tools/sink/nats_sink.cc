// SPDX-License-Identifier: MIT
#include "nats_sink.h"

#include <nats/nats.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "safe_file.h"

namespace wenvo::sink {
namespace {

constexpr int kLogError = 3;
constexpr int kLogWarning = 4;
constexpr int kLogInfo = 6;

struct MsgDestroy {
  void operator()(natsMsg* msg) const { natsMsg_Destroy(msg); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDestroy>;

struct SourceUnref {
  void operator()(sd_event_source* source) const { sd_event_source_disable_unref(source); }
};
using SourcePtr = std::unique_ptr<sd_event_source, SourceUnref>;

std::uint64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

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

}  // namespace

// What the client's threads hand back to the sink's loop: under the mutex, with the eventfd
// to wake the loop.
struct NatsLibrary::Mailbox {
  enum class Kind { kStored, kFailed, kConnected, kDisconnected };
  struct Item {
    Kind kind;
    MsgPtr msg;  // kFailed: the message to publish again
    bool duplicate = false;
    std::string text;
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

  const int fd;
  std::mutex mutex;
  std::vector<Item> items;
};

NatsLibrary::NatsLibrary() { check(nats_Open(-1), "nats_Open"); }

NatsLibrary::~NatsLibrary() {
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
    connect();
    sd_event_source* source = nullptr;
    if (const int r = sd_event_add_io(loop_, &source, mailbox_->fd, EPOLLIN, &on_mail, this);
        r < 0) {
      throw std::runtime_error(std::string("sd_event_add_io: ") + std::strerror(-r));
    }
    mail_source_.reset(source);
    if (const int r = sd_event_add_time_relative(loop_, &source, CLOCK_MONOTONIC, 0, 1000,
                                                 &on_retry_time, this);
        r < 0) {
      throw std::runtime_error(std::string("sd_event_add_time_relative: ") + std::strerror(-r));
    }
    retry_timer_.reset(source);
    sd_event_source_set_enabled(source, SD_EVENT_OFF);
    if (connected_) set_up_stream();
  }

  ~NatsSink() override {
    mail_source_.reset();
    retry_timer_.reset();
    retry_queue_.clear();
    // The context first: it drops the messages still waiting for an answer.
    context_.reset();
    connection_.reset();
  }

  bool publish(const unsigned char* data, std::size_t size, const FrameMeta& meta) override {
    if (config_.drop_when_full && waiting_ >= config_.max_pending) {
      ++stats_.dropped;
      return false;
    }
    natsMsg* raw = nullptr;
    if (natsMsg_Create(&raw, subject_for(meta).c_str(), nullptr,
                       reinterpret_cast<const char*>(data), static_cast<int>(size)) != NATS_OK) {
      // Out of memory: nothing sensible to publish; the frame is counted as dropped.
      ++stats_.dropped;
      return false;
    }
    MsgPtr msg(raw);
    char number[24];
    natsMsgHeader_Set(raw, kHeaderVersion, kHeaderVersionValue);
    natsMsgHeader_Set(raw, kHeaderSerial, std::string(meta.serial).c_str());
    natsMsgHeader_Set(raw, kHeaderHost, std::string(meta.host).c_str());
    natsMsgHeader_Set(raw, kHeaderRun, run_id_.c_str());
    std::snprintf(number, sizeof number, "%" PRIu64, meta.sequence);
    natsMsgHeader_Set(raw, kHeaderSeq, number);
    std::snprintf(number, sizeof number, "%" PRIu64, meta.received_realtime_ns);
    natsMsgHeader_Set(raw, kHeaderReceived, number);
    char id[80];
    std::snprintf(id, sizeof id, "%s.%" PRIu64 ".%" PRIu64, run_id_.c_str(), meta.device,
                  meta.sequence);
    natsMsgHeader_Set(raw, kHeaderMsgId, id);
    ++stats_.published;
    ++waiting_;
    submit(std::move(msg));
    update_full();
    return true;
  }

  bool full() const override { return full_; }

  void set_backpressure_callback(BackpressureCallback callback) override {
    on_backpressure_ = std::move(callback);
  }

  SinkStats stats() const override {
    SinkStats out = stats_;
    out.waiting = waiting_;
    out.connected = connected_;
    return out;
  }

  std::uint64_t finish(std::chrono::milliseconds timeout) override {
    const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(timeout.count());
    std::uint64_t next_retry = 0;
    while (waiting_ > 0) {
      std::uint64_t now = monotonic_ms();
      if (!retry_queue_.empty() && now >= next_retry && connected_) {
        retry_all();
        next_retry = now + static_cast<std::uint64_t>(config_.retry_delay.count());
      }
      if (now >= deadline) break;
      std::uint64_t wait = deadline - now;
      if (!retry_queue_.empty() && connected_) {
        wait = std::min(wait, next_retry > now ? next_retry - now : 0);
      }
      pollfd fd{mailbox_->fd, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::min<std::uint64_t>(wait, 1000)));
      handle_mail();
    }
    return waiting_;
  }

 private:
  void connect() {
    natsOptions* raw_options = nullptr;
    check(natsOptions_Create(&raw_options), "natsOptions_Create");
    options_.reset(raw_options);
    std::vector<const char*> servers;
    bool tls = false;
    for (const std::string& server : config_.servers) {
      servers.push_back(server.c_str());
      if (server.rfind("tls://", 0) == 0) tls = true;
    }
    check(natsOptions_SetServers(raw_options, servers.data(), static_cast<int>(servers.size())),
          "the broker addresses");
    if (tls) {
      check(natsOptions_SetSecure(raw_options, true), "TLS");
      if (!config_.ca_file.empty()) {
        // The client opens the file itself, and would wait on a FIFO.
        if (std::string why; !files::open_regular_for_reading(config_.ca_file, why)) {
          throw std::runtime_error("cannot open " + config_.ca_file + ": " + why);
        }
        check(natsOptions_LoadCATrustedCertificates(raw_options, config_.ca_file.c_str()),
              "the CA file");
      }
    }
    if (!config_.credentials_file.empty()) {
      apply_credentials(raw_options, config_.credentials_file, log_);
    }
    check(natsOptions_SetName(raw_options, config_.client_name.c_str()), "the client name");
    // Forever: while the broker is away the devices are paused, not given up.
    check(natsOptions_SetMaxReconnect(raw_options, -1), "natsOptions_SetMaxReconnect");
    check(natsOptions_SetReconnectWait(raw_options, config_.reconnect_wait.count()),
          "natsOptions_SetReconnectWait");
    check(natsOptions_SetTimeout(raw_options, 2000), "natsOptions_SetTimeout");
    check(natsOptions_SetRetryOnFailedConnect(raw_options, true, &on_connected, mailbox_.get()),
          "natsOptions_SetRetryOnFailedConnect");
    check(natsOptions_SetDisconnectedCB(raw_options, &on_disconnected, mailbox_.get()),
          "natsOptions_SetDisconnectedCB");
    check(natsOptions_SetReconnectedCB(raw_options, &on_connected, mailbox_.get()),
          "natsOptions_SetReconnectedCB");

    natsConnection* raw_connection = nullptr;
    const natsStatus status = natsConnection_Connect(&raw_connection, raw_options);
    if (status == NATS_OK) {
      connected_ = true;
      log_(kLogInfo, "connected to the broker");
    } else if (status == NATS_NOT_YET_CONNECTED) {
      log_(kLogWarning, "warning: the broker cannot be reached yet (" + last_error(status) +
                            "); publishing waits for it");
    } else {
      check(status, "connecting to the broker");
    }
    connection_.reset(raw_connection);

    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.PublishAsync.AckHandler = &on_ack;
    js_options.PublishAsync.AckHandlerClosure = mailbox_.get();
    // Above the sink's own bound, so a publish never stalls the loop; the bound is ours.
    js_options.PublishAsync.MaxPending = static_cast<std::int64_t>(config_.max_pending) * 4 + 4096;
    js_options.PublishAsync.StallWait = 1;
    jsCtx* raw_context = nullptr;
    check(natsConnection_JetStream(&raw_context, raw_connection, &js_options),
          "natsConnection_JetStream");
    context_.reset(raw_context);
  }

  void set_up_stream() {
    if (!config_.stream || stream_ready_) return;
    const StreamSetup& setup = *config_.stream;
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
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status = js_AddStream(&info, context_.get(), &stream, nullptr, &code);
    const char* done = "created";
    if (status != NATS_OK && code == JSStreamNameExistErr) {
      status = js_UpdateStream(&info, context_.get(), &stream, nullptr, &code);
      done = "updated";
    }
    jsStreamInfo_Destroy(info);
    if (status != NATS_OK) {
      // A cluster that is still electing its leaders refuses for a while: try again.
      if (!stream_failed_) {
        log_(kLogError, "error: cannot set up the stream " + setup.name + ": " +
                            last_error(status) + "; trying again");
      }
      stream_failed_ = true;
      arm_retry();
      return;
    }
    stream_ready_ = true;
    log_(kLogInfo, "stream " + setup.name + " " + done);
  }

  const std::string& subject_for(const FrameMeta& meta) {
    auto [entry, added] = subjects_.try_emplace(meta.device);
    if (added) entry->second = expand_subject(config_.subject_template, meta.serial, meta.host);
    return entry->second;
  }

  // Hands the message to the client; what it refuses (its buffer full while the broker is
  // away) waits for the next retry.
  void submit(MsgPtr msg) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = config_.ack_timeout.count();
    natsMsg* raw = msg.release();
    const natsStatus status = js_PublishMsgAsync(context_.get(), &raw, &options);
    if (raw == nullptr) return;
    msg.reset(raw);
    note_failure(last_error(status));
    queue_retry(std::move(msg));
  }

  void queue_retry(MsgPtr msg) {
    retry_queue_.push_back(std::move(msg));
    if (connected_) arm_retry();
  }

  void arm_retry() {
    int enabled = SD_EVENT_OFF;
    sd_event_source_get_enabled(retry_timer_.get(), &enabled);
    if (enabled != SD_EVENT_OFF) return;
    std::uint64_t now = 0;
    sd_event_now(loop_, CLOCK_MONOTONIC, &now);
    sd_event_source_set_time(
        retry_timer_.get(),
        now + static_cast<std::uint64_t>(std::chrono::microseconds(retry_delay_).count()));
    sd_event_source_set_enabled(retry_timer_.get(), SD_EVENT_ONESHOT);
  }

  void retry_all() {
    std::deque<MsgPtr> queue;
    queue.swap(retry_queue_);
    for (MsgPtr& msg : queue) {
      ++stats_.retried;
      submit(std::move(msg));
    }
  }

  void note_failure(const std::string& text) {
    if (failing_) return;
    failing_ = true;
    log_(kLogWarning, "warning: publishing failed: " + text + "; retrying");
  }

  void update_full() {
    if (config_.drop_when_full) return;
    if (!full_ && waiting_ >= config_.max_pending) {
      full_ = true;
      ++stats_.pauses;
      if (on_backpressure_) on_backpressure_(true);
    } else if (full_ && waiting_ <= config_.max_pending / 2) {
      full_ = false;
      if (on_backpressure_) on_backpressure_(false);
    }
  }

  void handle_mail() {
    for (Mailbox::Item& item : mailbox_->take()) {
      switch (item.kind) {
        case Mailbox::Kind::kStored:
          retry_delay_ = config_.retry_delay;
          ++stats_.acknowledged;
          if (item.duplicate) ++stats_.duplicates;
          if (waiting_ > 0) --waiting_;
          if (failing_) {
            failing_ = false;
            log_(kLogInfo, "publishing again");
          }
          break;
        case Mailbox::Kind::kFailed:
          note_failure(item.text);
          queue_retry(std::move(item.msg));
          break;
        case Mailbox::Kind::kConnected:
          if (!connected_) log_(kLogInfo, "connected to the broker");
          connected_ = true;
          set_up_stream();
          if (!retry_queue_.empty()) arm_retry();
          break;
        case Mailbox::Kind::kDisconnected:
          if (connected_) log_(kLogWarning, "warning: the broker connection was lost");
          connected_ = false;
          break;
      }
    }
    update_full();
  }

  static int on_mail(sd_event_source*, int, uint32_t, void* userdata) {
    static_cast<NatsSink*>(userdata)->handle_mail();
    return 0;
  }

  static int on_retry_time(sd_event_source*, uint64_t, void* userdata) {
    auto* const self = static_cast<NatsSink*>(userdata);
    // While the broker is away the queue waits for the reconnection.
    if (!self->connected_) return 0;
    self->set_up_stream();
    self->retry_all();
    // Failing on: wait longer before the next round, up to 16 times the delay, so a broker
    // without the stream (or electing a leader) is not asked a thousand times a second.
    self->retry_delay_ = std::min(self->retry_delay_ * 2, self->config_.retry_delay * 16);
    return 0;
  }

  // The client's threads: hand everything to the loop.
  static void on_ack(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
    auto* const mailbox = static_cast<Mailbox*>(closure);
    MsgPtr owned(msg);
    if (ack != nullptr) {
      mailbox->post({Mailbox::Kind::kStored, nullptr, ack->Duplicate, {}});
      return;
    }
    std::string text = "no acknowledgement";
    if (error != nullptr) {
      text = error->ErrText != nullptr && *error->ErrText != '\0' ? error->ErrText
                                                                  : status_text(error->Err);
    }
    mailbox->post({Mailbox::Kind::kFailed, std::move(owned), false, std::move(text)});
  }

  static void on_connected(natsConnection*, void* closure) {
    static_cast<Mailbox*>(closure)->post({Mailbox::Kind::kConnected, nullptr, false, {}});
  }

  static void on_disconnected(natsConnection*, void* closure) {
    static_cast<Mailbox*>(closure)->post({Mailbox::Kind::kDisconnected, nullptr, false, {}});
  }

  sd_event* const loop_;
  const NatsConfig config_;
  const LogFunction log_;
  const std::shared_ptr<Mailbox> mailbox_;
  const std::string run_id_;

  std::unique_ptr<natsOptions, OptionsDestroy> options_;
  std::unique_ptr<natsConnection, ConnectionDestroy> connection_;
  std::unique_ptr<jsCtx, ContextDestroy> context_;
  SourcePtr mail_source_;
  SourcePtr retry_timer_;

  BackpressureCallback on_backpressure_;
  std::unordered_map<std::uint64_t, std::string> subjects_;  // by device number
  std::deque<MsgPtr> retry_queue_;  // failed messages, in the order they failed
  SinkStats stats_;
  std::uint64_t waiting_ = 0;
  bool full_ = false;
  bool connected_ = false;
  bool stream_ready_ = false;
  bool stream_failed_ = false;  // setting the stream up failed and was logged
  bool failing_ = false;        // a failure was logged and no acknowledgement has come since
  std::chrono::milliseconds retry_delay_ = config_.retry_delay;  // before the next round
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
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    value = (static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
             static_cast<std::uint64_t>(now.tv_nsec)) ^
            (static_cast<std::uint64_t>(getpid()) << 48);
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

std::string unit_credentials_file() {
  const char* const directory = std::getenv("CREDENTIALS_DIRECTORY");
  if (directory == nullptr || *directory == '\0') return {};
  const std::string path = std::string(directory) + "/nats";
  return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

}  // namespace wenvo::sink
