// SPDX-License-Identifier: MIT
// wenvo-soak: hours of streaming from the device simulator into a few Consumers on one loop,
// with the simulator restarted every few minutes on the same port. Prints, once a minute,
// the process's descriptors, epoll registrations and resident memory and the frames of that
// minute, and a summary at the end. Not part of the test suite.
//
//   wenvo-soak [--minutes M] [--restart-every SECONDS] [--consumers N] [--rate FPS]
//              [--payload-size N|MIN-MAX] [--report-every SECONDS]
//
// Exits 1 when a payload failed verification or the stream stopped for good.

#include <systemd/sd-event.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "device_sim.h"
#include "loop.h"
#include "payload.h"
#include "process.h"
#include "wenvo/consumer.h"

namespace {

using namespace std::chrono_literals;
using wenvo::test::DeviceSim;
using wenvo::test::SteadyClock;

// Passed to the simulator as --seed and to verify_payload() in the data callback. Both sides must
// use the same value, or intact payloads would count as bad.
constexpr std::uint64_t kSeed = 17;

// Durations are in seconds except `minutes`. The rate and payload size stay text because they are
// handed to the simulator as they are, without being parsed here.
struct Settings {
  double minutes = 60;
  double restart_every = 180;
  int consumers = 8;
  std::string rate = "15";  // below the flood guard's 20 frames a second
  std::string payload_size = "64-1024";
  double report_every = 60;
};

// Exit status 2 keeps a bad command line apart from a failed run, which exits 1.
[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: wenvo-soak [--minutes M] [--restart-every SECONDS] [--consumers N]\n"
               "                  [--rate FPS] [--payload-size N|MIN-MAX] [--report-every S]\n");
  std::exit(2);
}

// Arguments are read in pairs, so a name without a value ends in usage(), whatever the name is. A
// repeated option keeps its last value.
Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (name == "--minutes") {
      // atof() gives 0 for text that is not a number, which the check after the loop rejects.
      s.minutes = std::atof(value);
    } else if (name == "--restart-every") {
      s.restart_every = std::atof(value);
    } else if (name == "--consumers") {
      s.consumers = std::atoi(value);
    } else if (name == "--rate") {
      s.rate = value;
    } else if (name == "--payload-size") {
      s.payload_size = value;
    } else if (name == "--report-every") {
      s.report_every = std::atof(value);
    } else {
      usage();
    }
  }
  // A period of zero would never move its deadline forward, so the main loop would restart or
  // report on every pass.
  if (s.minutes <= 0 || s.restart_every <= 0 || s.consumers <= 0 || s.report_every <= 0) usage();
  return s;
}

// Held through a unique_ptr because the callbacks keep a raw pointer to it: the vector may grow
// and move its elements, but the Client stays at its address.
struct Client {
  std::unique_ptr<wenvo::Consumer> consumer;
  std::uint64_t next_seq = 0;  // expected sequence number of the next payload
  std::uint64_t frames = 0;
  std::uint64_t bad = 0;
  std::uint64_t connections = 0;
  std::uint64_t errors = 0;
  bool needs_connect = false;  // set by the error callback, acted on outside the callbacks
};

struct Totals {
  std::uint64_t frames = 0;
  std::uint64_t bad = 0;
  std::uint64_t errors = 0;
  std::uint64_t reconnects = 0;
};

// Reads the reconnection count from the live consumers, so it must run before the clients are
// cleared.
Totals totals(const std::vector<std::unique_ptr<Client>>& clients) {
  Totals t;
  for (const auto& c : clients) {
    t.frames += c->frames;
    t.bad += c->bad;
    t.errors += c->errors;
    t.reconnects += c->consumer->stats().reconnect_attempts;
  }
  return t;
}

// A consumer of the simulator at `port` that checks each payload's sequence and contents and
// connects again after a report.
std::unique_ptr<Client> make_client(sd_event* loop, int port) {
  auto client = std::make_unique<Client>();
  client->consumer = std::make_unique<wenvo::Consumer>(loop);
  client->consumer->set_host("127.0.0.1", port, "", "", "");
  Client* const c = client.get();
  // A payload too short to hold a sequence number is given the expected one, so the order check
  // passes and the verdict is left to verify_payload().
  c->consumer->set_data_callback([c](const unsigned char* data, size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    // Each response starts at sequence 0; a 0 marks a new connection.
    const std::uint64_t seq =
        size >= wenvo::sim::kPayloadHeaderSize
            ? wenvo::sim::load_u64_le(reinterpret_cast<const std::uint8_t*>(data))
            : c->next_seq;
    if (seq == 0) ++c->connections;
    // Counts failed checks, not payloads: one that is out of order and also damaged adds two.
    if (seq != 0 && seq != c->next_seq) ++c->bad;
    if (!wenvo::sim::verify_payload(kSeed, seq, payload).empty()) ++c->bad;
    // Follows the number just received, so a gap counts once: if 5 was expected and 7 arrives,
    // `bad` grows by one and 8 is then accepted.
    c->next_seq = seq + 1;
    ++c->frames;
  });
  c->consumer->set_error_callback([c](int code, const char* text) {
    ++c->errors;
    std::printf("soak: error %d: %s; connecting again\n", code, text);
    std::fflush(stdout);
    c->needs_connect = true;
  });
  c->consumer->connect();
  return client;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  try {
    const std::vector<std::string> sim_args = {"--seed",         std::to_string(kSeed),
                                               "--rate",         settings.rate,
                                               "--payload-size", settings.payload_size};
    // Started without --port; the port it reports is reused for each later simulator, since the
    // consumers are given their address only once.
    auto sim = std::make_unique<DeviceSim>(sim_args);
    const int port = sim->port();
    auto restart = [&] {
      // The old simulator has to go first. Assigning alone would build the new one while the old
      // still held the port.
      sim.reset();
      std::vector<std::string> args = sim_args;
      args.insert(args.end(), {"--port", std::to_string(port)});
      sim = std::make_unique<DeviceSim>(args);
    };

    // Declared before the clients, so that an exception destroys the consumers while their loop
    // still exists.
    wenvo::test::LoopPtr loop = wenvo::test::new_loop();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < settings.consumers; ++i) {
      auto client = make_client(loop.get(), port);
      clients.push_back(std::move(client));
    }

    const auto start = SteadyClock::now();
    const auto end = start + std::chrono::duration<double>(settings.minutes * 60);
    const auto restart_period = std::chrono::duration<double>(settings.restart_every);
    const auto report_period = std::chrono::duration<double>(settings.report_every);
    auto next_restart = start + std::chrono::duration_cast<SteadyClock::duration>(restart_period);
    auto next_report = start + std::chrono::duration_cast<SteadyClock::duration>(report_period);
    std::uint64_t restarts = 0;
    std::uint64_t frames_at_last_report = 0;
    // Taken after the simulator, the loop and the consumers exist, so the baseline already
    // includes them.
    const int fds_at_start = wenvo::test::open_fd_count();
    const long rss_at_start = wenvo::test::resident_kib();
    long rss_max = rss_at_start;
    int fds_max = fds_at_start;
    // Stays at this value if the run ends before the first report; the summary then prints 0.
    std::uint64_t min_frames_per_report = UINT64_MAX;

    std::printf(
        "soak: %d consumers, rate %s, payloads %s bytes, simulator restarted every %g s, "
        "for %g min; start: %d fds, %ld KiB\n",
        settings.consumers, settings.rate.c_str(), settings.payload_size.c_str(),
        settings.restart_every, settings.minutes, fds_at_start, rss_at_start);
    std::printf("soak: %8s %6s %6s %10s %12s %12s %8s %8s %6s\n", "minutes", "fds", "epoll",
                "rss_KiB", "frames/int", "frames", "restarts", "reconn", "bad");
    std::fflush(stdout);

    while (SteadyClock::now() < end) {
      // Waits at most 100 ms, so the deadlines below are checked even when no events arrive.
      if (sd_event_run(loop.get(), 100'000) < 0) throw std::runtime_error("sd_event_run failed");
      for (const auto& c : clients) {
        if (c->needs_connect) {
          // Cleared before connecting, so that a report raised during connect() would not be lost.
          c->needs_connect = false;
          c->consumer->connect();
        }
      }
      const auto now = SteadyClock::now();
      if (now >= next_restart) {
        restart();
        ++restarts;
        // Advances from the planned time, not from `now`, so delays do not add up: with 180 s,
        // restarts fall due at 180, 360 and 540 s.
        next_restart += std::chrono::duration_cast<SteadyClock::duration>(restart_period);
      }
      if (now >= next_report) {
        const Totals t = totals(clients);
        const int fds = wenvo::test::open_fd_count();
        const long rss = wenvo::test::resident_kib();
        // The maxima are sampled only at reports, so a short peak between two of them goes unseen.
        fds_max = std::max(fds_max, fds);
        rss_max = std::max(rss_max, rss);
        // The totals are cumulative, so the interval's share is the difference. With the defaults,
        // 8 consumers at 15 frames a second for 60 s give about 7200, less what restarts cost.
        const std::uint64_t frames = t.frames - frames_at_last_report;
        min_frames_per_report = std::min(min_frames_per_report, frames);
        frames_at_last_report = t.frames;
        std::printf("soak: %8.1f %6d %6d %10ld %12" PRIu64 " %12" PRIu64 " %8" PRIu64 " %8" PRIu64
                    " %6" PRIu64 "\n",
                    std::chrono::duration<double>(now - start).count() / 60, fds,
                    wenvo::test::epoll_registrations(loop.get()), rss, frames, t.frames, restarts,
                    t.reconnects, t.bad);
        std::fflush(stdout);
        next_report += std::chrono::duration_cast<SteadyClock::duration>(report_period);
      }
    }

    const Totals t = totals(clients);
    std::uint64_t connections = 0;
    for (const auto& c : clients) connections += c->connections;
    const int fds_at_end = wenvo::test::open_fd_count();
    const long rss_at_end = wenvo::test::resident_kib();
    // The consumers use the loop, so they are destroyed before its last reference is dropped and
    // checked below.
    clients.clear();
    sim.reset();
    const bool loop_clean = wenvo::test::freed_by_last_unref(std::move(loop));
    std::printf(
        "soak: done after %g min: %" PRIu64 " frames (%" PRIu64 " bad), %" PRIu64
        " connections, %" PRIu64 " reconnection attempts, %" PRIu64 " error reports, %" PRIu64
        " simulator restarts; fds %d at start, %d at end, %d at most; rss %ld KiB at start, "
        "%ld at end, %ld at most; fewest frames in an interval %" PRIu64 "; loop clean: %s\n",
        settings.minutes, t.frames, t.bad, connections, t.reconnects, t.errors, restarts,
        fds_at_start, fds_at_end, fds_max, rss_at_start, rss_at_end, rss_max,
        min_frames_per_report == UINT64_MAX ? 0 : min_frames_per_report, loop_clean ? "yes" : "no");
    // Error reports and reconnections do not fail the run, since restarts are expected to cause
    // them. A bad payload, no frames at all or a loop that outlives its last reference does.
    return t.bad == 0 && loop_clean && t.frames > 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 1;
  }
}
