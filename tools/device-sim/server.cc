// SPDX-License-Identifier: MIT
#include "server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "clock.h"
#include "digest.h"
#include "frame_codec.h"
#include "payload.h"

namespace wenvo::sim {
namespace {

using codec::append_frame;
using codec::kFrameLengthSize;
using tools::realtime_ns;

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();
constexpr const char* kStreamPath = "/kovi-cgi/radar/protobuf.cgi";
// How often a stalled connection is checked for a peer that went away; MHD itself does not
// watch suspended sockets.
constexpr auto kLivenessPeriod = std::chrono::milliseconds(500);
constexpr Clock::duration kWakeSlot = std::chrono::milliseconds(2);
// A replay that falls further behind its schedule than this (a reader slower than the
// recorded device) goes on from now instead of catching up with a burst.
constexpr Clock::duration kReplayMaxLag = std::chrono::milliseconds(50);

Clock::time_point after(Clock::time_point now, double seconds) {
  if (!(seconds < 1e9)) return kNever;
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Compares without an early exit so the time taken does not reveal where inputs differ.
bool equal_secret(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

bool starts_with_word(const char* header, std::string_view word) {
  if (header == nullptr || std::strlen(header) <= word.size()) return false;
  return strncasecmp(header, word.data(), word.size()) == 0 && header[word.size()] == ' ';
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c >= 0x7f) {
      // Bytes outside printable ASCII are escaped one by one, which keeps the line valid
      // JSON whatever the client sent.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

std::string utc_timestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  gmtime_r(&ts.tv_sec, &parts);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03ldZ", ts.tv_nsec / 1'000'000);
  return text;
}

std::string format_address(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (sa != nullptr && sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (sa != nullptr && sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Resumes suspended connections at their wake-up time. Connections are only suspended from
// MHD callbacks and stay valid while suspended, so raw pointers are safe here.
class Waker {
 public:
  Waker() : thread_([this] { run(); }) {}
  ~Waker() { stop(); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Suspends `connection` (call from an MHD callback only) until `when`. Returns false, without
  // suspending, once shutdown has begun.
  bool suspend_until(MHD_Connection* connection, Clock::time_point when) {
    // MHD walks its whole list of suspended connections for every wake-up, so wake-ups are
    // rounded up to a common slot and resumed together: never early, at most a slot late.
    if (when != kNever) {
      const auto slots = (when.time_since_epoch() + kWakeSlot - Clock::duration(1)) / kWakeSlot;
      when = Clock::time_point(slots * kWakeSlot);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    MHD_suspend_connection(connection);
    const bool earliest = queue_.empty() || when < queue_.top().when;
    queue_.push({when, connection});
    if (earliest) wake_.notify_one();
    return true;
  }

  // Resumes everything still waiting and refuses further suspensions: MHD must not be stopped
  // with suspended connections.
  void stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      while (!queue_.empty()) {
        MHD_resume_connection(queue_.top().connection);
        queue_.pop();
      }
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  struct Entry {
    Clock::time_point when;
    MHD_Connection* connection;
    bool operator>(const Entry& other) const { return when > other.when; }
  };

  void run() {
    std::vector<MHD_Connection*> due;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const Clock::time_point first = queue_.top().when;
      if (Clock::now() < first) {
        wake_.wait_until(lock, first);
        continue;
      }
      const Clock::time_point now = Clock::now();
      while (!queue_.empty() && queue_.top().when <= now) {
        due.push_back(queue_.top().connection);
        queue_.pop();
      }
      // Resuming under the lock keeps stop() from racing a resume of the same connection.
      for (MHD_Connection* connection : due) MHD_resume_connection(connection);
      due.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the members it uses
};

enum class End { kUnknown, kCompleted, kClientClosed, kAborted, kError, kShutdown };

const char* end_name(End end) {
  switch (end) {
    case End::kCompleted:
      return "completed";
    case End::kClientClosed:
      return "client_closed";
    case End::kAborted:
      return "aborted";
    case End::kShutdown:
      return "shutdown";
    default:
      return "error";
  }
}

// One HTTP request, from its request line to its end. Only the MHD thread that owns the
// connection touches it.
struct Request {
  std::uint64_t number = 0;
  std::uint64_t line = 0;  // stream request number, 0 when rejected before streaming
  Clock::time_point started;
  std::string method;
  std::string target;  // request-target as sent: path and query
  std::string path;
  std::string query;
  std::string client;
  std::string user;
  std::string scheme = "none";
  int status = 0;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::string serno;             // of a stream, as the query named it
  bool streaming = false;        // counted among its serial's streams
  std::uint64_t concurrent = 0;  // its serial's open streams when it began, itself included
  End end = End::kUnknown;       // set when the simulator itself decides how the request ends

  Server::Impl* owner = nullptr;
  MHD_Connection* connection = nullptr;
  bool handler_seen = false;
  const Script* script = nullptr;
  std::size_t step = 0;
  bool step_started = false;
  std::uint64_t step_done = 0;
  Clock::time_point step_deadline = kNever;
  Clock::time_point next_due;
  Clock::time_point response_deadline = kNever;
  std::vector<std::pair<std::string, std::string>> headers;

  std::uint64_t seq = 0;
  std::string scratch;  // payload being built
  std::string pending;  // bytes generated but not yet handed to MHD
  std::size_t pending_pos = 0;
  std::vector<std::size_t> frame_ends;  // offsets in `pending` where a frame completes
  std::size_t frame_ends_pos = 0;
  bool drop_after_pending = false;
  std::uint64_t replay_next = 0;   // recorded payload the next frame step takes
  std::uint64_t replay_index = 0;  // frames the running replay step has played
  bool drip = false;
  unsigned drip_delay_ms = 0;
  Clock::time_point drip_next;

  void next_step() {
    ++step;
    step_started = false;
    step_done = 0;
  }
};

struct DaemonDeleter {
  void operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }
};
struct ResponseDeleter {
  void operator()(MHD_Response* response) const { MHD_destroy_response(response); }
};
struct MhdFree {
  void operator()(char* p) const { MHD_free(p); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

}  // namespace

struct Server::Impl {
  explicit Impl(ServerConfig c) : config(std::move(c)), options(config.options) {
    Step stream;
    stream.kind = config.replay ? Step::Kind::kReplay : Step::Kind::kFrames;
    stream.count = options.frames;
    default_script.push_back(stream);
  }

  ServerConfig config;
  const Options& options;
  Script default_script;
  std::unique_ptr<DigestAuth> digest;
  std::atomic<std::uint64_t> request_counter{0};
  std::atomic<std::uint64_t> stream_counter{0};
  std::mutex log_mutex;
  std::mutex requests_mutex;
  std::unordered_map<Request*, std::unique_ptr<Request>> requests;
  // The open streams of each serial, so that a client that streams a serial twice at once
  // shows in the log.
  std::mutex streams_mutex;
  std::unordered_map<std::string, std::unordered_set<Request*>> streams;
  Waker waker;
  std::unique_ptr<MHD_Daemon, DaemonDeleter> daemon;
  std::string endpoint;

  // ---- request lifecycle -----------------------------------------------------------------

  Request* open_request(const char* uri, MHD_Connection* connection) {
    auto request = std::make_unique<Request>();
    request->number = ++request_counter;
    request->started = Clock::now();
    request->owner = this;
    request->connection = connection;
    const std::string_view full = uri != nullptr ? uri : "";
    request->target = std::string(full);
    const std::size_t mark = full.find('?');
    request->path = std::string(full.substr(0, mark));
    if (mark != std::string_view::npos) request->query = std::string(full.substr(mark + 1));
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      request->client = format_address(info->client_addr);
    }
    Request* raw = request.get();
    const std::lock_guard<std::mutex> lock(requests_mutex);
    requests.emplace(raw, std::move(request));
    return raw;
  }

  void close_request(Request* request, MHD_RequestTerminationCode code) {
    End end = request->end;
    if (end == End::kUnknown) {
      switch (code) {
        case MHD_REQUEST_TERMINATED_COMPLETED_OK:
          end = End::kCompleted;
          break;
        case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN:
          end = End::kShutdown;
          break;
        case MHD_REQUEST_TERMINATED_WITH_ERROR:
        case MHD_REQUEST_TERMINATED_READ_ERROR:
        case MHD_REQUEST_TERMINATED_CLIENT_ABORT:
          end = End::kClientClosed;
          break;
        default:
          end = End::kError;
      }
    }
    if (request->streaming) {
      const std::lock_guard<std::mutex> lock(streams_mutex);
      auto& open = streams[request->serno];
      open.erase(request);
      if (open.empty()) streams.erase(request->serno);
    }
    write_log(*request, end);
    const std::lock_guard<std::mutex> lock(requests_mutex);
    requests.erase(request);
  }

  void write_log(const Request& r, End end) {
    std::string line = "{\"time\":";
    append_json_string(line, utc_timestamp());
    line += ",\"request\":" + std::to_string(r.number);
    line += ",\"line\":" + std::to_string(r.line);
    line += ",\"client\":";
    append_json_string(line, r.client);
    line += ",\"method\":";
    append_json_string(line, r.method);
    line += ",\"path\":";
    append_json_string(line, r.path);
    line += ",\"query\":";
    append_json_string(line, r.query);
    line += ",\"user\":";
    append_json_string(line, r.user);
    line += ",\"auth\":";
    append_json_string(line, r.scheme);
    line += std::string(",\"tls\":") + (config.tls_cert_pem.empty() ? "false" : "true");
    line += ",\"status\":" + std::to_string(r.status);
    line += ",\"frames\":" + std::to_string(r.frames);
    line += ",\"bytes\":" + std::to_string(r.bytes);
    line += ",\"end\":";
    append_json_string(line, end_name(end));
    if (r.streaming) {
      line += ",\"serno\":";
      append_json_string(line, r.serno);
      line += ",\"concurrent\":" + std::to_string(r.concurrent);
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r.started);
    line += ",\"duration_ms\":" + std::to_string(elapsed.count()) + "}\n";
    const std::lock_guard<std::mutex> lock(log_mutex);
    std::fwrite(line.data(), 1, line.size(), config.log);
    std::fflush(config.log);
  }

  // ---- routing and authentication --------------------------------------------------------

  MHD_Result respond(Request& r, unsigned status, const std::string& body) {
    ResponsePtr response(MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY));
    if (!response) return MHD_NO;
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    for (const auto& [name, value] : r.headers) {
      MHD_add_response_header(response.get(), name.c_str(), value.c_str());
    }
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
      MHD_add_response_header(response.get(), MHD_HTTP_HEADER_ALLOW, "GET");
    }
    r.status = static_cast<int>(status);
    return MHD_queue_response(r.connection, status, response.get());
  }

  // Returns true when the request may go on; otherwise a 401 has been queued into `queued`.
  bool authenticate(Request& r, MHD_Result& queued) {
    const char* header =
        MHD_lookup_connection_value(r.connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (starts_with_word(header, "Basic")) r.scheme = "basic";
    if (starts_with_word(header, "Digest")) r.scheme = "digest";
    const AuthMode mode = options.auth;
    if (mode == AuthMode::kNone) return true;

    bool stale = false;
    const bool basic_offered = mode == AuthMode::kBasic || mode == AuthMode::kAny;
    const bool digest_offered = mode == AuthMode::kDigest || mode == AuthMode::kAny;
    if (r.scheme == "basic" && basic_offered) {
      char* password_raw = nullptr;
      const std::unique_ptr<char, MhdFree> user(
          MHD_basic_auth_get_username_password(r.connection, &password_raw));
      const std::unique_ptr<char, MhdFree> password(password_raw);
      if (user && password) {
        const bool user_ok = equal_secret(user.get(), options.user);
        const bool password_ok = equal_secret(password.get(), config.password);
        if (user_ok && password_ok) {
          r.user = options.user;
          return true;
        }
      }
    } else if (r.scheme == "digest" && digest_offered) {
      const DigestAuth::Result result = digest->check(header, r.method, r.target);
      if (result == DigestAuth::Result::kOk) {
        r.user = options.user;
        return true;
      }
      stale = result == DigestAuth::Result::kStale;
    }

    static const char kDenied[] = "401 Unauthorized\n";
    ResponsePtr response(MHD_create_response_from_buffer(
        sizeof kDenied - 1, const_cast<char*>(kDenied), MHD_RESPMEM_PERSISTENT));
    if (!response) {
      queued = MHD_NO;
      return false;
    }
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    r.status = MHD_HTTP_UNAUTHORIZED;
    if (!digest_offered) {
      queued =
          MHD_queue_basic_auth_fail_response(r.connection, options.realm.c_str(), response.get());
      return false;
    }
    if (basic_offered) {
      // A device offering both lists both challenges; the client picks.
      const std::string challenge = "Basic realm=\"" + options.realm + "\"";
      MHD_add_response_header(response.get(), MHD_HTTP_HEADER_WWW_AUTHENTICATE, challenge.c_str());
    }
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                            digest->challenge(stale).c_str());
    queued = MHD_queue_response(r.connection, MHD_HTTP_UNAUTHORIZED, response.get());
    return false;
  }

  bool serial_matches(const Request& r) const {
    if (options.serial.empty()) return true;
    const char* serno = MHD_lookup_connection_value(r.connection, MHD_GET_ARGUMENT_KIND, "serno");
    return serno != nullptr && options.serial == serno;
  }

  static bool peer_gone(const Request& r) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(r.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return false;
    pollfd p{info->connect_fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Aborts the TCP connection at once: disconnecting a TCP socket sends a reset and no FIN,
  // so the client's next read fails with "connection reset". libmicrohttpd's own shutdown
  // and close that follow find the socket already disconnected.
  static void reset_peer(const Request& r) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(r.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    connect(info->connect_fd, &unspecified, sizeof unspecified);
  }

  // Gives a stream request its script; otherwise the answer it gets instead.
  std::optional<MHD_Result> route(Request& r) {
    if (r.method != MHD_HTTP_METHOD_GET) return respond(r, MHD_HTTP_METHOD_NOT_ALLOWED, "");
    if (r.path != kStreamPath) return respond(r, MHD_HTTP_NOT_FOUND, "404 Not Found\n");
    MHD_Result queued = MHD_NO;
    if (!authenticate(r, queued)) return queued;
    if (!serial_matches(r)) return respond(r, MHD_HTTP_NOT_FOUND, "404 Not Found\n");
    r.line = ++stream_counter;
    r.script = config.scenario.empty() ? &default_script : &script_for(config.scenario, r.line);
    return std::nullopt;
  }

  MHD_Result handle(Request& r, const char* method, std::size_t* upload_size) {
    // The first call only announces the headers; answer on the next one, after any body.
    if (!r.handler_seen) {
      r.handler_seen = true;
      r.method = method;
      return MHD_YES;
    }
    if (*upload_size != 0) {
      *upload_size = 0;
      return MHD_YES;
    }
    if (r.script == nullptr) {
      if (const std::optional<MHD_Result> refused = route(r)) return *refused;
    }
    // Steps before the body: headers, delays, a plain status or no answer at all.
    while (r.step < r.script->size()) {
      const Step& step = (*r.script)[r.step];
      if (starts_body(step.kind)) break;
      const Clock::time_point now = Clock::now();
      switch (step.kind) {
        case Step::Kind::kHeader:
          r.headers.emplace_back(step.name, step.text);
          r.next_step();
          continue;
        case Step::Kind::kStatus:
          if (step.endless_body) return start_endless_error(r, static_cast<unsigned>(step.status));
          return respond(r, static_cast<unsigned>(step.status), step.text);
        case Step::Kind::kAbort:
          r.end = End::kAborted;
          return MHD_NO;
        case Step::Kind::kReset:
          reset_peer(r);
          r.end = End::kAborted;
          return MHD_NO;
        case Step::Kind::kStall:
          if (!r.step_started) {
            r.step_started = true;
            r.step_deadline = after(now, step.seconds);
          }
          if (now >= r.step_deadline) {
            r.next_step();
            continue;
          }
          if (peer_gone(r)) {
            r.end = End::kClientClosed;
            return MHD_NO;
          }
          if (!waker.suspend_until(r.connection,
                                   std::min(r.step_deadline, now + kLivenessPeriod))) {
            r.end = End::kShutdown;
            return MHD_NO;
          }
          return MHD_YES;
        default:
          break;
      }
    }
    return start_stream(r);
  }

  // An error status whose body produce() goes on writing until the client leaves.
  MHD_Result start_endless_error(Request& r, unsigned status) {
    ResponsePtr response(MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024,
                                                           &Impl::content_reader, &r, nullptr));
    if (!response) return MHD_NO;
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    r.status = static_cast<int>(status);
    r.response_deadline = kNever;
    return MHD_queue_response(r.connection, status, response.get());
  }

  MHD_Result start_stream(Request& r) {
    ResponsePtr response(MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024,
                                                           &Impl::content_reader, &r, nullptr));
    if (!response) return MHD_NO;
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE,
                            "application/octet-stream");
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    for (const auto& [name, value] : r.headers) {
      MHD_add_response_header(response.get(), name.c_str(), value.c_str());
    }
    r.status = MHD_HTTP_OK;
    r.response_deadline = after(Clock::now(), options.seconds);
    count_stream(r);
    return MHD_queue_response(r.connection, MHD_HTTP_OK, response.get());
  }

  // Adds the stream to its serial's: 2 when another one was open already (one whose client
  // has closed, which the simulator notices only at its next write, does not count), else 1.
  // The search stops at the first open one, so thousands of streams of one serial stay cheap.
  void count_stream(Request& r) {
    const char* serno = MHD_lookup_connection_value(r.connection, MHD_GET_ARGUMENT_KIND, "serno");
    r.serno = serno != nullptr ? serno : "";
    const std::lock_guard<std::mutex> lock(streams_mutex);
    auto& open = streams[r.serno];
    const bool other =
        std::any_of(open.begin(), open.end(), [](const Request* o) { return !peer_gone(*o); });
    r.concurrent = other ? 2 : 1;
    open.insert(&r);
    r.streaming = true;
  }

  // ---- body ------------------------------------------------------------------------------

  void add_payload(Request& r, std::string_view payload) {
    append_frame(r.pending, payload);
    r.frame_ends.push_back(r.pending.size());
    ++r.seq;
  }

  // The payload of a frame step: the recording's next one when replaying.
  void add_frame(Request& r) {
    if (config.replay) {
      const auto& records = config.replay->records;
      add_payload(r, records[r.replay_next++ % records.size()].payload);
      return;
    }
    const std::size_t size =
        payload_size(options.seed, r.seq, options.payload_min, options.payload_max);
    r.scratch.resize(size);
    fill_payload(options.seed, r.seq, reinterpret_cast<std::uint8_t*>(r.scratch.data()), size,
                 realtime_ns());
    append_frame(r.pending, r.scratch);
    r.frame_ends.push_back(r.pending.size());
    ++r.seq;
  }

  // The first send time at or after `now` of a stream paced at `rate` under --phase: `now`
  // itself when each stream keeps the phase of its request, else the next instant of the
  // schedule shared by every stream (in phase), shifted by the stream's own offset (spread).
  Clock::time_point first_due(const Request& r, Clock::time_point now, double rate) const {
    if (options.phase == Phase::kRequest) return now;
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    Clock::duration offset{0};
    if (options.phase == Phase::kSpread) {
      // Steps of the golden ratio place any number of streams evenly over the interval.
      const double fraction = std::fmod(static_cast<double>(r.line) * 0.6180339887498949, 1.0);
      offset = std::chrono::duration_cast<Clock::duration>(interval * fraction);
    }
    const Clock::duration since = now.time_since_epoch() - offset;
    const auto slots = (since + interval - Clock::duration(1)) / interval;
    return Clock::time_point(slots * interval + offset);
  }

  // Time from recorded frame `index` to the one that follows it, at --speed; after the last
  // (looping), the recording's first interval.
  Clock::duration replay_gap(std::size_t index) const {
    const auto& records = config.replay->records;
    if (options.speed == 0 || records.size() < 2) {
      return options.speed == 0 || options.rate == 0
                 ? Clock::duration::zero()
                 : std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(1.0 / options.rate));
    }
    const std::size_t next = index + 1 < records.size() ? index + 1 : 1;
    const std::size_t from = index + 1 < records.size() ? index : 0;
    return std::chrono::duration_cast<Clock::duration>(recording::replay_gap(
        records[from].monotonic_ns, records[next].monotonic_ns, options.speed));
  }

  ssize_t wait_until(Request& r, Clock::time_point when) {
    if (!waker.suspend_until(r.connection, std::min(when, r.response_deadline))) {
      r.end = End::kShutdown;
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    return 0;
  }

  ssize_t hand_over(Request& r, char* buf, std::size_t max, Clock::time_point now) {
    std::size_t n = std::min(max, r.pending.size() - r.pending_pos);
    if (r.drip) {
      if (now < r.drip_next) return wait_until(r, r.drip_next);
      n = std::min<std::size_t>(n, 1);
      r.drip_next = now + std::chrono::milliseconds(r.drip_delay_ms);
    }
    std::memcpy(buf, r.pending.data() + r.pending_pos, n);
    r.pending_pos += n;
    r.bytes += n;
    while (r.frame_ends_pos < r.frame_ends.size() &&
           r.frame_ends[r.frame_ends_pos] <= r.pending_pos) {
      ++r.frames;
      ++r.frame_ends_pos;
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t produce(Request& r, char* buf, std::size_t max) {
    const Clock::time_point now = Clock::now();
    if (r.pending_pos < r.pending.size()) return hand_over(r, buf, max, now);
    r.pending.clear();
    r.pending_pos = 0;
    r.frame_ends.clear();
    r.frame_ends_pos = 0;
    if (r.drop_after_pending) {
      r.end = End::kAborted;
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    if (now >= r.response_deadline) return MHD_CONTENT_READER_END_OF_STREAM;

    // Each pass runs the current step: it queues bytes, moves on, or says what to return.
    while (r.step < r.script->size()) {
      const Step& step = (*r.script)[r.step];
      const bool first = !r.step_started;
      r.step_started = true;
      if (endless(step)) return fill_endless(r, buf, max, step.kind == Step::Kind::kEmpties);
      if (const Outcome outcome = body_step(r, step, first, now, max)) return *outcome;
      if (!r.pending.empty()) return hand_over(r, buf, max, now);
    }
    return MHD_CONTENT_READER_END_OF_STREAM;
  }

  // Steps that write as many bytes as MHD takes, without end: a status step's endless body
  // comes here too.
  static bool endless(const Step& step) {
    return step.kind == Step::Kind::kEndless || step.kind == Step::Kind::kEmpties ||
           step.kind == Step::Kind::kStatus;
  }
  // Zeros, a whole number of empty frames, or filler.
  static ssize_t fill_endless(Request& r, char* buf, std::size_t max, bool empty_frames) {
    const std::size_t n = empty_frames ? max - max % kFrameLengthSize : max;
    std::memset(buf, empty_frames ? 0 : 'x', n);
    r.bytes += n;
    return static_cast<ssize_t>(n);
  }

  // What produce() returns at once; empty: go on with the bytes queued, or the next step.
  using Outcome = std::optional<ssize_t>;

  Outcome body_step(Request& r, const Step& step, bool first, Clock::time_point now,
                    std::size_t max) {
    switch (step.kind) {
      case Step::Kind::kFrames:
        return frames_step(r, step, first, now, max);
      case Step::Kind::kReplay:
        return replay_step(r, step, first, now, max);
      case Step::Kind::kStall:
        return stall_step(r, step, first, now);
      case Step::Kind::kDrip:
        drip_step(r, step, first, now);
        return std::nullopt;
      case Step::Kind::kClose:
        return MHD_CONTENT_READER_END_OF_STREAM;
      case Step::Kind::kAbort:
        r.end = End::kAborted;
        return MHD_CONTENT_READER_END_WITH_ERROR;
      case Step::Kind::kReset:
        reset_peer(r);
        r.end = End::kAborted;
        return MHD_CONTENT_READER_END_WITH_ERROR;
      default:
        bytes_step(r, step);
        r.next_step();
        return std::nullopt;
    }
  }

  Outcome frames_step(Request& r, const Step& step, bool first, Clock::time_point now,
                      std::size_t max) {
    const double rate = step.rate < 0 ? options.rate : step.rate;
    if (first) {
      r.step_deadline = after(now, step.seconds);
      r.next_due = rate == 0 ? now : first_due(r, now, rate);
    }
    if (r.step_done >= step.count || now >= r.step_deadline) {
      r.next_step();
      return std::nullopt;
    }
    if (rate == 0) {
      while (r.step_done < step.count && r.pending.size() < max) {
        add_frame(r);
        ++r.step_done;
      }
      return std::nullopt;
    }
    if (now < r.next_due) return wait_until(r, std::min(r.next_due, r.step_deadline));
    add_frame(r);
    ++r.step_done;
    // Keep to the schedule, but after falling behind by more than a frame start afresh
    // rather than catching up with a burst.
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    r.next_due += interval;
    if (r.next_due < now) r.next_due = first_due(r, now + interval, rate);
    return std::nullopt;
  }

  Outcome replay_step(Request& r, const Step& step, bool first, Clock::time_point now,
                      std::size_t max) {
    const auto& records = config.replay->records;
    if (first) {
      r.next_due = now;
      r.replay_index = 0;
    }
    const auto finished = [&] {
      return r.step_done >= step.count || (!options.loop && r.replay_index >= records.size());
    };
    if (finished()) {
      r.next_step();
      return std::nullopt;
    }
    if (now < r.next_due) return wait_until(r, r.next_due);
    // Frames due together (a recorded burst, or --speed 0) go out as one block.
    do {
      const std::size_t index = r.replay_index % records.size();
      add_payload(r, records[index].payload);
      ++r.replay_index;
      ++r.step_done;
      r.next_due += replay_gap(index);
    } while (!finished() && r.next_due <= now && r.pending.size() < max);
    if (r.next_due + kReplayMaxLag < now) r.next_due = now;
    return std::nullopt;
  }

  Outcome stall_step(Request& r, const Step& step, bool first, Clock::time_point now) {
    if (first) r.step_deadline = after(now, step.seconds);
    if (now >= r.step_deadline) {
      r.next_step();
      return std::nullopt;
    }
    if (peer_gone(r)) {
      r.end = End::kClientClosed;
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    return wait_until(r, std::min(r.step_deadline, now + kLivenessPeriod));
  }

  void drip_step(Request& r, const Step& step, bool first, Clock::time_point now) {
    if (first) r.drip_next = now;
    if (r.step_done >= step.count) {
      r.drip = false;
      r.next_step();
      return;
    }
    add_frame(r);
    ++r.step_done;
    r.drip = true;
    r.drip_delay_ms = step.delay_ms;
  }

  // Steps done in one pass: they queue their bytes (header and begin steps have done their
  // part before the body and queue none).
  void bytes_step(Request& r, const Step& step) {
    switch (step.kind) {
      case Step::Kind::kBurst:
        for (std::uint64_t i = 0; i < step.count; ++i) add_frame(r);
        break;
      case Step::Kind::kCut: {
        add_frame(r);
        const std::size_t body = r.pending.size() - kFrameLengthSize;
        r.pending.resize(kFrameLengthSize + body / 2);
        r.frame_ends.clear();
        --r.seq;
        if (config.replay) --r.replay_next;
        r.drop_after_pending = true;
        break;
      }
      case Step::Kind::kRaw:
        r.pending = step.text;
        break;
      case Step::Kind::kGarbage:
        for (std::uint64_t i = 0; i < step.count; ++i) {
          r.pending.push_back(
              static_cast<char>(mix64(options.seed ^ 0x6a7b1e5ULL ^ mix64(i)) & 0xff));
        }
        break;
      default:
        break;
    }
  }

  // ---- MHD trampolines -------------------------------------------------------------------

  static void mhd_logger(void* cls, const char* format, va_list args) {
    auto* impl = static_cast<Impl*>(cls);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    // Connections this program drops are dropped on purpose (abort, cut, shutdown), and a
    // client that leaves an endless stream is its normal end; the request log records both.
    if (std::strstr(text, "application error generating response") != nullptr ||
        std::strstr(text, "Application reported internal error") != nullptr ||
        std::strstr(text, "Failed to send the chunked response body") != nullptr) {
      return;
    }
    std::string line = std::string("wenvo-device-sim: libmicrohttpd: ") + text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    line.push_back('\n');
    const std::lock_guard<std::mutex> lock(impl->log_mutex);
    std::fputs(line.c_str(), stderr);
  }

  static void* uri_logger(void* cls, const char* uri, MHD_Connection* connection) {
    return static_cast<Impl*>(cls)->open_request(uri, connection);
  }

  static MHD_Result access_handler(void* cls, MHD_Connection* /*connection*/, const char* /*url*/,
                                   const char* method, const char* /*version*/,
                                   const char* /*upload_data*/, std::size_t* upload_size,
                                   void** req_cls) {
    auto* request = static_cast<Request*>(*req_cls);
    if (request == nullptr) return MHD_NO;
    return static_cast<Impl*>(cls)->handle(*request, method, upload_size);
  }

  static void completed(void* cls, MHD_Connection* /*connection*/, void** req_cls,
                        MHD_RequestTerminationCode code) {
    auto* request = static_cast<Request*>(*req_cls);
    if (request == nullptr) return;
    *req_cls = nullptr;
    static_cast<Impl*>(cls)->close_request(request, code);
  }

  static ssize_t content_reader(void* cls, std::uint64_t /*pos*/, char* buf, std::size_t max) {
    auto* request = static_cast<Request*>(cls);
    return request->owner->produce(*request, buf, max);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::string Server::endpoint() const { return impl_->endpoint; }

void Server::stop() {
  // Suspended connections must be resumed before MHD may stop.
  impl_->waker.stop();
  impl_->daemon.reset();
  const std::lock_guard<std::mutex> lock(impl_->requests_mutex);
  impl_->requests.clear();
}

Parsed<std::unique_ptr<Server>> Server::start(ServerConfig config) {
  Parsed<std::unique_ptr<Server>> result;
  const bool tls = !config.tls_cert_pem.empty();
  if (tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    result.error = "this libmicrohttpd was built without TLS support";
    return result;
  }

  auto impl = std::make_unique<Impl>(std::move(config));
  const Options& o = impl->options;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* address = nullptr;
  unsigned int flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (inet_pton(AF_INET, o.bind.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(o.port));
    address = reinterpret_cast<const sockaddr*>(&v4);
  } else if (inet_pton(AF_INET6, o.bind.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(o.port));
    address = reinterpret_cast<const sockaddr*>(&v6);
    flags |= MHD_USE_IPv6;
  } else {
    result.error = "--bind " + o.bind + " is not an IPv4 or IPv6 address";
    return result;
  }
  if (tls) flags |= MHD_USE_TLS;

  // Digest nonces only need to be unpredictable across runs.
  unsigned char random[32];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    result.error = std::string("getrandom: ") + std::strerror(errno);
    return result;
  }
  impl->digest = std::make_unique<DigestAuth>(
      o.realm, o.user, impl->config.password, o.digest_sha256,
      std::string(reinterpret_cast<const char*>(random), sizeof random));

  Impl* const raw = impl.get();
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Impl::mhd_logger), raw},
      {MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr*>(address)},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::uri_logger), raw},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::completed), raw},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(raw->options.max_connections), nullptr},
      {MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024, nullptr},
  };
  if (raw->options.threads > 1) {
    items.push_back(
        {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(raw->options.threads), nullptr});
  }
  if (tls) {
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, raw->config.tls_cert_pem.data()});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, raw->config.tls_key_pem.data()});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});

  raw->daemon.reset(MHD_start_daemon(flags, static_cast<std::uint16_t>(o.port), nullptr, nullptr,
                                     &Impl::access_handler, raw, MHD_OPTION_ARRAY, items.data(),
                                     MHD_OPTION_END));
  if (!raw->daemon) {
    result.error = "cannot start the HTTP server on " + o.bind + " port " + std::to_string(o.port) +
                   " (address in use, bad TLS key/certificate, or out of resources; see above)";
    return result;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(raw->daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
  const unsigned port = info != nullptr ? info->port : o.port;
  raw->endpoint =
      (address->sa_family == AF_INET6 ? "[" + o.bind + "]" : o.bind) + ":" + std::to_string(port);
  result.value = std::make_unique<Server>(std::move(impl));
  return result;
}

}  // namespace wenvo::sim
