// SPDX-License-Identifier: MIT
// Many consumers against the simulator at 20 frames/s each with 1 KiB payloads, on one
// sd-event loop thread or sharded over several (tools/fleet), with their streams all in
// phase or spread over the frame interval: CPU per frame, load on the loop threads, latency
// from the simulator's send time (carried in the payload) to the data callback, frames late
// by more than one interval, frames missing from a stream's sequence, error reports, the
// lateness of an application timer on every loop, and descriptors and resident memory per
// streaming consumer. Beside every such run two receivers of this file's own over the same
// streams on as many threads: the floor, raw edge-triggered epoll with its own header skip,
// chunk decoding and framing (what any receiver pays), and bare libcurl, one multi handle per
// thread driven straight from epoll with a minimal framer (what a libcurl-based receiver
// pays), so the library's figures are ratios to both. Then the memory of idle connected
// consumers.
//
// Usage: wenvo-bench-scale --sim PATH [--table FILE] [--runs 1000x1,2500x4] [--warmup S]
//                          [--measure S] [--no-floor] [--no-bare-curl] [--phases spread|in|both]

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <systemd/sd-event.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "fleet.h"
#include "payload.h"
#include "wenvo/consumer.h"

namespace {

using wenvo::bench::die;
using wenvo::bench::monotonic_seconds;

constexpr double kRate = 20;
constexpr std::size_t kPayloadSize = 1024;
// Twice the rate, so a stream keeps the guard's counting path without tripping it.
constexpr std::size_t kFloodLimit = 40;
constexpr double kLateMs = 1000.0 / kRate;  // later than the next frame's send time
// The application's own timer on every loop thread: period, and the lateness it records.
constexpr std::uint64_t kAppTimerPeriodUs = 10'000;
// The floor needs no flood-guard grace: just long enough for every stream to be set up (a
// connect that overflows the listen backlog is retried by the kernel after 1 s and 3 s).
constexpr double kFloorWarmup = 5;

struct EventUnref {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};
using EventPtr = std::unique_ptr<sd_event, EventUnref>;

EventPtr new_event() {
  sd_event* event = nullptr;
  if (sd_event_new(&event) < 0) die("sd_event_new");
  return EventPtr(event);
}

void run_loop_for(sd_event* event, double seconds) {
  const double end = monotonic_seconds() + seconds;
  for (double now = monotonic_seconds(); now < end; now = monotonic_seconds()) {
    const auto timeout = static_cast<std::uint64_t>((end - now) * 1e6) + 1;
    if (sd_event_run(event, timeout) < 0) die("sd_event_run");
  }
}

// What every data callback of a run shares.
struct Tally {
  std::uint64_t frames = 0;
  std::uint64_t errors = 0;
  bool measuring = false;
  std::vector<double> latencies_ms;  // reserved up front: no allocation while measuring
};

// Connects `count` consumers, spread evenly over `spread` seconds of running the loop (all at
// once when 0).
std::vector<std::unique_ptr<wenvo::Consumer>> make_consumers(sd_event* event, int port,
                                                             std::size_t count, Tally& tally,
                                                             double spread = 0) {
  std::vector<std::unique_ptr<wenvo::Consumer>> consumers;
  consumers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto consumer = std::make_unique<wenvo::Consumer>(event);
    consumer->set_host("127.0.0.1", port, "", "", "");
    consumer->set_data_callback([&tally](const unsigned char* data, std::size_t size) {
      ++tally.frames;
      if (!tally.measuring || tally.latencies_ms.size() == tally.latencies_ms.capacity()) return;
      const std::uint64_t sent =
          wenvo::sim::payload_sent_ns(std::string_view(reinterpret_cast<const char*>(data), size));
      const std::uint64_t now = wenvo::bench::realtime_ns();
      tally.latencies_ms.push_back(static_cast<double>(now - sent) / 1e6);
    });
    consumer->set_error_callback([&tally](int code, const char* text) {
      if (tally.errors++ < 5) std::fprintf(stderr, "scale: error %d: %s\n", code, text);
    });
    consumers.push_back(std::move(consumer));
  }
  for (const auto& consumer : consumers) {
    consumer->connect();
    if (spread > 0) run_loop_for(event, spread / static_cast<double>(count));
  }
  return consumers;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::uint64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// Counts the descriptors open in this process from /proc/self/fd, opened up front so that
// counting still works once the consumers have used up the limit.
class DescriptorCounter {
 public:
  DescriptorCounter() : dir_(opendir("/proc/self/fd")) {
    if (!dir_) die("cannot open /proc/self/fd");
  }
  ~DescriptorCounter() { closedir(dir_); }
  DescriptorCounter(const DescriptorCounter&) = delete;
  DescriptorCounter& operator=(const DescriptorCounter&) = delete;

  // Open descriptors now, less the counter's own.
  std::size_t count() {
    rewinddir(dir_);
    std::size_t count = 0;
    while (const dirent* entry = readdir(dir_)) {
      if (entry->d_name[0] != '.') ++count;
    }
    return count - 1;
  }

 private:
  DIR* const dir_;
};

// Resident memory of this process, from /proc/self/statm opened up front like the counter.
class ResidentMemory {
 public:
  ResidentMemory() : fd_(open("/proc/self/statm", O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) die("cannot open /proc/self/statm");
  }
  ~ResidentMemory() { close(fd_); }
  ResidentMemory(const ResidentMemory&) = delete;
  ResidentMemory& operator=(const ResidentMemory&) = delete;

  std::size_t bytes() const {
    char text[128];
    const ssize_t n = pread(fd_, text, sizeof text - 1, 0);
    if (n <= 0) die("cannot read /proc/self/statm");
    text[n] = '\0';
    unsigned long pages = 0;
    unsigned long resident = 0;
    if (std::sscanf(text, "%lu %lu", &pages, &resident) != 2) die("bad /proc/self/statm");
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  }

 private:
  const int fd_;
};

// Latencies in bins 2 % wide from 1 µs up (to about 400 s), so that the tallies of several
// threads and processes merge exactly and counting never allocates.
struct Histogram {
  static constexpr int kBins = 1000;
  static constexpr double kLowestMs = 0.001;
  std::uint64_t counts[kBins] = {};
  std::uint64_t total = 0;
  double max_ms = 0;

  void add(double ms) {
    const double position = ms <= kLowestMs ? 0 : std::log(ms / kLowestMs) / std::log(1.02);
    counts[std::min(kBins - 1, static_cast<int>(position))]++;
    ++total;
    max_ms = std::max(max_ms, ms);
  }
  void merge(const Histogram& other) {
    for (int i = 0; i < kBins; ++i) counts[i] += other.counts[i];
    total += other.total;
    max_ms = std::max(max_ms, other.max_ms);
  }
  // The upper edge of the bin that holds the sample of rank `fraction`.
  double percentile(double fraction) const {
    const auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(total));
    std::uint64_t seen = 0;
    for (int i = 0; i < kBins; ++i) {
      seen += counts[i];
      if (seen > rank) return std::min(max_ms, kLowestMs * std::pow(1.02, i + 1));
    }
    return max_ms;
  }
};

// What the streams of one shard (a loop thread, or a floor reader thread) have shown;
// touched only on that thread.
struct ShardTally {
  bool measuring = false;
  std::uint64_t frames = 0;
  std::uint64_t late = 0;
  std::uint64_t missing = 0;  // sequence numbers skipped within a stream
  std::uint64_t errors = 0;
  double cpu_start = 0;
  double cpu_seconds = 0;
  std::vector<std::uint64_t> next_seq;  // per device of the shard; 0: none seen yet
  Histogram latencies;
  Histogram timer_lateness;  // of the application's timer on this loop
  std::uint64_t timer_due_us = 0;

  // One delivered payload of the stream in `slot`.
  void on_payload(std::size_t slot, const unsigned char* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const std::uint64_t seq = wenvo::sim::load_u64_le(data);
    std::uint64_t& next = next_seq[slot];
    const std::uint64_t skipped = next != 0 && seq > next ? seq - next : 0;
    next = seq + 1;
    if (!measuring) return;
    ++frames;
    missing += skipped;
    const double latency =
        static_cast<double>(wenvo::bench::realtime_ns() - wenvo::sim::payload_sent_ns(payload)) /
        1e6;
    if (latency > kLateMs) ++late;
    latencies.add(latency);
  }
};

// What one process measured; trivially copyable, so a child can hand it over a pipe.
struct Part {
  std::uint64_t frames = 0;
  std::uint64_t late = 0;
  std::uint64_t missing = 0;
  std::uint64_t errors = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t streaming = 0;  // streams that delivered a frame
  double cpu_seconds = 0;
  double busiest_cpu_seconds = 0;
  double wall = 0;
  double rss_growth_bytes = 0;
  double descriptor_growth = 0;
  Histogram latencies;
  Histogram timer_lateness;
};

void add_shard(Part& part, const ShardTally& tally) {
  part.frames += tally.frames;
  part.cpu_seconds += tally.cpu_seconds;
  part.busiest_cpu_seconds = std::max(part.busiest_cpu_seconds, tally.cpu_seconds);
  part.late += tally.late;
  part.missing += tally.missing;
  part.errors += tally.errors;
  part.latencies.merge(tally.latencies);
  part.timer_lateness.merge(tally.timer_lateness);
  for (const std::uint64_t next : tally.next_seq) part.streaming += next != 0;
}

// ---- Receivers of this bench's own ------------------------------------------------------

// Cuts body bytes into length-prefixed frames and opens each envelope (Frame { ProtobufFrame {
// bytes payload = 1 } = 1 }) in place to find its payload: the minimal framer of the floor and
// of the bare libcurl receiver.
class PayloadFramer {
 public:
  static constexpr std::size_t kMaxFrame = 64 * 1024;

  explicit PayloadFramer(std::size_t slot) : slot_(slot) { pending_.reserve(kPayloadSize + 64); }

  static std::uint32_t load_u32_le(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }

  // Frames in body bytes: whole ones in place, a frame across reads or chunks assembled in
  // `pending_`. False on a frame this bench never sends.
  bool feed(const unsigned char* data, std::size_t size, ShardTally& tally) {
    while (size > 0) {
      if (pending_.empty()) {
        while (size >= 4) {
          const std::uint32_t length = load_u32_le(data);
          if (length > kMaxFrame) return false;
          if (size < 4 + std::size_t{length}) break;
          if (!frame(data + 4, length, tally)) return false;
          data += 4 + length;
          size -= 4 + length;
        }
        pending_.assign(data, data + size);
        return true;
      }
      std::size_t want = 4 - std::min<std::size_t>(4, pending_.size());
      if (want == 0) {
        const std::uint32_t length = load_u32_le(pending_.data());
        if (length > kMaxFrame) return false;
        want = 4 + std::size_t{length} - pending_.size();
      }
      const std::size_t take = std::min(want, size);
      pending_.insert(pending_.end(), data, data + take);
      data += take;
      size -= take;
      if (pending_.size() >= 4 &&
          pending_.size() == 4 + std::size_t{load_u32_le(pending_.data())}) {
        if (!frame(pending_.data() + 4, pending_.size() - 4, tally)) return false;
        pending_.clear();
      }
    }
    return true;
  }

 private:
  // A length-delimited field 1 that fills [p, end) exactly; its contents, or false.
  static bool field_one(const unsigned char*& p, const unsigned char* end) {
    if (p == end || *p++ != 0x0a) return false;
    std::uint64_t length = 0;
    for (int shift = 0; p != end && shift < 35; shift += 7) {
      const unsigned char byte = *p++;
      length |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return length == static_cast<std::uint64_t>(end - p);
    }
    return false;
  }

  bool frame(const unsigned char* body, std::size_t size, ShardTally& tally) {
    const unsigned char* const end = body + size;
    const unsigned char* p = body;
    if (!field_one(p, end) || !field_one(p, end) || end - p != kPayloadSize) return false;
    tally.on_payload(slot_, p, kPayloadSize);
    return true;
  }

  const std::size_t slot_;
  std::vector<unsigned char> pending_;
};

// ---- The floor: raw epoll over the same streams -------------------------------------------

// One stream read by hand: the request, the response headers skipped, the chunked body
// decoded and cut into length-prefixed frames, each envelope (Frame { ProtobufFrame {
// bytes payload = 1 } = 1 }) opened in place to find its payload.
class FloorStream {
 public:
  FloorStream(std::size_t slot, std::string request)
      : framer_(slot), request_(std::move(request)) {}

  // Starts the connect; the stream reports to `epoll` with its address as the event's data.
  bool start(int epoll, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      return false;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.ptr = this;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd_, &event) == 0;
  }

  ~FloorStream() {
    if (fd_ >= 0) close(fd_);
  }
  FloorStream(const FloorStream&) = delete;
  FloorStream& operator=(const FloorStream&) = delete;

  // Handles the events of one epoll_wait; false once the stream has failed or ended.
  bool on_events(std::uint32_t events, unsigned char* buffer, std::size_t size, ShardTally& tally) {
    if (stage_ == Stage::kFailed) return false;
    if (stage_ == Stage::kConnecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 || send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request_.size())) {
        return fail();
      }
      stage_ = Stage::kHeaders;
    }
    if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return true;
    // Edge-triggered: read until the socket is empty.
    for (;;) {
      const ssize_t n = recv(fd_, buffer, size, 0);
      if (n > 0) {
        if (!feed(buffer, static_cast<std::size_t>(n), tally)) return fail();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      return fail();  // closed or failed: the device streams for ever
    }
  }

 private:
  enum class Stage {
    kConnecting,
    kHeaders,
    kChunkSize,
    kChunkExtension,
    kChunkData,
    kChunkEnd,
    kFailed
  };

  bool fail() {
    stage_ = Stage::kFailed;
    close(fd_);
    fd_ = -1;
    return false;
  }

  bool feed(const unsigned char* data, std::size_t size, ShardTally& tally) {
    while (size > 0) {
      switch (stage_) {
        case Stage::kHeaders: {
          // Only the status line is checked: 200, and a chunked body after the blank line.
          head_.append(reinterpret_cast<const char*>(data), size);
          const std::size_t end = head_.find("\r\n\r\n");
          if (end == std::string::npos) return head_.size() < 16384;
          if (head_.rfind("HTTP/1.1 200", 0) != 0) return false;
          const std::size_t body = end + 4 - (head_.size() - size);
          head_.clear();
          head_.shrink_to_fit();
          data += body;
          size -= body;
          stage_ = Stage::kChunkSize;
          break;
        }
        case Stage::kChunkSize: {
          const unsigned char c = *data++;
          --size;
          if (c == '\n') {
            if (chunk_left_ == 0) return false;  // the last chunk: the stream ended
            stage_ = Stage::kChunkData;
          } else if (c == ';') {
            stage_ = Stage::kChunkExtension;
          } else if (c != '\r') {
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0 || chunk_left_ > (SIZE_MAX >> 4)) return false;
            chunk_left_ = chunk_left_ * 16 + static_cast<std::size_t>(digit);
          }
          break;
        }
        case Stage::kChunkExtension: {
          const unsigned char c = *data++;
          --size;
          if (c == '\n') {
            if (chunk_left_ == 0) return false;
            stage_ = Stage::kChunkData;
          }
          break;
        }
        case Stage::kChunkData: {
          const std::size_t take = std::min(size, chunk_left_);
          if (!framer_.feed(data, take, tally)) return false;
          data += take;
          size -= take;
          chunk_left_ -= take;
          if (chunk_left_ == 0) {
            stage_ = Stage::kChunkEnd;
            crlf_left_ = 2;
          }
          break;
        }
        case Stage::kChunkEnd:
          ++data;
          --size;
          if (--crlf_left_ == 0) stage_ = Stage::kChunkSize;
          break;
        case Stage::kConnecting:
        case Stage::kFailed:
          return false;
      }
    }
    return true;
  }

  PayloadFramer framer_;
  const std::string request_;
  int fd_ = -1;
  Stage stage_ = Stage::kConnecting;
  std::string head_;
  std::size_t chunk_left_ = 0;
  int crlf_left_ = 0;
};

// One reader thread of the floor or of the bare libcurl receiver. The main thread steers it
// through `command` (kWarm, kMeasure, kStop) and waits for `seen`.
struct ReaderThread {
  enum Command : int { kWarm, kMeasure, kStop };
  std::atomic<int> command{kWarm};
  std::atomic<int> seen{kWarm};
  ShardTally tally;
  std::thread thread;

  // Runs `pass` (one wait for events and their handling, at most about 10 ms) until told to
  // stop, starting and ending the measurement where told.
  template <typename Pass>
  void run(Pass pass) {
    for (int state = kWarm; state != kStop;) {
      pass();
      const int wanted = command.load(std::memory_order_acquire);
      if (wanted == state) continue;
      if (wanted == kMeasure) {
        tally.measuring = true;
        tally.cpu_start = thread_cpu_seconds();
      } else {
        tally.measuring = false;
        tally.cpu_seconds = thread_cpu_seconds() - tally.cpu_start;
      }
      state = wanted;
      seen.store(state, std::memory_order_release);
    }
  }
};

constexpr std::size_t kReadSize = 64 * 1024;  // libcurl's read, as the library sets it

// The floor's streams of one thread in their own edge-triggered epoll set.
class FloorShard {
 public:
  FloorShard(int port, ShardTally& tally)
      : tally_(tally),
        port_(port),
        request_("GET /kovi-cgi/radar/protobuf.cgi HTTP/1.1\r\nHost: 127.0.0.1:" +
                 std::to_string(port) + "\r\nAccept: */*\r\n\r\n"),
        epoll_(epoll_create1(EPOLL_CLOEXEC)),
        buffer_(std::make_unique<unsigned char[]>(kReadSize)),
        events_(512) {
    if (epoll_ < 0) die("epoll_create1");
  }
  ~FloorShard() {
    streams_.clear();
    close(epoll_);
  }
  FloorShard(const FloorShard&) = delete;
  FloorShard& operator=(const FloorShard&) = delete;

  void add(std::size_t slot) {
    streams_.push_back(std::make_unique<FloorStream>(slot, request_));
    if (!streams_.back()->start(epoll_, port_)) die("floor: cannot connect");
  }

  void pass() {
    const int n = epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), 10);
    for (int i = 0; i < n; ++i) {
      auto* const stream = static_cast<FloorStream*>(events_[i].data.ptr);
      // A failed stream has closed its socket, which leaves the epoll set with it.
      if (!stream->on_events(events_[i].events, buffer_.get(), kReadSize, tally_) &&
          tally_.errors++ < 5) {
        std::fprintf(stderr, "scale: a floor stream failed or ended\n");
      }
    }
  }

 private:
  ShardTally& tally_;
  const int port_;
  const std::string request_;
  const int epoll_;
  const std::unique_ptr<unsigned char[]> buffer_;
  std::vector<epoll_event> events_;
  std::vector<std::unique_ptr<FloorStream>> streams_;
};

// ---- Bare libcurl: one multi handle per thread, driven straight from epoll ---------------

// The streams of one thread on one libcurl multi handle, its sockets in an edge-triggered
// epoll set as in the library's loop bridge and its timer kept as the deadline of
// epoll_wait: libcurl's transfers and chunked decoding, this file's framer, and neither an
// event loop nor the library. Where libcurl stops reading a socket early it asks for a 0 ms
// timeout, which the next pass honours, so edge triggering strands no bytes.
class CurlShard {
 public:
  CurlShard(int port, ShardTally& tally)
      : tally_(tally),
        url_("http://127.0.0.1:" + std::to_string(port) + "/kovi-cgi/radar/protobuf.cgi"),
        epoll_(epoll_create1(EPOLL_CLOEXEC)),
        multi_(curl_multi_init()),
        events_(512) {
    if (epoll_ < 0 || multi_ == nullptr) die("bare libcurl: cannot make the epoll set or handle");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlShard::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlShard::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~CurlShard() {
    for (const auto& stream : streams_) {
      curl_multi_remove_handle(multi_, stream->easy);
      curl_easy_cleanup(stream->easy);
    }
    curl_multi_cleanup(multi_);
    close(epoll_);
  }
  CurlShard(const CurlShard&) = delete;
  CurlShard& operator=(const CurlShard&) = delete;

  // The options the library sets that bear on reading: the read size, no signals, no proxy.
  void add(std::size_t slot) {
    auto stream = std::make_unique<Stream>(slot, tally_);
    stream->easy = curl_easy_init();
    if (stream->easy == nullptr) die("curl_easy_init");
    curl_easy_setopt(stream->easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(stream->easy, CURLOPT_WRITEFUNCTION, &Stream::on_write);
    curl_easy_setopt(stream->easy, CURLOPT_WRITEDATA, stream.get());
    curl_easy_setopt(stream->easy, CURLOPT_BUFFERSIZE, static_cast<long>(kReadSize));
    curl_easy_setopt(stream->easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(stream->easy, CURLOPT_PROXY, "");
    if (curl_multi_add_handle(multi_, stream->easy) != CURLM_OK) die("curl_multi_add_handle");
    streams_.push_back(std::move(stream));
  }

  void pass() {
    int wait = 10;
    if (deadline_us_ != kNoDeadline) {
      const std::uint64_t now = monotonic_us();
      wait = now >= deadline_us_
                 ? 0
                 : static_cast<int>(std::min<std::uint64_t>(10, (deadline_us_ - now + 999) / 1000));
    }
    const int n = epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), wait);
    int running = 0;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t revents = events_[i].events;
      const int mask = ((revents & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                       ((revents & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                       ((revents & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(multi_, events_[i].data.fd, mask, &running);
    }
    if (deadline_us_ != kNoDeadline && monotonic_us() >= deadline_us_) {
      deadline_us_ = kNoDeadline;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    int queued = 0;
    while (const CURLMsg* const message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE && tally_.errors++ < 5) {
        std::fprintf(stderr, "scale: a bare libcurl stream ended: %s\n",
                     curl_easy_strerror(message->data.result));
      }
    }
  }

 private:
  static constexpr std::uint64_t kNoDeadline = UINT64_MAX;

  struct Stream {
    Stream(std::size_t slot, ShardTally& shard_tally) : framer(slot), tally(shard_tally) {}
    static std::size_t on_write(char* data, std::size_t, std::size_t size, void* userdata) {
      auto* const self = static_cast<Stream*>(userdata);
      // Anything but the whole delivery makes libcurl end the transfer.
      return self->framer.feed(reinterpret_cast<const unsigned char*>(data), size, self->tally)
                 ? size
                 : 0;
    }
    PayloadFramer framer;
    ShardTally& tally;
    CURL* easy = nullptr;
  };

  static int on_socket(CURL*, curl_socket_t socket, int what, void* userp, void*) {
    auto* const self = static_cast<CurlShard*>(userp);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(self->epoll_, EPOLL_CTL_DEL, socket, nullptr);
      return 0;
    }
    epoll_event event{};
    event.events =
        EPOLLET | ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    event.data.fd = socket;
    if (epoll_ctl(self->epoll_, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
      epoll_ctl(self->epoll_, EPOLL_CTL_ADD, socket, &event);
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* const self = static_cast<CurlShard*>(userp);
    self->deadline_us_ = timeout_ms < 0
                             ? kNoDeadline
                             : monotonic_us() + static_cast<std::uint64_t>(timeout_ms) * 1000;
    return 0;
  }

  ShardTally& tally_;
  const std::string url_;
  const int epoll_;
  CURLM* const multi_;
  std::vector<epoll_event> events_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::uint64_t deadline_us_ = kNoDeadline;
};

// `count` streams read by `threads` reader threads of `Shard` in this process.
template <typename Shard>
Part run_reader_part(int port, std::size_t count, std::size_t threads, double warmup,
                     double measure) {
  const ResidentMemory memory;
  const std::size_t rss_before = memory.bytes();
  DescriptorCounter descriptors;
  const std::size_t descriptors_before = descriptors.count();
  auto readers = std::make_unique<ReaderThread[]>(threads);
  std::vector<std::unique_ptr<Shard>> shards;
  const std::size_t per_thread = (count + threads - 1) / threads;
  for (std::size_t t = 0; t < threads; ++t) {
    readers[t].tally.next_seq.assign(per_thread, 0);
    shards.push_back(std::make_unique<Shard>(port, readers[t].tally));
  }
  // Device i on thread i mod threads, as the fleet shards them.
  for (std::size_t i = 0; i < count; ++i) shards[i % threads]->add(i / threads);
  for (std::size_t t = 0; t < threads; ++t) {
    readers[t].thread = std::thread([&reader = readers[t], shard = shards[t].get()] {
      reader.run([shard] { shard->pass(); });
    });
  }
  const auto steer = [&](int command) {
    for (std::size_t t = 0; t < threads; ++t) readers[t].command.store(command);
    for (std::size_t t = 0; t < threads; ++t) {
      while (readers[t].seen.load() != command) usleep(200);
    }
  };
  usleep(static_cast<useconds_t>(warmup * 1e6));
  Part part;
  part.descriptor_growth =
      static_cast<double>(descriptors.count()) - static_cast<double>(descriptors_before);
  steer(ReaderThread::kMeasure);
  const double start = monotonic_seconds();
  usleep(static_cast<useconds_t>(measure * 1e6));
  steer(ReaderThread::kStop);
  part.wall = monotonic_seconds() - start;
  part.rss_growth_bytes = static_cast<double>(memory.bytes()) - static_cast<double>(rss_before);
  for (std::size_t t = 0; t < threads; ++t) {
    readers[t].thread.join();
    add_shard(part, readers[t].tally);
  }
  shards.clear();
  return part;
}

// The application's own timer on a loop: records how late each dispatch is, then comes due
// again one period after it was due (one period after now, once it has fallen behind).
int on_app_timer(sd_event_source* source, std::uint64_t due_us, void* userdata) {
  auto& tally = *static_cast<ShardTally*>(userdata);
  const std::uint64_t now = monotonic_us();
  if (tally.measuring) {
    tally.timer_lateness.add(now > due_us ? static_cast<double>(now - due_us) / 1000.0 : 0.0);
  }
  std::uint64_t next = due_us + kAppTimerPeriodUs;
  if (next <= now) next = now + kAppTimerPeriodUs;
  sd_event_source_set_time(source, next);
  // A time source is one-shot: each dispatch arms it for one more.
  sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
  return 0;
}

// `count` consumers of a fleet on `threads` loop threads in this process.
Part run_library_part(int port, std::size_t count, std::size_t threads, bool in_phase,
                      double warmup, double measure) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto tallies = std::make_unique<ShardTally[]>(threads);
  const std::size_t per_shard = (count + threads - 1) / threads;
  for (std::size_t s = 0; s < threads; ++s) tallies[s].next_seq.assign(per_shard, 0);

  const ResidentMemory memory;
  const std::size_t rss_before = memory.bytes();
  DescriptorCounter descriptors;
  const std::size_t descriptors_before = descriptors.count();
  wenvo::fleet::Device device;
  device.host = "127.0.0.1";
  device.port = port;
  const std::vector<wenvo::fleet::Device> devices(count, device);
  Part part;
  {
    wenvo::fleet::Fleet fleet(
        devices, threads,
        [&tallies, threads](std::size_t shard, std::size_t number) {
          ShardTally& tally = tallies[shard];
          const std::size_t slot = number / threads;
          return wenvo::fleet::Callbacks{
              [&tally, slot](const unsigned char* data, std::size_t size) {
                tally.on_payload(slot, data, size);
              },
              [&tally](int code, const char* text) {
                if (tally.errors++ < 5) std::fprintf(stderr, "scale: error %d: %s\n", code, text);
              }};
        },
        in_phase ? 0.0 : 1.0 / kRate,
        [&tallies](std::size_t shard, sd_event* loop,
                   const std::vector<wenvo::Consumer*>& consumers) {
          for (wenvo::Consumer* consumer : consumers) consumer->set_flood_limit(kFloodLimit);
          // Floating: the loop owns it and frees it with itself. Accuracy 1 µs, so sd-event
          // does not move it to coalesce wake-ups.
          const int r =
              sd_event_add_time(loop, nullptr, CLOCK_MONOTONIC, monotonic_us() + kAppTimerPeriodUs,
                                1, on_app_timer, &tallies[shard]);
          if (r < 0) die("sd_event_add_time");
        });
    // Past the flood guard's 10 s grace, so the measured frames take the counting path.
    usleep(static_cast<useconds_t>(warmup * 1e6));
    part.descriptor_growth =
        static_cast<double>(descriptors.count()) - static_cast<double>(descriptors_before);

    fleet.on_each_shard([&](std::size_t s) {
      tallies[s].measuring = true;
      tallies[s].cpu_start = thread_cpu_seconds();
    });
    const double start = monotonic_seconds();
    usleep(static_cast<useconds_t>(measure * 1e6));
    fleet.on_each_shard([&](std::size_t s) {
      tallies[s].measuring = false;
      tallies[s].cpu_seconds = thread_cpu_seconds() - tallies[s].cpu_start;
    });
    part.wall = monotonic_seconds() - start;
    part.rss_growth_bytes = static_cast<double>(memory.bytes()) - static_cast<double>(rss_before);
    for (const wenvo::ConsumerStats& stats : fleet.stats()) {
      part.reconnects += stats.reconnect_attempts;
    }
  }
  for (std::size_t s = 0; s < threads; ++s) add_shard(part, tallies[s]);
  return part;
}

// Who reads the streams of a row.
enum class Receiver : int { kLibrary, kFloor, kBareCurl };

const char* receiver_name(Receiver receiver) {
  switch (receiver) {
    case Receiver::kLibrary:
      return "library";
    case Receiver::kFloor:
      return "floor (raw epoll)";
    case Receiver::kBareCurl:
      return "bare libcurl";
  }
  return "?";
}

struct ScaleResult {
  std::size_t consumers = 0;
  std::size_t threads = 0;
  std::size_t processes = 0;
  bool in_phase = false;
  Receiver receiver = Receiver::kLibrary;
  std::uint64_t frames = 0;  // measured
  double frames_per_second = 0;
  double expected_per_second = 0;
  std::uint64_t late = 0;
  std::uint64_t missing = 0;
  double cpu_us_per_frame = 0;
  double core_load = 0;     // CPU seconds per wall second, all loop threads together
  double busiest_load = 0;  // the same for the busiest loop thread
  double latency_median_ms = 0;
  double latency_p99_ms = 0;
  double latency_max_ms = 0;
  std::uint64_t timer_dispatches = 0;
  double timer_median_ms = 0;
  double timer_p99_ms = 0;
  double timer_max_ms = 0;
  double descriptors_per_consumer = 0;
  double rss_per_consumer_kib = 0;
  std::uint64_t errors = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t streaming = 0;
  // A shape run in rounds: this row's round, and for the library row kept, the spread of
  // CPU/frame ÷ bare libcurl over all of them.
  int round = 0;
  int rounds = 1;
  double curl_ratio_low = 0;
  double curl_ratio_high = 0;
};

struct Run {
  std::size_t consumers;
  std::size_t threads;
  std::size_t processes;
};

// The processes of a run, all started at once, each with its share of the consumers and of
// the threads (several processes: for an engine that needs more descriptors per consumer
// than one process may open).
std::vector<Part> run_parts(int port, const Run& run, Receiver receiver, bool in_phase,
                            double warmup, double measure) {
  const auto part_of = [&](std::size_t count, std::size_t threads) {
    switch (receiver) {
      case Receiver::kFloor:
        return run_reader_part<FloorShard>(port, count, threads, std::min(warmup, kFloorWarmup),
                                           measure);
      case Receiver::kBareCurl:
        return run_reader_part<CurlShard>(port, count, threads, std::min(warmup, kFloorWarmup),
                                          measure);
      case Receiver::kLibrary:
        break;
    }
    return run_library_part(port, count, threads, in_phase, warmup, measure);
  };
  if (run.processes == 1) return {part_of(run.consumers, run.threads)};
  std::vector<std::pair<pid_t, int>> children;
  std::fflush(nullptr);
  for (std::size_t p = 0; p < run.processes; ++p) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(fds[0]);
      const auto part = std::make_unique<Part>(
          part_of(run.consumers / run.processes, run.threads / run.processes));
      const bool written = write(fds[1], part.get(), sizeof(Part)) == sizeof(Part);
      std::fflush(nullptr);
      _exit(written ? 0 : 1);
    }
    close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  std::vector<Part> parts(run.processes);
  for (std::size_t p = 0; p < run.processes; ++p) {
    auto* bytes = reinterpret_cast<char*>(&parts[p]);
    std::size_t got = 0;
    for (ssize_t n; got < sizeof(Part) &&
                    (n = read(children[p].second, bytes + got, sizeof(Part) - got)) > 0;) {
      got += static_cast<std::size_t>(n);
    }
    close(children[p].second);
    int status = 0;
    waitpid(children[p].first, &status, 0);
    if (got != sizeof(Part) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      die("a measuring process failed");
    }
  }
  return parts;
}

ScaleResult run_scale(const std::string& sim_path, const Run& run, Receiver receiver, bool in_phase,
                      double warmup, double measure) {
  const std::size_t count = run.consumers;
  // The simulator's threads each have their own epoll set; enough of them keep its sending
  // off the latency (at 10 000 streams four fall behind now and then). It puts the streams in phase
  // or spreads them, whenever they connect.
  const std::size_t sim_threads = count >= 10000 ? 6 : count >= 2500 ? 4 : 2;
  const wenvo::bench::Simulator sim(
      sim_path, {"--rate", std::to_string(static_cast<int>(kRate)), "--payload-size",
                 std::to_string(kPayloadSize), "--phase", in_phase ? "in" : "spread", "--threads",
                 std::to_string(sim_threads), "--max-connections", std::to_string(count + 16)});
  const std::vector<Part> parts = run_parts(sim.port(), run, receiver, in_phase, warmup, measure);

  ScaleResult result;
  result.consumers = count;
  result.threads = run.threads;
  result.processes = run.processes;
  result.in_phase = in_phase;
  result.receiver = receiver;
  auto latencies = std::make_unique<Histogram>();
  auto timer = std::make_unique<Histogram>();
  double cpu = 0;
  double wall = 0;
  double rss_growth = 0;
  double descriptor_growth = 0;
  std::uint64_t frames = 0;
  for (const Part& part : parts) {
    frames += part.frames;
    cpu += part.cpu_seconds;
    wall = std::max(wall, part.wall);
    rss_growth += part.rss_growth_bytes;
    descriptor_growth += part.descriptor_growth;
    result.busiest_load = std::max(result.busiest_load, part.busiest_cpu_seconds / part.wall);
    result.late += part.late;
    result.missing += part.missing;
    result.errors += part.errors;
    result.reconnects += part.reconnects;
    result.streaming += part.streaming;
    latencies->merge(part.latencies);
    timer->merge(part.timer_lateness);
  }
  result.frames = frames;
  result.frames_per_second = static_cast<double>(frames) / wall;
  result.expected_per_second = kRate * static_cast<double>(count);
  result.cpu_us_per_frame = frames ? cpu / static_cast<double>(frames) * 1e6 : 0;
  result.core_load = cpu / wall;
  result.latency_median_ms = latencies->percentile(0.5);
  result.latency_p99_ms = latencies->percentile(0.99);
  result.latency_max_ms = latencies->max_ms;
  result.timer_dispatches = timer->total;
  result.timer_median_ms = timer->percentile(0.5);
  result.timer_p99_ms = timer->percentile(0.99);
  result.timer_max_ms = timer->max_ms;
  result.descriptors_per_consumer = descriptor_growth / static_cast<double>(count);
  result.rss_per_consumer_kib = rss_growth / 1024.0 / static_cast<double>(count);
  return result;
}

// ---- Idle memory -------------------------------------------------------------------------

struct IdleResult {
  double first_kib = 0;    // the first consumer, one-time costs included
  double further_kib = 0;  // each further one, mean
  std::size_t further = 0;
};

IdleResult run_idle(const std::string& sim_path, std::size_t further) {
  char dir_template[] = "/tmp/wenvo-bench-XXXXXX";
  const char* const dir = mkdtemp(dir_template);
  if (!dir) die("mkdtemp");
  const std::string scenario = std::string(dir) + "/idle.scenario";
  {
    FILE* const file = std::fopen(scenario.c_str(), "w");
    if (!file) die("cannot write " + scenario);
    // One frame, so the receive buffer has held one, then a connection that stays quiet.
    std::fputs("frames 1 rate 0; silence\n", file);
    std::fclose(file);
  }
  IdleResult result;
  {
    const wenvo::bench::Simulator sim(
        sim_path, {"--payload-size", std::to_string(kPayloadSize), "--scenario", scenario});
    const EventPtr event = new_event();
    Tally tally;
    const std::size_t rss_start = wenvo::bench::rss_bytes();
    auto first = make_consumers(event.get(), sim.port(), 1, tally);
    run_loop_for(event.get(), 1.0);
    const std::size_t rss_first = wenvo::bench::rss_bytes();
    auto more = make_consumers(event.get(), sim.port(), further, tally);
    // Well below the 5 s after a frame at which the silence would make them reconnect.
    run_loop_for(event.get(), 2.0);
    const std::size_t rss_more = wenvo::bench::rss_bytes();
    if (tally.frames != further + 1) die("idle consumers did not all get their frame");
    result.first_kib = (static_cast<double>(rss_first) - static_cast<double>(rss_start)) / 1024;
    result.further_kib = (static_cast<double>(rss_more) - static_cast<double>(rss_first)) / 1024 /
                         static_cast<double>(further);
    result.further = further;
  }
  std::remove(scenario.c_str());
  rmdir(dir);
  return result;
}

// The row of `receiver` measured beside the library row `r`, or nullptr.
const ScaleResult* beside(const std::vector<ScaleResult>& results, const ScaleResult& r,
                          Receiver receiver) {
  for (const ScaleResult& f : results) {
    if (f.receiver == receiver && f.consumers == r.consumers && f.threads == r.threads &&
        f.processes == r.processes && f.in_phase == r.in_phase && f.round == r.round) {
      return &f;
    }
  }
  return nullptr;
}

// In phase, a burst of every stream's frame leaves the simulator's threads over several
// milliseconds, and under load they fall behind: a receiver's latency there is mostly the
// sender's, the floor's own p99 and late frames included. What a receiver on libcurl can
// reach is bare libcurl's figures from the same sender: the library may add half to its
// p99 and 0.1 % of the frames to its late ones.
constexpr double kInPhaseP99OverCurl = 1.5;
constexpr double kInPhaseLateShare = 0.001;
// libcurl does the same work inside the library as in the bare receiver (the same
// instructions per frame under callgrind, within 2 cache misses); what the library adds per
// frame is its own delivery (the stream's state, flood guard, no-frames timer and data
// callback of each consumer, five cache lines) and the event loop's dispatch, which bare
// libcurl has neither of. The two run at parity within the spread of a round, about 5 %.
constexpr double kInPhaseCpuOverCurl = 1.05;

// The shapes whose library rows have a CPU target: 2500 in phase on one loop thread and
// 10 000 in phase on four, in one process.
bool has_cpu_target(const ScaleResult& r) {
  const bool one_process = r.processes == 1;
  return r.receiver == Receiver::kLibrary && r.in_phase && one_process &&
         ((r.threads == 1 && r.consumers == 2500) || (r.threads == 4 && r.consumers == 10000));
}

// A receiver's CPU per frame drifts from run to run by about as much as the library and bare
// libcurl differ, and both drift together within a round: the shapes with a CPU target run
// in rounds, each round the library, the floor and bare libcurl one after another, and the
// tables keep the round whose CPU/frame ÷ bare libcurl is the median, with the spread of
// all rounds.
std::vector<ScaleResult> median_rounds(const std::vector<ScaleResult>& results) {
  std::vector<ScaleResult> kept;
  for (const ScaleResult& r : results) {
    if (r.round != 0) continue;  // the first round stands for its shape
    if (r.receiver != Receiver::kLibrary) continue;
    std::vector<std::pair<double, int>> ratios;  // CPU/frame ÷ bare libcurl, round
    for (const ScaleResult& other : results) {
      if (other.receiver != Receiver::kLibrary || other.consumers != r.consumers ||
          other.threads != r.threads || other.processes != r.processes ||
          other.in_phase != r.in_phase) {
        continue;
      }
      const ScaleResult* const curl = beside(results, other, Receiver::kBareCurl);
      if (curl != nullptr && curl->cpu_us_per_frame > 0) {
        ratios.emplace_back(other.cpu_us_per_frame / curl->cpu_us_per_frame, other.round);
      }
    }
    int round = 0;
    if (ratios.size() > 1) {
      std::sort(ratios.begin(), ratios.end());
      round = ratios[(ratios.size() - 1) / 2].second;
    }
    for (const ScaleResult& row : results) {
      if (row.consumers != r.consumers || row.threads != r.threads ||
          row.processes != r.processes || row.in_phase != r.in_phase || row.round != round) {
        continue;
      }
      kept.push_back(row);
      if (row.receiver == Receiver::kLibrary && ratios.size() > 1) {
        kept.back().rounds = static_cast<int>(ratios.size());
        kept.back().curl_ratio_low = ratios.front().first;
        kept.back().curl_ratio_high = ratios.back().first;
      }
    }
  }
  // The rows of shapes without a library row (--no-... runs keep the others).
  for (const ScaleResult& r : results) {
    if (r.round != 0 || beside(results, r, Receiver::kLibrary) != nullptr) continue;
    kept.push_back(r);
  }
  return kept;
}

// The targets of one library row, or "-".
std::string target_of(const ScaleResult& r, const ScaleResult* curl) {
  if (r.receiver != Receiver::kLibrary) return "-";
  const bool clean = r.errors == 0 && r.reconnects == 0;
  std::string text;
  const auto add = [&text](const std::string& what, bool met) {
    text += (text.empty() ? "" : "; ") + what + ": " + (met ? "met" : "MISSED");
  };
  char what[160];
  const bool one_loop = r.threads == 1 && r.processes == 1;
  const bool four_loops = r.threads == 4 && r.processes == 1;
  if (one_loop && r.consumers == 1000 && !r.in_phase) {
    add("p99 < 5 ms, 0 errors", r.latency_p99_ms < 5 && clean);
  }
  if (r.in_phase && ((one_loop && r.consumers == 1000) || (four_loops && r.consumers == 10000))) {
    std::snprintf(what, sizeof what,
                  "p99 ≤ %.2f× bare libcurl, late ≤ bare libcurl's + %.1f %%, 0 errors",
                  kInPhaseP99OverCurl, kInPhaseLateShare * 100);
    add(what,
        curl != nullptr && r.latency_p99_ms <= kInPhaseP99OverCurl * curl->latency_p99_ms &&
            static_cast<double>(r.late) <= static_cast<double>(curl->late) +
                                               kInPhaseLateShare * static_cast<double>(r.frames) &&
            clean);
  }
  if (has_cpu_target(r)) {
    std::snprintf(what, sizeof what, "CPU/frame ≤ %.2f× bare libcurl%s", kInPhaseCpuOverCurl,
                  r.rounds > 1 ? ", median of the rounds" : "");
    add(what,
        curl != nullptr && r.cpu_us_per_frame <= kInPhaseCpuOverCurl * curl->cpu_us_per_frame);
  }
  return text.empty() ? "-" : text;
}

std::string ratio(double value, const ScaleResult* floor, double floor_value);

// CPU/frame ÷ bare libcurl of a library row; with the spread of its rounds.
std::string curl_ratio(const ScaleResult& r, const ScaleResult* curl) {
  std::string text = ratio(r.cpu_us_per_frame, curl, curl ? curl->cpu_us_per_frame : 0);
  if (r.rounds > 1) {
    char spread[64];
    std::snprintf(spread, sizeof spread, " [%.2f–%.2f, %d rounds]", r.curl_ratio_low,
                  r.curl_ratio_high, r.rounds);
    text += spread;
  }
  return text;
}

std::string ratio(double value, const ScaleResult* floor, double floor_value) {
  if (!floor || floor_value <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value / floor_value);
  return text;
}

std::string ms_or_blank(bool present, double ms) {
  if (!present) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ms);
  return text;
}

// The tracked figure beside the targets: how far the library and bare libcurl are above the
// floor in phase, and libcurl's share of the library's distance from it.
void print_floor_shares(const std::vector<ScaleResult>& results, FILE* out) {
  std::string figures;
  for (const ScaleResult& r : results) {
    if (r.receiver != Receiver::kLibrary || !r.in_phase) continue;
    const ScaleResult* const floor = beside(results, r, Receiver::kFloor);
    const ScaleResult* const curl = beside(results, r, Receiver::kBareCurl);
    if (!floor || !curl || floor->cpu_us_per_frame <= 0) continue;
    const double over = r.cpu_us_per_frame - floor->cpu_us_per_frame;
    char text[200];
    std::snprintf(text, sizeof text,
                  "%s%zu × %zu%s: library %.2f, bare libcurl %.2f (libcurl's share of the "
                  "library's %.1f µs over the floor: %.0f %%)",
                  figures.empty() ? "" : "; ", r.consumers, r.threads,
                  r.processes > 1 ? " (processes)" : "",
                  r.cpu_us_per_frame / floor->cpu_us_per_frame,
                  curl->cpu_us_per_frame / floor->cpu_us_per_frame, over,
                  over > 0 ? (curl->cpu_us_per_frame - floor->cpu_us_per_frame) / over * 100 : 0.0);
    figures += text;
  }
  if (figures.empty()) return;
  std::fprintf(out, "\nCPU per frame ÷ floor in phase (tracked, no target): %s\n", figures.c_str());
}

void print_tables(const std::vector<ScaleResult>& results, const IdleResult& idle, double measure,
                  FILE* out) {
  std::fprintf(out,
               "### Scale (%.0f frames/s each, 1 KiB payloads, flood limit %zu, %.0f s measured "
               "after the flood guard's grace)\n\n",
               kRate, kFloodLimit, measure);
  std::fprintf(out,
               "| consumers | threads | stream phases | receiver | streaming | frames/s | expected "
               "frames/s | "
               "late (> %.0f ms) | missing | CPU µs/frame | CPU/frame ÷ floor | CPU/frame ÷ bare "
               "libcurl | threads' load "
               "(cores) | busiest thread (cores) | latency p50 (ms) | latency p99 (ms) | p99 ÷ "
               "floor | latency max (ms) | app timer late p50 (ms) | app timer late p99 (ms) | app "
               "timer late max (ms) | descriptors per consumer | RSS per consumer (KiB) | error "
               "reports | reconnects | target |\n",
               kLateMs);
  std::fprintf(out,
               "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
               "---|---|---|---|---|---|---|\n");
  for (const ScaleResult& r : results) {
    const bool library = r.receiver == Receiver::kLibrary;
    const ScaleResult* const floor = library ? beside(results, r, Receiver::kFloor) : nullptr;
    const ScaleResult* const curl = library ? beside(results, r, Receiver::kBareCurl) : nullptr;
    const std::string threads =
        std::to_string(r.threads) +
        (r.processes > 1 ? " (" + std::to_string(r.processes) + " processes)" : "");
    const bool timer = r.timer_dispatches > 0;
    std::fprintf(
        out,
        "| %zu | %s | %s | %s | %llu | %.0f | %.0f | %llu | %llu | %.1f | %s | %s | %.3f | %.3f "
        "| %.2f "
        "| %.2f "
        "| %s | %.2f | %s | %s | %s | %.2f | %.1f | %llu | %llu | %s |\n",
        r.consumers, threads.c_str(), r.in_phase ? "in phase" : "spread", receiver_name(r.receiver),
        static_cast<unsigned long long>(r.streaming), r.frames_per_second, r.expected_per_second,
        static_cast<unsigned long long>(r.late), static_cast<unsigned long long>(r.missing),
        r.cpu_us_per_frame,
        ratio(r.cpu_us_per_frame, floor, floor ? floor->cpu_us_per_frame : 0).c_str(),
        curl_ratio(r, curl).c_str(), r.core_load, r.busiest_load, r.latency_median_ms,
        r.latency_p99_ms, ratio(r.latency_p99_ms, floor, floor ? floor->latency_p99_ms : 0).c_str(),
        r.latency_max_ms, ms_or_blank(timer, r.timer_median_ms).c_str(),
        ms_or_blank(timer, r.timer_p99_ms).c_str(), ms_or_blank(timer, r.timer_max_ms).c_str(),
        r.descriptors_per_consumer, r.rss_per_consumer_kib,
        static_cast<unsigned long long>(r.errors), static_cast<unsigned long long>(r.reconnects),
        target_of(r, curl).c_str());
  }

  // Descriptors and memory of a streaming consumer, over every library row.
  double descriptors = 0;
  double rss = 0;
  for (const ScaleResult& r : results) {
    if (r.receiver != Receiver::kLibrary) continue;
    descriptors = std::max(descriptors, r.descriptors_per_consumer);
    rss = std::max(rss, r.rss_per_consumer_kib);
  }
  // Each loop's own descriptors (its epoll set, timer and wake-up descriptors) are shared by
  // its consumers: a few hundredths per consumer at a thousand.
  std::fprintf(out,
               "\nPer streaming consumer, the most of any library row: %.2f descriptors, %.1f KiB "
               "RSS; target 1 descriptor (≤ 1.05 with each loop's own) and ≤ 24 KiB: %s\n",
               descriptors, rss, descriptors <= 1.05 && rss <= 24 ? "met" : "MISSED");

  // CPU per frame from one thread to four at the same total, in phase: the first consumer
  // count run on 1, 2 and 4 threads of one process.
  for (const ScaleResult& one : results) {
    if (one.receiver != Receiver::kLibrary || !one.in_phase || one.threads != 1 ||
        one.processes != 1)
      continue;
    const ScaleResult* by_threads[3] = {&one, nullptr, nullptr};
    for (const ScaleResult& r : results) {
      if (r.receiver != Receiver::kLibrary || !r.in_phase || r.processes != 1 ||
          r.consumers != one.consumers)
        continue;
      if (r.threads == 2) by_threads[1] = &r;
      if (r.threads == 4) by_threads[2] = &r;
    }
    if (!by_threads[1] || !by_threads[2]) continue;
    bool flat = true;
    std::string figures;
    for (const ScaleResult* r : by_threads) {
      const double change = r->cpu_us_per_frame / one.cpu_us_per_frame - 1;
      flat = flat && std::fabs(change) <= 0.15;
      char text[96];
      const ScaleResult* const floor = beside(results, *r, Receiver::kFloor);
      std::snprintf(text, sizeof text, "%s%zu: %.1f µs (%+.0f %%; floor %.1f)",
                    figures.empty() ? "" : ", ", r->threads, r->cpu_us_per_frame, change * 100,
                    floor ? floor->cpu_us_per_frame : 0.0);
      figures += text;
    }
    std::fprintf(out,
                 "\nCPU per frame in phase, %zu consumers on 1, 2 and 4 loop threads: %s; target "
                 "flat (each within ±15 %% of one thread): %s\n",
                 one.consumers, figures.c_str(), flat ? "met" : "MISSED");
    break;
  }
  print_floor_shares(results, out);
  std::fprintf(
      out, "\nSingle-stream throughput against the curl CLI: the end-to-end table's targets.\n");

  std::fprintf(out, "\n### Idle connected consumers (one 1 KiB frame each, then silence)\n\n");
  std::fprintf(out, "| first consumer RSS (KiB) | each further consumer RSS (KiB, mean of %zu) |\n",
               idle.further);
  std::fprintf(out, "|---|---|\n| %.0f | %.1f |\n\n", idle.first_kib, idle.further_kib);
}

// Runs `measure` in a child process and returns what it measured, so that every run starts
// with a fresh heap and its resident memory is its own.
template <typename Result, typename Measure>
Result in_fresh_process(Measure&& measure) {
  static_assert(std::is_trivially_copyable_v<Result>);
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(fds[0]);
    const Result result = measure();
    const bool written = write(fds[1], &result, sizeof result) == sizeof result;
    std::fflush(nullptr);
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  Result result{};
  const bool complete = read(fds[0], &result, sizeof result) == sizeof result;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a measuring run failed");
  return result;
}

// "1000x1,5000x2,10000x4/2": consumers x loop threads, optionally / processes.
std::vector<Run> parse_runs(const std::string& text) {
  std::vector<Run> runs;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma - start);
    char* end = nullptr;
    const std::size_t consumers = std::strtoull(item.c_str(), &end, 10);
    const std::size_t threads = *end == 'x' ? std::strtoull(end + 1, &end, 10) : 1;
    const std::size_t processes = *end == '/' ? std::strtoull(end + 1, nullptr, 10) : 1;
    if (consumers == 0 || threads == 0 || processes == 0 || threads % processes != 0) {
      die("bad --runs entry '" + item + "'");
    }
    runs.push_back({consumers, threads, processes});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sim_path;
  std::string table_path;
  std::string runs_text = "1000x1,2500x1,2500x2,2500x4,10000x4";
  double warmup = 11;
  double measure = 5;
  bool with_floor = true;
  bool with_curl = true;
  int rounds = 3;
  std::string phases = "both";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--sim" && has_value) {
      sim_path = argv[++i];
    } else if (arg == "--table" && has_value) {
      table_path = argv[++i];
    } else if (arg == "--runs" && has_value) {
      runs_text = argv[++i];
    } else if (arg == "--warmup" && has_value) {
      warmup = std::atof(argv[++i]);
    } else if (arg == "--measure" && has_value) {
      measure = std::atof(argv[++i]);
    } else if (arg == "--no-floor") {
      with_floor = false;
    } else if (arg == "--no-bare-curl") {
      with_curl = false;
    } else if (arg == "--phases" && has_value) {
      phases = argv[++i];
    } else if (arg == "--rounds" && has_value) {
      rounds = std::atoi(argv[++i]);
    } else {
      sim_path.clear();
      break;
    }
  }
  if (sim_path.empty() || measure <= 0 || warmup < 0 || rounds < 1 ||
      (phases != "spread" && phases != "in" && phases != "both")) {
    std::fprintf(stderr,
                 "usage: %s --sim PATH [--table FILE] [--runs 1000x1,2500x4,10000x4/2] "
                 "[--warmup S] [--measure S] [--no-floor] [--no-bare-curl] "
                 "[--phases spread|in|both] [--rounds N]\n",
                 argv[0]);
    return 2;
  }
  const std::vector<Run> runs = parse_runs(runs_text);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::size_t most = 0;  // consumers in one process
  for (const Run& run : runs) most = std::max(most, run.consumers / run.processes);
  // One descriptor per consumer at least, up to three for an engine with a multi handle per
  // consumer (its socket and the handle's wake-up socket pair), and one per connection in the
  // simulator, which inherits this. With the privilege the hard limit is raised too. A run
  // that runs short shows it as error reports in its row.
  const rlim_t needed = most + 256;
  const rlim_t generous = 3 * most + 256;
  const rlim_t limit = wenvo::bench::raise_fd_limit(std::max<rlim_t>(generous, 65536));
  if (limit < needed) {
    die("the descriptor limit " + std::to_string(limit) + " is too low for " +
        std::to_string(most) + " consumers");
  }
  if (limit < generous) {
    std::fprintf(stderr,
                 "scale: the descriptor limit is %llu: enough for %zu consumers in one process "
                 "only at up to %.1f descriptors each\n",
                 static_cast<unsigned long long>(limit), most,
                 static_cast<double>(limit - 256) / static_cast<double>(most));
  }

  std::fprintf(stderr, "scale: idle consumers...\n");
  const auto idle = in_fresh_process<IdleResult>([&] { return run_idle(sim_path, 200); });

  std::vector<ScaleResult> results;
  for (const Run& run : runs) {
    // Spread: the streams have independent phases, like separate devices. In phase: they all
    // send at the same instant, as devices sharing a time base may, and each loop finds a
    // whole burst of sockets readable at once. The floor reads the same streams right after.
    for (const bool in_phase : {false, true}) {
      if (phases != "both" && (phases == "in") != in_phase) continue;
      ScaleResult shape;
      shape.consumers = run.consumers;
      shape.threads = run.threads;
      shape.processes = run.processes;
      shape.in_phase = in_phase;
      const int shape_rounds = has_cpu_target(shape) && with_curl ? rounds : 1;
      for (int round = 0; round < shape_rounds; ++round) {
        for (const Receiver receiver :
             {Receiver::kLibrary, Receiver::kFloor, Receiver::kBareCurl}) {
          if (receiver == Receiver::kFloor && !with_floor) continue;
          if (receiver == Receiver::kBareCurl && !with_curl) continue;
          std::fprintf(stderr,
                       "scale: %zu streams into %s on %zu threads in %zu processes, %s%s...\n",
                       run.consumers, receiver_name(receiver), run.threads, run.processes,
                       in_phase ? "in phase" : "spread",
                       shape_rounds > 1 ? (", round " + std::to_string(round + 1)).c_str() : "");
          results.push_back(in_fresh_process<ScaleResult>(
              [&] { return run_scale(sim_path, run, receiver, in_phase, warmup, measure); }));
          results.back().round = round;
        }
      }
    }
  }

  FILE* out = stdout;
  if (!table_path.empty()) {
    out = std::fopen(table_path.c_str(), "w");
    if (!out) die("cannot write " + table_path);
  }
  print_tables(median_rounds(results), idle, measure, out);
  if (out != stdout) std::fclose(out);
  return 0;
}
