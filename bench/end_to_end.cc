// SPDX-License-Identifier: MIT
// End to end on loopback: one full-speed stream received (a) through the library into a data
// callback that reads every payload byte, with its own receive buffer size and with the
// other one (16 or 64 KiB), (b) by a plain libcurl easy transfer whose write callback
// discards, (c) by `curl -o /dev/null`, (d) by a bare recv() loop, the floor of any receiver.
// Every receiver gets the same bytes from the same sender in the same run, in rotating order,
// and the medians of the rounds are compared with the curl CLI.
//
// Two senders: the device simulator (it builds every payload as it goes, so it may be the
// slower end), and a replay server that sends the same encoded stream from memory in large
// writes, so the receivers are what limits the throughput.
//
// Usage: wenvo-bench-end-to-end --sim PATH [--table FILE] [--rounds N] [--scale X]

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-event.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "consumer_impl.h"
#include "payload.h"
#include "reference_codec.h"

namespace {

using wenvo::bench::Child;
using wenvo::bench::cpu_seconds;
using wenvo::bench::die;
using wenvo::bench::monotonic_seconds;

constexpr std::uint64_t kSeed = 1;  // the simulator's default seed

struct Workload {
  std::size_t payload_size;
  std::uint64_t simulator_frames;
  std::uint64_t replay_frames;
  std::uint64_t replay_block_frames;  // about 32 MiB of encoded frames, sent over and over
};

struct Measurement {
  double seconds = 0;
  double cpu_seconds = 0;
  std::uint64_t bytes = 0;
};

// ---- Replay server -----------------------------------------------------------------------

// A child process that answers every connection with a 200 response whose body is `frames`
// encoded frames of `payload_size` bytes, sent from a block generated once.
class ReplayServer {
 public:
  ReplayServer(std::size_t payload_size, std::uint64_t frames, std::uint64_t block_frames) {
    if (frames % block_frames != 0) die("replay frames must be a multiple of the block");
    std::string block;
    for (std::uint64_t seq = 0; seq < block_frames; ++seq) {
      wenvo::test::append_frame(block, wenvo::sim::make_payload(kSeed, seq, payload_size));
    }
    const std::uint64_t repeats = frames / block_frames;
    body_bytes_ = block.size() * repeats;

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) die("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      die(std::string("replay server: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);

    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) serve(listener, block, repeats);
    close(listener);
  }

  ~ReplayServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  ReplayServer(const ReplayServer&) = delete;
  ReplayServer& operator=(const ReplayServer&) = delete;

  int port() const { return port_; }
  std::uint64_t body_bytes() const { return body_bytes_; }

 private:
  [[noreturn]] static void serve(int listener, const std::string& block, std::uint64_t repeats) {
    for (;;) {
      const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string header =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: " +
          std::to_string(block.size() * repeats) + "\r\n\r\n";
      bool ok = send(connection, header.data(), header.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(header.size());
      for (std::uint64_t i = 0; ok && i < repeats; ++i) {
        std::size_t sent = 0;
        while (ok && sent < block.size()) {
          const ssize_t n =
              send(connection, block.data() + sent, block.size() - sent, MSG_NOSIGNAL);
          ok = n > 0;
          if (ok) sent += static_cast<std::size_t>(n);
        }
      }
      close(connection);
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::uint64_t body_bytes_ = 0;
};

// ---- Receivers ---------------------------------------------------------------------------

struct EventUnref {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};

// Sums the payload as 64-bit words, so every byte is read.
std::uint64_t touch(const unsigned char* data, std::size_t size) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + i, 8);
    sum += word;
  }
  for (; i < size; ++i) sum += data[i];
  return sum;
}

// The library's engine, so that its receive buffer can be set to `buffer_size` bytes (0:
// the library's own choice) after connect() and before the transfer starts.
Measurement receive_with_library(int port, std::uint64_t frames_expected, std::uint64_t body_bytes,
                                 long buffer_size) {
  sd_event* raw = nullptr;
  if (sd_event_new(&raw) < 0) die("sd_event_new");
  const std::unique_ptr<sd_event, EventUnref> event(raw);

  std::uint64_t frames = 0;
  std::uint64_t checksum = 0;
  int error = 0;
  std::string error_text;
  Measurement m;
  const double start = monotonic_seconds();
  const double cpu_start = cpu_seconds();
  {
    wenvo::ConsumerImpl engine(event.get());
    wenvo::CurlUrlPtr url(curl_url());
    wenvo::checked_url_set(url.get(), WENVO_OPTION(CURLUPART_HOST), "127.0.0.1");
    wenvo::checked_url_set(url.get(), WENVO_OPTION(CURLUPART_PORT), std::to_string(port).c_str());
    wenvo::checked_url_set(url.get(), WENVO_OPTION(CURLUPART_PATH), "/kovi-cgi/radar/protobuf.cgi");
    engine.replace_url(std::move(url));
    engine.replace_data_callback([&](const unsigned char* data, std::size_t size) {
      checksum += touch(data, size);
      if (++frames == frames_expected) sd_event_exit(event.get(), 0);
    });
    engine.replace_error_callback([&](int code, const char* text) {
      error = code;
      error_text = text;
      sd_event_exit(event.get(), 1);
    });
    engine.connect();
    if (buffer_size != 0) curl_easy_setopt(engine.TEST_transfer(), CURLOPT_BUFFERSIZE, buffer_size);
    sd_event_loop(event.get());
  }
  m.seconds = monotonic_seconds() - start;
  m.cpu_seconds = cpu_seconds() - cpu_start;
  if (error != 0) die("library receiver: error " + std::to_string(error) + ": " + error_text);
  if (frames != frames_expected) die("library receiver: frames went missing");
  if (checksum == 0) die("library receiver: empty payloads");
  m.bytes = body_bytes;
  return m;
}

// A blocking socket that sends the request and reads the whole response into one buffer,
// without looking at the bytes: what the kernel's copy alone costs.
Measurement receive_with_recv(int port, std::uint64_t body_bytes) {
  Measurement m;
  const double start = monotonic_seconds();
  const double cpu_start = cpu_seconds();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
  const std::string request =
      "GET /kovi-cgi/radar/protobuf.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    die("send");
  }
  std::vector<char> buffer(256 * 1024);
  std::uint64_t received = 0;
  std::uint64_t header = 0;  // known once the blank line has been seen
  bool chunked = false;      // the simulator's responses: read up to the last chunk
  std::string head;
  std::string tail;  // the last bytes received, to spot the last chunk
  bool complete = false;
  while (!complete) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::uint64_t>(n);
    if (header == 0) {
      head.append(buffer.data(), static_cast<std::size_t>(std::min<ssize_t>(n, 4096)));
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      header = end + 4;
      chunked = head.substr(0, end).find("chunked") != std::string::npos;
    }
    if (chunked) {
      tail.append(buffer.data() + (n > 8 ? n - 8 : 0),
                  static_cast<std::size_t>(std::min<ssize_t>(n, 8)));
      if (tail.size() > 8) tail.erase(0, tail.size() - 8);
      complete = tail.size() >= 7 && tail.compare(tail.size() - 7, 7, "\r\n0\r\n\r\n") == 0;
    } else {
      complete = received >= header + body_bytes;
    }
  }
  close(fd);
  m.seconds = monotonic_seconds() - start;
  m.cpu_seconds = cpu_seconds() - cpu_start;
  // A chunked body carries a few bytes of framing per chunk; complete, it holds the stream.
  m.bytes = !complete ? 0 : chunked ? body_bytes : received - header;
  return m;
}

std::size_t discard(char*, std::size_t size, std::size_t nmemb, void* userp) {
  *static_cast<std::uint64_t*>(userp) += size * nmemb;
  return size * nmemb;
}

Measurement receive_with_libcurl(const std::string& url) {
  struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  Measurement m;
  const double start = monotonic_seconds();
  const double cpu_start = cpu_seconds();
  {
    const std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy) die("curl_easy_init");
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &m.bytes);
    const CURLcode code = curl_easy_perform(easy.get());
    if (code != CURLE_OK) die(std::string("libcurl receiver: ") + curl_easy_strerror(code));
  }
  m.seconds = monotonic_seconds() - start;
  m.cpu_seconds = cpu_seconds() - cpu_start;
  return m;
}

Measurement receive_with_curl_cli(const std::string& url) {
  Measurement m;
  const double start = monotonic_seconds();
  Child curl({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url}, true);
  const std::string downloaded = curl.read_line();
  rusage usage{};
  const int status = curl.wait(&usage);
  m.seconds = monotonic_seconds() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl exited with a failure");
  m.cpu_seconds =
      wenvo::bench::seconds_of(usage.ru_utime) + wenvo::bench::seconds_of(usage.ru_stime);
  m.bytes = std::strtoull(downloaded.c_str(), nullptr, 10);
  return m;
}

// ---- Runs and table ----------------------------------------------------------------------

// The receive buffer compared with the library's own (64 KiB).
constexpr long kOtherBuffer = 16 * 1024;

constexpr const char* kReceivers[] = {"library → callback", "library, 16 KiB buffer",
                                      "libcurl easy, discarding", "curl -o /dev/null",
                                      "bare recv() loop"};
constexpr int kReceiverCount = 5;
constexpr int kCurlCli = 3;

struct Row {
  std::string sender;
  std::size_t payload_size;
  std::uint64_t frames;
  std::vector<Measurement> medians;  // per receiver
};

Row measure(const std::string& sender, std::size_t payload_size, int port, std::uint64_t frames,
            std::uint64_t body_bytes, int rounds) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/kovi-cgi/radar/protobuf.cgi";
  std::vector<std::vector<Measurement>> samples(kReceiverCount);
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < kReceiverCount; ++k) {
      const int receiver = (round + k) % kReceiverCount;
      Measurement m;
      if (receiver == 0) m = receive_with_library(port, frames, body_bytes, 0);
      if (receiver == 1) m = receive_with_library(port, frames, body_bytes, kOtherBuffer);
      if (receiver == 2) m = receive_with_libcurl(url);
      if (receiver == 3) m = receive_with_curl_cli(url);
      if (receiver == 4) m = receive_with_recv(port, body_bytes);
      if (m.bytes != body_bytes) {
        die(std::string(kReceivers[receiver]) + " received " + std::to_string(m.bytes) +
            " bytes, expected " + std::to_string(body_bytes));
      }
      samples[receiver].push_back(m);
      std::fprintf(stderr, "  %s, %zu B payloads, %s: %.3f s, %.3f s CPU\n", sender.c_str(),
                   payload_size, kReceivers[receiver], m.seconds, m.cpu_seconds);
    }
  }
  Row row{sender, payload_size, frames, {}};
  for (const auto& runs : samples) {
    std::vector<double> seconds;
    std::vector<double> cpu;
    for (const Measurement& m : runs) {
      seconds.push_back(m.seconds);
      cpu.push_back(m.cpu_seconds);
    }
    row.medians.push_back({wenvo::bench::median(seconds), wenvo::bench::median(cpu), body_bytes});
  }
  return row;
}

std::string size_label(std::size_t size) {
  if (size >= 1024 * 1024) return std::to_string(size / (1024 * 1024)) + " MiB";
  if (size >= 1024) return std::to_string(size / 1024) + " KiB";
  return std::to_string(size) + " B";
}

void print_table(const std::vector<Row>& rows, int rounds, FILE* out) {
  std::fprintf(out, "### End to end on loopback (median of %d interleaved rounds)\n\n", rounds);
  std::fprintf(out,
               "| sender | payload | receiver | MB/s | frames/s | CPU s/GB | throughput / "
               "curl CLI | CPU / curl CLI | target |\n");
  std::fprintf(out, "|---|---|---|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    const Measurement& reference = row.medians[kCurlCli];
    const double reference_rate = static_cast<double>(reference.bytes) / reference.seconds;
    const double reference_cpu =
        reference.cpu_seconds / (static_cast<double>(reference.bytes) / 1e9);
    for (std::size_t r = 0; r < row.medians.size(); ++r) {
      const Measurement& m = row.medians[r];
      const double rate = static_cast<double>(m.bytes) / m.seconds;
      const double cpu_per_gb = m.cpu_seconds / (static_cast<double>(m.bytes) / 1e9);
      const double ratio = rate / reference_rate;
      std::string target = "-";
      // Targets hold against the sender that is not the bottleneck.
      if (r == 0 && row.sender != "simulator") {
        // Small frames: the frame loop's per-frame cost is what remains beside libcurl's,
        // so the rate must also hold in absolute terms.
        const bool small = row.payload_size < 64 * 1024;
        const double wanted = small ? 0.6 : 0.9;
        const double wanted_mb_s = small ? 1700 : 0;
        const bool met = ratio >= wanted && rate / 1e6 >= wanted_mb_s;
        char text[64];
        if (small) {
          std::snprintf(text, sizeof text, "≥ %.1f and ≥ %.0f MB/s %s", wanted, wanted_mb_s,
                        met ? "met" : "MISSED");
        } else {
          std::snprintf(text, sizeof text, "≥ %.1f %s", wanted, met ? "met" : "MISSED");
        }
        target = text;
      }
      std::fprintf(out, "| %s | %s | %s | %.0f | %.0f | %.3f | %.2f | %.2f | %s |\n",
                   row.sender.c_str(), size_label(row.payload_size).c_str(), kReceivers[r],
                   rate / 1e6, static_cast<double>(row.frames) / m.seconds, cpu_per_gb, ratio,
                   cpu_per_gb / reference_cpu, target.c_str());
    }
  }
  std::fprintf(out, "\n");
}

std::uint64_t encoded_frame_size(std::size_t payload_size) {
  return wenvo::test::encode_frame(wenvo::sim::make_payload(kSeed, 0, payload_size)).size();
}

}  // namespace

int main(int argc, char** argv) {
  std::string sim_path;
  std::string table_path;
  int rounds = 3;
  double scale = 1.0;
  std::size_t only_payload = 0;  // for profiling: one payload size, one sender
  std::string only_sender;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--sim" && has_value) {
      sim_path = argv[++i];
    } else if (arg == "--table" && has_value) {
      table_path = argv[++i];
    } else if (arg == "--rounds" && has_value) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--scale" && has_value) {
      scale = std::atof(argv[++i]);
    } else if (arg == "--only-payload" && has_value) {
      only_payload = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--only-sender" && has_value) {
      only_sender = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s --sim PATH [--table FILE] [--rounds N] [--scale X] [--only-payload "
                   "N] [--only-sender simulator|replay]\n",
                   argv[0]);
      return 2;
    }
  }
  if (sim_path.empty() || rounds < 1 || scale <= 0) {
    std::fprintf(stderr,
                 "usage: %s --sim PATH [--table FILE] [--rounds N] [--scale X] [--only-payload N] "
                 "[--only-sender simulator|replay]\n",
                 argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Each run lasts a second or two: far below the 10 s after which the flood guard starts
  // counting, which a full-speed stream would trip.
  const auto scaled = [scale](std::uint64_t frames, std::uint64_t multiple) {
    const auto n = static_cast<std::uint64_t>(static_cast<double>(frames) * scale);
    return std::max<std::uint64_t>(multiple, n / multiple * multiple);
  };
  const Workload workloads[] = {
      {100, scaled(2'000'000, 1), scaled(8'000'000, 320'000), 320'000},
      {64 * 1024, scaled(8'000, 1), scaled(32'000, 512), 512},
      {1024 * 1024, scaled(500, 1), scaled(2'048, 32), 32},
  };

  std::vector<Row> rows;
  for (const Workload& w : workloads) {
    if (only_payload != 0 && w.payload_size != only_payload) continue;
    const std::uint64_t frame_size = encoded_frame_size(w.payload_size);
    if (only_sender.empty() || only_sender == "simulator") {
      wenvo::bench::Simulator sim(
          sim_path, {"--rate", "0", "--payload-size", std::to_string(w.payload_size), "--frames",
                     std::to_string(w.simulator_frames)});
      rows.push_back(measure("simulator", w.payload_size, sim.port(), w.simulator_frames,
                             frame_size * w.simulator_frames, rounds));
    }
    if (only_sender.empty() || only_sender == "replay") {
      const ReplayServer replay(w.payload_size, w.replay_frames, w.replay_block_frames);
      rows.push_back(measure("replay from memory", w.payload_size, replay.port(), w.replay_frames,
                             replay.body_bytes(), rounds));
    }
  }

  FILE* out = stdout;
  if (!table_path.empty()) {
    out = std::fopen(table_path.c_str(), "w");
    if (!out) die("cannot write " + table_path);
  }
  print_table(rows, rounds, out);
  if (out != stdout) std::fclose(out);
  curl_global_cleanup();
  return 0;
}
