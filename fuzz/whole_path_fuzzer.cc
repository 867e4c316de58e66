// SPDX-License-Identifier: MIT
// Serves one device response per input over loopback TCP to a real wenvo::Consumer on a real
// sd-event loop, and compares what reaches the application with an independent decoding of
// the same response: the HTTP framing is undone from the response's own description and the
// frames are cut by the device simulator's decoder.
//
// The device is driven by the harness between passes of the loop: it takes one step
// (accept, read the request, write the next piece), then the loop runs until nothing is
// ready, so every piece has been through libcurl and the frame loop before the next is sent.
// An input ends once the device has sent what it was told to and the loop has gone quiet;
// nothing is left for the 1 s reconnection, so each input is one transfer.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "reference_codec.h"
#include "wenvo/consumer.h"
#include "whole_path_input.h"

namespace {

namespace wp = wenvo::fuzz::whole_path;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxBody = 16 * 1024;
constexpr std::size_t kMaxChunks = 1024;
constexpr std::size_t kMaxWrites = 128;
constexpr char kSerial[] = "SN1";
constexpr char kRequestLine[] = "GET /kovi-cgi/radar/protobuf.cgi?serno=SN1 HTTP/1.1\r\n";
constexpr char kInvalidText[] = "Invalid protobuf blob received from producer";
constexpr char kThrownText[] = "The data callback threw: fuzz";
constexpr int kCodeProtocol = 71;
constexpr int kCodeCallback = -125;
constexpr auto kInputDeadline = std::chrono::seconds(5);
constexpr auto kReportWait = std::chrono::milliseconds(200);

// Written to a copy of standard error, which stays open when libFuzzer closes the original
// (-close_fd_mask=2 silences the library's log lines).
int report_fd = 2;
bool trace = false;

void report(const char* format, const std::string& detail = "") {
  dprintf(report_fd, format, detail.c_str());
}

[[noreturn]] void fail(const std::string& what) {
  dprintf(report_fd, "whole path fuzzer: %s\n", what.c_str());
  abort();
}

struct EventDeleter {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};
std::unique_ptr<sd_event, EventDeleter> loop;
int listener = -1;
int port = 0;

int open_fds() {
  DIR* const dir = opendir("/proc/self/fd");
  if (dir == nullptr) fail("cannot list /proc/self/fd");
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// ---- The response an input describes ----------------------------------------------------

struct Response {
  std::string bytes;  // head and encoded body, before the cut
  std::size_t head_size = 0;
  std::size_t status_line_size = 0;
  std::size_t sent = 0;  // bytes the device sends
  bool reset = false;
  int status = 0;
  bool modelled = true;  // whether the reference models libcurl's handling of this response
  std::string body;      // the body's own bytes
  std::string received;  // the body bytes libcurl hands on when every sent byte arrives
  wp::Action action = wp::Action::kNone;
  std::size_t action_frame = 0;  // 1-based; 0: never
};

std::string payload_bytes(std::size_t size, std::size_t salt) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + salt);
  return out;
}

std::string body_of(const std::uint8_t* program, std::size_t size) {
  std::string body;
  std::size_t frames = 0;
  for (std::size_t i = 0; i < size && body.size() < kMaxBody;) {
    const std::uint8_t op = program[i++];
    if (op < wp::kBigFrame) {
      wenvo::test::append_frame(body, payload_bytes(op, frames++));
    } else if (op == wp::kBigFrame) {
      const std::size_t n = i < size ? program[i++] : 0;
      wenvo::test::append_frame(body, payload_bytes(std::min(n * 256, kMaxBody), frames++));
    } else if (op == wp::kRawBytes) {
      const std::size_t n = i < size ? program[i++] : 0;
      const std::size_t take = std::min(n, size - i);
      body.append(reinterpret_cast<const char*>(program + i), take);
      i += take;
    } else if (op == wp::kRawHeader) {
      const std::size_t take = std::min<std::size_t>(4, size - i);
      body.append(reinterpret_cast<const char*>(program + i), take);
      i += take;
    } else {
      body.append(4, '\0');
    }
  }
  return body;
}

const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Whatever";
  }
}

// Chunked encoding of `body`; `decoded(n)` is how many body bytes the first n encoded bytes
// carry, for a decoder that passes on a chunk's data as it arrives.
struct Chunked {
  std::string encoded;
  std::vector<std::pair<std::size_t, std::size_t>> data;  // encoded offset, length

  std::size_t decoded(std::size_t n) const {
    std::size_t total = 0;
    for (const auto& [offset, length] : data) {
      if (n <= offset) break;
      total += std::min(length, n - offset);
    }
    return total;
  }
};

Chunked chunk(const std::string& body, std::size_t chunk_size, bool extensions) {
  Chunked out;
  std::size_t offset = 0;
  while (offset < body.size()) {
    std::size_t n = body.size() - offset;
    if (chunk_size != 0 && out.data.size() + 1 < kMaxChunks) n = std::min(n, chunk_size);
    char line[64];
    snprintf(line, sizeof line, "%zx%s\r\n", n, extensions ? ";ext=1" : "");
    out.encoded += line;
    out.data.emplace_back(out.encoded.size(), n);
    out.encoded.append(body, offset, n);
    out.encoded += "\r\n";
    offset += n;
  }
  out.encoded += extensions ? "0;ext=1\r\n\r\n" : "0\r\n\r\n";
  return out;
}

bool parse_input(const std::uint8_t* data, std::size_t size, Response& r) {
  if (size < wp::kPrefixSize) return false;
  const auto framing = static_cast<wp::Framing>(data[0] & 0x03);
  r.reset = (data[0] & wp::kResetFlag) != 0;
  const bool connection_close = (data[0] & wp::kConnectionCloseFlag) != 0;
  const wp::Status status = wp::kStatuses[data[0] >> 4];
  const auto extra = static_cast<wp::Extra>(data[1] % wp::kExtraCount);
  const std::size_t chunk_size = data[2];
  const std::size_t cut = static_cast<std::size_t>(data[4] | data[5] << 8);
  r.action = static_cast<wp::Action>(data[6] & 0x03);
  r.action_frame = data[6] >> 2;
  r.status = status.code;
  r.body = body_of(data + wp::kPrefixSize, size - wp::kPrefixSize);

  const bool chunked = framing == wp::Framing::kChunked;
  const bool lower = extra == wp::Extra::kLowerCaseNames;
  std::string head = extra == wp::Extra::kHttp10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(status.code) + " " + reason_of(status.code) + "\r\n";
  r.status_line_size = head.size();
  if (framing == wp::Framing::kLength || framing == wp::Framing::kLengthTooLong) {
    std::size_t length = r.body.size();
    if (framing == wp::Framing::kLengthTooLong) length += 1 + r.body.size() % 7;
    head += (lower ? "content-length: " : "Content-Length: ") + std::to_string(length) + "\r\n";
  }
  if (chunked) head += lower ? "transfer-encoding: chunked\r\n" : "Transfer-Encoding: chunked\r\n";
  if (connection_close) head += lower ? "connection: close\r\n" : "Connection: close\r\n";
  switch (extra) {
    case wp::Extra::kContentType:
      head += "Content-Type: application/octet-stream\r\n";
      break;
    case wp::Extra::kLongHeader:
      head += "X-Long: " + std::string(6000, 'a') + "\r\n";
      break;
    case wp::Extra::kSeveralHeaders:
      head += "Server: fuzz\r\nCache-Control: no-cache\r\nX-A: 1\r\nX-B:\r\nX-C:   spaced  \r\n";
      break;
    case wp::Extra::kKeepAlive:
      head += "Keep-Alive: timeout=5, max=100\r\n";
      break;
    case wp::Extra::kContentEncoding:
      head += "Content-Encoding: gzip\r\n";
      break;
    case wp::Extra::kLengthAndChunked:
      if (chunked) head += "Content-Length: 5\r\n";
      break;
    default:
      break;
  }
  head += "\r\n";

  const Chunked encoded = chunk(r.body, chunk_size, extra == wp::Extra::kChunkExtensions);
  r.head_size = head.size();
  r.bytes = head + (chunked ? encoded.encoded : r.body);
  r.sent = std::min(r.bytes.size(), cut);

  // Only the body of a 2xx response is stream data; any other body is discarded.
  const bool stream_body = status.code >= 200 && status.code <= 299;
  if (stream_body && r.sent >= r.head_size) {
    const std::size_t n = r.sent - r.head_size;
    r.received = r.body.substr(0, chunked ? encoded.decoded(n) : std::min(n, r.body.size()));
  } else {
    r.received.clear();
  }
  r.modelled = status.body_delivered && extra != wp::Extra::kLengthAndChunked &&
               !(chunked && extra == wp::Extra::kHttp10);
  return true;
}

// ---- What the application should see ---------------------------------------------------

struct Outcome {
  std::vector<std::string> payloads;
  std::vector<std::pair<int, std::string>> errors;
  bool destroyed = false;
};

void print_outcome(const char* label, const Outcome& o) {
  std::string line = std::string(label) + ": " + std::to_string(o.payloads.size()) +
                     " payloads, destroyed " + (o.destroyed ? "1" : "0") + ", errors:";
  for (const auto& [code, text] : o.errors) {
    line += " (" + std::to_string(code) + ", " + text + ")";
  }
  report("%s\n", line);
}

struct Expected {
  Outcome outcome;
  std::vector<std::string> all_payloads;  // every payload of the received body
  bool invalid = false;                   // the received body holds an invalid frame
  bool status_line_complete = false;
};

Expected reference(const Response& r) {
  Expected e;
  // libcurl takes the status from the status line, before the rest of the head.
  e.status_line_complete = r.sent >= r.status_line_size;
  wenvo::test::FrameDecoder decoder(0x7FFFFFFF);
  e.invalid = !decoder.feed(r.received, e.all_payloads).empty();

  Outcome& o = e.outcome;
  if (r.action != wp::Action::kNone && r.action_frame != 0 &&
      r.action_frame <= e.all_payloads.size()) {
    o.payloads.assign(e.all_payloads.begin(), e.all_payloads.begin() + r.action_frame);
    if (r.action == wp::Action::kThrow) o.errors.emplace_back(kCodeCallback, kThrownText);
    o.destroyed = r.action == wp::Action::kDestroy;
    return e;
  }
  o.payloads = e.all_payloads;
  if (e.invalid) {
    o.errors.emplace_back(kCodeProtocol, kInvalidText);
  } else if (r.status == 403 && e.status_line_complete) {
    o.errors.emplace_back(403, "");
  }
  return e;
}

bool same_errors(const Outcome& seen, const Outcome& expected) {
  if (seen.errors.size() != expected.errors.size()) return false;
  for (std::size_t i = 0; i < seen.errors.size(); ++i) {
    if (seen.errors[i].first != expected.errors[i].first) return false;
    // The text of a status report is the transfer's business, not the frame stream's.
    if (seen.errors[i].first != 403 && seen.errors[i].second != expected.errors[i].second) {
      return false;
    }
  }
  return true;
}

// With a reset, or a response whose handling the reference does not model, bytes may be
// lost or withheld: what arrived must still be a beginning of the stream, and each report
// must be one the stream could cause.
const char* loose_mismatch(const Outcome& seen, const Expected& e, const Response& r) {
  if (seen.payloads.size() > e.all_payloads.size() ||
      !std::equal(seen.payloads.begin(), seen.payloads.end(), e.all_payloads.begin())) {
    return "delivered payloads are not a beginning of the stream";
  }
  if (seen.errors.size() > 1) return "more than one report";
  for (const auto& [code, text] : seen.errors) {
    const bool whole = seen.payloads.size() == e.all_payloads.size();
    const bool acted = r.action_frame != 0 && seen.payloads.size() == r.action_frame;
    if (code == kCodeProtocol && whole && e.invalid && text == kInvalidText) continue;
    if (code == kCodeCallback && acted && r.action == wp::Action::kThrow && text == kThrownText) {
      continue;
    }
    if (code == r.status && (code == 403 || !r.modelled)) continue;
    return "a report the stream cannot cause";
  }
  return nullptr;
}

// ---- The device --------------------------------------------------------------------------

void close_with_reset(int fd) {
  const linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

class Device {
 public:
  explicit Device(const Response& response, std::size_t write_size)
      : response_(response), write_size_(write_size) {}
  ~Device() {
    for (const int fd : fds_) close_with_reset(fd);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool done() const { return done_; }

  // One step of the device's work; false when nothing could be done now.
  bool step() {
    if (conn_ < 0 || done_) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return false;
      fds_.push_back(fd);
      // One transfer per input: a second connection is turned away.
      if (conn_ >= 0) {
        shutdown(fd, SHUT_RDWR);
        return true;
      }
      conn_ = fd;
      return true;
    }
    if (!responding_) return read_request();
    return write_response();
  }

 private:
  bool read_request() {
    char buffer[4096];
    const ssize_t n = recv(conn_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      done_ = true;
      return true;
    }
    request_.append(buffer, static_cast<std::size_t>(n));
    if (request_.find("\r\n\r\n") != std::string::npos) {
      if (request_.compare(0, strlen(kRequestLine), kRequestLine) != 0) {
        fail("unexpected request: " + request_.substr(0, request_.find('\r')));
      }
      responding_ = true;
    }
    return true;
  }

  bool write_response() {
    if (written_ < response_.sent) {
      std::size_t n = response_.sent - written_;
      if (write_size_ != 0 && writes_ < kMaxWrites) n = std::min(n, write_size_);
      const ssize_t w = send(conn_, response_.bytes.data() + written_, n, MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (w <= 0) {
        done_ = true;  // the consumer has gone
        return true;
      }
      written_ += static_cast<std::size_t>(w);
      ++writes_;
      return true;
    }
    if (response_.reset) {
      close_with_reset(conn_);
      fds_.erase(std::find(fds_.begin(), fds_.end(), conn_));
    } else {
      shutdown(conn_, SHUT_WR);
    }
    done_ = true;
    return true;
  }

  const Response& response_;
  const std::size_t write_size_;
  std::vector<int> fds_;
  int conn_ = -1;
  std::string request_;
  bool responding_ = false;
  std::size_t written_ = 0;
  std::size_t writes_ = 0;
  bool done_ = false;
};

// ---- The application ---------------------------------------------------------------------

struct Application {
  const Response* response = nullptr;
  std::unique_ptr<wenvo::Consumer> consumer;
  Outcome seen;

  void on_payload(const unsigned char* data, size_t size) {
    if (seen.destroyed) fail("data callback after destroy");
    if (data == nullptr) fail("payload pointer is null");
    seen.payloads.emplace_back(reinterpret_cast<const char*>(data), size);
    if (seen.payloads.size() != response->action_frame) return;
    switch (response->action) {
      case wp::Action::kDisconnect:
        consumer->disconnect();
        break;
      case wp::Action::kThrow:
        throw std::runtime_error("fuzz");
      case wp::Action::kDestroy:
        seen.destroyed = true;
        consumer.reset();
        break;
      case wp::Action::kNone:
        break;
    }
  }

  void on_error(int code, const char* text) {
    if (seen.destroyed) fail("error callback after destroy");
    seen.errors.emplace_back(code, text);
  }
};

// Runs the loop until nothing is ready; true when it dispatched anything.
bool drain_loop() {
  bool dispatched = false;
  for (int i = 0; i < 100000; ++i) {
    const int r = sd_event_run(loop.get(), 0);
    if (r < 0) fail("sd_event_run failed");
    if (r == 0) return dispatched;
    dispatched = true;
  }
  fail("the loop never goes quiet");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  report_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (report_fd < 0) report_fd = 2;
  trace = getenv("WENVO_FUZZ_TRACE") != nullptr;
  sd_event* event = nullptr;
  if (sd_event_new(&event) < 0) fail("sd_event_new");
  loop.reset(event);

  listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) < 0 ||
      listen(listener, 16) < 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
    fail("cannot listen on loopback");
  }
  port = ntohs(address.sin_port);
  // The loop opens a timer descriptor for each clock on its first time source, and keeps it.
  wenvo::Consumer(loop.get());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Response response;
  if (!parse_input(data, size, response)) return -1;
  const Expected expected = reference(response);

  const int fds_before = open_fds();
  Application app;
  app.response = &response;
  {
    Device device(response, wp::write_size(data[3]));
    app.consumer = std::make_unique<wenvo::Consumer>(loop.get());
    app.consumer->set_host("127.0.0.1", port, "user", "secret", kSerial);
    app.consumer->set_data_callback(
        [&app](const unsigned char* bytes, size_t n) { app.on_payload(bytes, n); });
    app.consumer->set_error_callback(
        [&app](int code, const char* text) { app.on_error(code, text); });
    app.consumer->connect();

    const auto deadline = Clock::now() + kInputDeadline;
    int quiet = 0;
    while (quiet < 2) {
      bool progress = device.step();
      progress = drain_loop() || progress;
      if (!progress && !device.done()) {
        // Waiting for the kernel or a timer.
        if (sd_event_run(loop.get(), 1000) < 0) fail("sd_event_run failed");
      }
      quiet = device.done() && !progress ? quiet + 1 : 0;
      if (Clock::now() > deadline) fail("no progress within the input's deadline");
    }
    // A report that follows the transfer's end may need one more turn of the loop.
    const auto report_deadline = Clock::now() + kReportWait;
    while (app.seen.errors.size() < expected.outcome.errors.size() && !app.seen.destroyed &&
           Clock::now() < report_deadline) {
      if (sd_event_run(loop.get(), 10000) < 0) fail("sd_event_run failed");
    }
  }

  if (trace) {
    report("response: %s\n",
           std::to_string(response.sent) + " of " + std::to_string(response.bytes.size()) +
               " bytes, head " + std::to_string(response.head_size) + ", status " +
               std::to_string(response.status) + (response.reset ? ", reset" : ", close"));
    print_outcome("seen", app.seen);
    print_outcome("expected", expected.outcome);
  }
  const char* mismatch = nullptr;
  if (!response.reset && response.modelled) {
    if (app.seen.payloads != expected.outcome.payloads) {
      mismatch = "delivered payloads differ from the reference";
    } else if (!same_errors(app.seen, expected.outcome)) {
      mismatch = "reports differ from the reference";
    } else if (app.seen.destroyed != expected.outcome.destroyed) {
      mismatch = "destroy differs from the reference";
    }
  } else {
    mismatch = loose_mismatch(app.seen, expected, response);
  }
  if (mismatch != nullptr) {
    print_outcome("seen", app.seen);
    print_outcome("expected", expected.outcome);
    fail(mismatch);
  }
  if (app.consumer) {
    const wenvo::ConsumerStats stats = app.consumer->stats();
    if (stats.frames_delivered != app.seen.payloads.size()) fail("frames_delivered is off");
    if (stats.error_reports != app.seen.errors.size()) fail("error_reports is off");
    app.consumer.reset();
  }
  if (open_fds() != fds_before) fail("a descriptor outlived its consumer");
  return 0;
}
