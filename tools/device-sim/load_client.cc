// SPDX-License-Identifier: MIT
// wenvo-sim-load: opens many concurrent streams with libcurl's multi interface, checks every
// payload and reports throughput and send-to-receive latency. For measuring the simulator.
#include <curl/curl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "frame_codec.h"
#include "payload.h"

namespace {

using wenvo::tools::realtime_ns;

// Measures a frame stream by running one transfer per client on a single curl multi handle, all
// driven from the main thread, so the latency list they share needs no lock. libcurl passes
// received bytes to on_data(), which cuts them into payloads, checks them and updates that
// client's counters. run_transfers() pumps the handle until the deadline or until no stream is
// left, and main() then adds up the clients and prints the result. libcurl and the clients hold
// raw pointers, so each Client and the latency list must stay in place while transfers run.
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

// State of one stream. It lives on the heap because libcurl keeps its address, which must not
// change when the vector of clients grows.
struct Client {
  std::unique_ptr<CURL, EasyDeleter> easy;
  wenvo::codec::FrameDecoder decoder;
  std::vector<std::string> payloads;
  // Payloads received so far, and so also the index expected for the next one.
  std::uint64_t frames = 0;
  std::uint64_t bad = 0;
  // The first thing that went wrong, or how the transfer ended; empty while the stream is running
  // well.
  std::string error;
  std::uint64_t seed = 1;
  std::vector<std::uint32_t>* latencies_us = nullptr;
  bool done = false;
};

// A call may deliver part of a frame or several frames, so the decoder carries the remainder over
// from one call to the next.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Client*>(user);
  const std::size_t n = size * count;
  c->payloads.clear();
  const std::string error = c->decoder.feed(std::string_view(data, n), c->payloads);
  if (!error.empty() && c->error.empty()) c->error = error;
  // Read once per call: all payloads completed by the same chunk share one receive time.
  const std::uint64_t now = realtime_ns();
  for (const std::string& p : c->payloads) {
    if (!wenvo::sim::verify_payload(c->seed, c->frames, p).empty()) ++c->bad;
    const std::uint64_t sent = wenvo::sim::payload_sent_ns(p);
    // Zero counts as no send time. The second test keeps the unsigned subtraction from wrapping
    // when the sender's clock is ahead.
    if (sent != 0 && now >= sent) {
      // Nanoseconds to microseconds, 2500000 becoming 2500, capped at the largest 32-bit value,
      // about 71 minutes.
      c->latencies_us->push_back(
          static_cast<std::uint32_t>(std::min<std::uint64_t>((now - sent) / 1000, UINT32_MAX)));
    }
    ++c->frames;
  }
  // libcurl aborts a transfer when the callback returns another number, so a decoding error is
  // recorded and the stream goes on.
  return n;
}

// User plus system time of the whole process; main() uses the difference of two readings.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int usage() {
  std::fputs(
      "usage: wenvo-sim-load --url URL [--clients N] [--seconds S] [--seed N]\n"
      "Streams URL from N concurrent connections for S seconds, verifies every payload\n"
      "against the seed and prints frames/s, latency percentiles and errors.\n"
      "Exit 0 when every client stayed connected and every payload verified.\n",
      stderr);
  return 2;
}

struct LoadOptions {
  std::string url;
  long clients = 100;
  double seconds = 10;
  std::uint64_t seed = 1;
};

// "--name value" pairs; false on anything else.
bool parse_load_options(int argc, char** argv, LoadOptions& o) {
  // argc includes the program name, so whole pairs make it odd: three options give 7.
  if (argc % 2 == 0) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--url") {
      o.url = value;
    } else if (name == "--clients") {
      o.clients = std::strtol(value, nullptr, 10);
    } else if (name == "--seconds") {
      o.seconds = std::strtod(value, nullptr);
    } else if (name == "--seed") {
      o.seed = std::strtoull(value, nullptr, 10);
    } else {
      return false;
    }
  }
  // Text that is not a number parses as 0, which is refused here for clients and seconds.
  return !o.url.empty() && o.clients > 0 && o.seconds > 0;
}

// Runs the transfers until all have ended or `deadline`; returns how many ended.
long run_transfers(CURLM* multi, std::chrono::steady_clock::time_point deadline) {
  int running = 0;
  long ended = 0;
  do {
    curl_multi_perform(multi, &running);
    int queued = 0;
    // Drained on each round, before the loop condition is tested, so streams that end in the last
    // round are counted too.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Client* c = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &c);
      c->done = true;
      ++ended;
      // A stream that closes normally gets curl's text for success here, so it also counts as an
      // error: clients are expected to stay connected.
      if (c->error.empty()) c->error = curl_easy_strerror(msg->data.result);
    }
    // Wakes on socket activity or after 100 ms, so the deadline can be overrun slightly; main()
    // divides by the measured time.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running > 0 && std::chrono::steady_clock::now() < deadline);
  return ended;
}

}  // namespace

int main(int argc, char** argv) {
  LoadOptions o;
  if (!parse_load_options(argc, argv, o)) return usage();
  const std::string& url = o.url;
  const long clients = o.clients;
  const double seconds = o.seconds;
  const std::uint64_t seed = o.seed;

  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Each stream needs a descriptor. If the limit cannot be raised, the run goes on and failed
    // connections show up as errors.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, clients);

  std::vector<std::uint32_t> latencies;
  std::vector<std::unique_ptr<Client>> all;
  for (long i = 0; i < clients; ++i) {
    auto c = std::make_unique<Client>();
    c->seed = seed;
    c->latencies_us = &latencies;
    c->easy.reset(curl_easy_init());
    CURL* e = c->easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, c.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, c.get());
    // Limits connecting only; an established stream may run until the deadline.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_multi_add_handle(multi.get(), e);
    all.push_back(std::move(c));
  }

  // Adding handles starts no transfer, so the time to connect is part of the measurement.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  const double cpu_start = cpu_seconds();
  const long ended_early = run_transfers(
      multi.get(), std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;

  std::uint64_t frames = 0;
  std::uint64_t bad = 0;
  long errors = 0;
  std::string first_error;
  for (const auto& c : all) {
    frames += c->frames;
    bad += c->bad;
    if (!c->error.empty()) {
      ++errors;
      if (first_error.empty()) first_error = c->error;
    }
    // Easy handles must leave the multi handle before they are cleaned up.
    curl_multi_remove_handle(multi.get(), c->easy.get());
  }
  std::sort(latencies.begin(), latencies.end());
  // Takes the sample at rank p * (n - 1), rounded down, from the sorted list: with 4 samples p50
  // is index 1. Microseconds become milliseconds.
  auto pct = [&](double p) -> double {
    if (latencies.empty()) return 0;
    return latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))] /
           1000.0;
  };
  // CPU is relative to one core, so several busy threads could exceed 100%.
  std::printf(
      "clients %ld, seconds %.1f, frames %llu (%.0f/s), bad payloads %llu, streams ended %ld, "
      "errors %ld%s%s\nlatency ms p50 %.2f p99 %.2f max %.2f; load client cpu %.1f%%\n",
      clients, elapsed, static_cast<unsigned long long>(frames),
      static_cast<double>(frames) / elapsed, static_cast<unsigned long long>(bad), ended_early,
      errors, first_error.empty() ? "" : " first: ", first_error.c_str(), pct(0.5), pct(0.99),
      pct(1.0), 100.0 * cpu / elapsed);
  curl_global_cleanup();
  return bad == 0 && errors == 0 && ended_early == 0 ? 0 : 1;
}
