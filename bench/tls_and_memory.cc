// SPDX-License-Identifier: MIT
// TLS at scale and memory under a hostile device, each row with its target:
// - many TLS consumers on one loop verifying against a system-sized CA bundle (the system's
//   bundle plus the device's own certificate), beside plain consumers on the same loop: how
//   long until every TLS consumer streams, and whether the plain ones notice anything;
// - the peak resident memory of a process whose one device announces a 2^31 - 1 byte frame
//   and then sends bytes without end, under the tools' 64 MiB frame bound and under the
//   library's own bound.
//
//   wenvo-bench-tls-memory --sim PATH [--tls N] [--plain N] [--seconds S] [--rss-seconds S]
//                       [--bundle FILE] [--table FILE]

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "wenvo/consumer.h"

namespace {

using wenvo::bench::Child;
using wenvo::bench::die;
using wenvo::bench::monotonic_seconds;
using wenvo::bench::Simulator;

// The tools' default frame bound (wenvo-consume and wenvo-fleet).
constexpr std::size_t kToolMaxFrameSize = std::size_t{64} << 20;

struct Args {
  std::string sim;
  int tls = 300;
  int plain = 20;
  double seconds = 10;
  double rss_seconds = 4;
  std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  std::string table;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--sim") {
      a.sim = value;
    } else if (name == "--tls") {
      a.tls = std::atoi(value);
    } else if (name == "--plain") {
      a.plain = std::atoi(value);
    } else if (name == "--seconds") {
      a.seconds = std::atof(value);
    } else if (name == "--rss-seconds") {
      a.rss_seconds = std::atof(value);
    } else if (name == "--bundle") {
      a.bundle = value;
    } else if (name == "--table") {
      a.table = value;
    } else {
      die("unknown option " + name);
    }
  }
  if (a.sim.empty()) die("usage: wenvo-bench-tls-memory --sim PATH [...]");
  return a;
}

std::string content_of(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::vector<std::string>& args) {
  Child child(args, false, true);
  const int status = child.wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " " + args[1] + " failed");
}

struct Device {
  std::unique_ptr<wenvo::Consumer> consumer;
  double first_frame = -1;  // seconds since the start
  double last_frame = -1;
  double longest_gap = 0;
  int errors = 0;
};

struct TlsRow {
  int certificates = 0;
  double all_streaming = -1;  // seconds; -1: not within the run
  int streaming_at_end = 0;
  int tls_errors = 0;
  int plain_errors = 0;
  std::uint64_t plain_reconnections = 0;
  double plain_longest_gap = 0;
};

TlsRow tls_row(const Args& a) {
  char dir_template[] = "/tmp/wenvo-bench-tls-memory-XXXXXX";
  const char* const dir = mkdtemp(dir_template);
  if (dir == nullptr) die("mkdtemp");
  const std::string key = std::string(dir) + "/key.pem";
  const std::string cert = std::string(dir) + "/cert.pem";
  const std::string bundle = std::string(dir) + "/bundle.pem";
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"});
  const std::string system_bundle = content_of(a.bundle);
  const std::string device_ca = content_of(cert);
  std::ofstream(bundle) << system_bundle << device_ca;
  TlsRow row;
  for (std::size_t at = 0;
       (at = (system_bundle + device_ca).find("BEGIN CERTIFICATE", at)) != std::string::npos;
       ++at) {
    ++row.certificates;
  }

  const Simulator tls_sim(a.sim, {"--rate", "20", "--tls-cert", cert, "--tls-key", key});
  const Simulator plain_sim(a.sim, {"--rate", "20"});
  wenvo::bench::raise_fd_limit(static_cast<rlim_t>(a.tls + a.plain) * 2 + 256);
  sd_event* loop = nullptr;
  if (sd_event_new(&loop) < 0) die("sd_event_new");
  const double start = monotonic_seconds();
  std::vector<Device> devices(static_cast<std::size_t>(a.tls + a.plain));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    Device& d = devices[i];
    const bool tls = i < static_cast<std::size_t>(a.tls);
    d.consumer = std::make_unique<wenvo::Consumer>(loop);
    d.consumer->set_host("127.0.0.1", tls ? tls_sim.port() : plain_sim.port(), "", "", "");
    if (tls) {
      d.consumer->set_use_tls(true);
      d.consumer->set_ca_file(bundle);
    }
    d.consumer->set_data_callback([&d, start](const unsigned char*, std::size_t) {
      const double now = monotonic_seconds() - start;
      if (d.first_frame < 0) d.first_frame = now;
      if (d.last_frame >= 0) d.longest_gap = std::max(d.longest_gap, now - d.last_frame);
      d.last_frame = now;
    });
    d.consumer->set_error_callback([&d](int, const char*) { ++d.errors; });
    d.consumer->set_log_callback([](int, const char*) {});
  }
  for (Device& d : devices) d.consumer->connect();
  while (monotonic_seconds() - start < a.seconds) {
    sd_event_run(loop, 50'000);
    if (row.all_streaming < 0) {
      bool all = true;
      for (int i = 0; i < a.tls && all; ++i)
        all = devices[static_cast<std::size_t>(i)].first_frame >= 0;
      if (all) row.all_streaming = monotonic_seconds() - start;
    }
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const Device& d = devices[i];
    if (i < static_cast<std::size_t>(a.tls)) {
      row.streaming_at_end += d.first_frame >= 0;
      row.tls_errors += d.errors;
    } else {
      row.plain_errors += d.errors;
      row.plain_reconnections += d.consumer->stats().reconnect_attempts;
      row.plain_longest_gap = std::max(row.plain_longest_gap, d.longest_gap);
    }
  }
  devices.clear();
  sd_event_unref(loop);
  for (const std::string& file : {key, cert, bundle}) std::remove(file.c_str());
  rmdir(dir);
  return row;
}

// Answers every request with a 200, a 2^31 - 1 length and then bytes until the peer goes.
class EndlessFrameSender {
 public:
  EndlessFrameSender() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      die("the sender's socket");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessFrameSender() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    static const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n\xff\xff\xff\x7f";
    const std::vector<char> chunk(64 * 1024, '\x01');
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      bool open = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      while (open && !stop_) {
        pollfd out{fd, POLLOUT, 0};
        if (poll(&out, 1, 100) <= 0) continue;
        open = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 ||
               errno == EAGAIN;
      }
      close(fd);
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Peak resident memory (bytes) of a child process that runs one consumer of `port` with
// `max_frame_size` for `seconds`.
std::size_t peak_rss(int port, std::size_t max_frame_size, double seconds) {
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    sd_event* loop = nullptr;
    if (sd_event_new(&loop) < 0) _exit(2);
    {
      wenvo::Consumer consumer(loop);
      consumer.set_host("127.0.0.1", port, "", "", "");
      consumer.set_max_frame_size(max_frame_size);
      consumer.set_reconnect_policy(0, std::chrono::milliseconds(100));
      consumer.set_data_callback([](const unsigned char*, std::size_t) {});
      consumer.set_error_callback([](int, const char*) {});
      consumer.set_log_callback([](int, const char*) {});
      consumer.connect();
      const double end = monotonic_seconds() + seconds;
      while (monotonic_seconds() < end) sd_event_run(loop, 50'000);
    }
    sd_event_unref(loop);
    _exit(0);
  }
  rusage usage{};
  int status = 0;
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the memory child failed");
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

std::string mib(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  curl_global_init(CURL_GLOBAL_ALL);
  std::ostringstream out;
  out << "## TLS at scale and memory under an endless frame\n\n| row | measured | target | "
         "|\n|---|---|---|---|\n";

  const TlsRow tls = tls_row(a);
  const bool tls_met = tls.all_streaming >= 0 && tls.all_streaming <= 10 && tls.tls_errors == 0;
  char text[256];
  std::snprintf(text, sizeof text, "%s (%d of %d streaming at %.0f s, %d reports)",
                tls.all_streaming >= 0
                    ? (std::to_string(tls.all_streaming).substr(0, 4) + " s").c_str()
                    : "not all",
                tls.streaming_at_end, a.tls, a.seconds, tls.tls_errors);
  out << "| " << a.tls << " TLS consumers on one loop, CA bundle of " << tls.certificates
      << " certificates | all streaming after " << text << " | all within 10 s, no report | "
      << (tls_met ? "met" : "MISSED") << " |\n";
  const bool plain_met =
      tls.plain_errors == 0 && tls.plain_reconnections == 0 && tls.plain_longest_gap <= 0.5;
  std::snprintf(text, sizeof text, "%d reports, %llu reconnections, longest gap %.0f ms",
                tls.plain_errors, static_cast<unsigned long long>(tls.plain_reconnections),
                tls.plain_longest_gap * 1000);
  out << "| " << a.plain << " plain consumers beside them (20 frames/s) | " << text
      << " | none, none, ≤ 500 ms | " << (plain_met ? "met" : "MISSED") << " |\n";

  const EndlessFrameSender sender;
  const std::size_t idle = peak_rss(1, kToolMaxFrameSize, 0.5);  // port 1: refused at once
  const std::size_t tools = peak_rss(sender.port(), kToolMaxFrameSize, a.rss_seconds);
  const std::size_t library = peak_rss(sender.port(), 0x7FFFFFFF, a.rss_seconds);
  const std::size_t tools_bound = idle + kToolMaxFrameSize + (16u << 20);
  // The frame carries no payload: of its bytes, none is kept.
  const std::size_t library_bound = idle + (16u << 20);
  out << "| peak RSS, one device sending a 2^31 - 1 length then endless bytes, tools' 64 MiB bound "
         "| "
      << mib(tools) << " (idle consumer " << mib(idle) << ") | ≤ idle + 64 MiB + 16 MiB | "
      << (tools <= tools_bound ? "met" : "MISSED") << " |\n";
  out << "| the same under the library's own 2^31 - 1 bound, " << a.rss_seconds << " s | "
      << mib(library) << " | ≤ idle + 16 MiB | " << (library <= library_bound ? "met" : "MISSED")
      << " |\n";

  std::fputs(out.str().c_str(), stdout);
  if (!a.table.empty()) std::ofstream(a.table) << out.str() << "\n";
  curl_global_cleanup();
  return 0;
}
