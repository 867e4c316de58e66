// SPDX-License-Identifier: MIT
// Hostile neighbours: good consumers and one device each of "a 2^31-1 length, then endless
// bytes", "endless empty frames" and "an endless error body", all on one loop, with an
// application timer of 20 ms beside them. Prints one markdown table with the targets: the
// good consumers lose nothing and get no report, and the timer's lateness has p99 <= 50 ms.
//   wenvo-bench-hostile --sim PATH [--good N] [--seconds S] [--max-frame-mib N] [--table FILE]
// --max-frame-mib sets the hostile consumers' maximum frame size (the shipped tools' default
// is 64 MiB); without it they keep the library's.

#include <systemd/sd-event.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "payload.h"
#include "wenvo/consumer.h"

namespace wenvo::bench {
namespace {

constexpr std::uint64_t kSeed = 3;
constexpr std::uint64_t kTickUsec = 20'000;
constexpr double kFrameRate = 20;

struct Good {
  std::unique_ptr<Consumer> consumer;
  std::uint64_t frames = 0;
  std::uint64_t bad_frames = 0;  // out of sequence or corrupted
  std::uint64_t reports = 0;
};

struct Hostile {
  const char* name;
  const char* scenario;
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<Consumer> consumer;
  std::uint64_t frames = 0;
  std::uint64_t reports = 0;
};

// The application's own periodic timer: how late each expiry ran, in ms.
struct AppTimer {
  sd_event_source* source = nullptr;
  std::vector<double> lateness_ms;
  bool measuring = false;

  static int expired(sd_event_source* source, std::uint64_t usec, void* userdata) {
    auto* const self = static_cast<AppTimer*>(userdata);
    const auto now = static_cast<std::uint64_t>(monotonic_seconds() * 1e6);
    if (self->measuring) self->lateness_ms.push_back(static_cast<double>(now - usec) / 1000.0);
    sd_event_source_set_time(source, now + kTickUsec);
    return 0;
  }
};

void connect_good(Good& good, sd_event* loop, int port) {
  good.consumer = std::make_unique<Consumer>(loop);
  good.consumer->set_host("127.0.0.1", port, "admin", "secret", "");
  good.consumer->set_data_callback([&good](const unsigned char* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    if (!sim::verify_payload(kSeed, good.frames, payload).empty()) ++good.bad_frames;
    ++good.frames;
  });
  good.consumer->set_error_callback([&good](int, const char*) { ++good.reports; });
  good.consumer->set_log_callback([](int, const char*) {});
  good.consumer->connect();
}

// With the library's defaults, but the flood guard off for the empty frames (their device
// goes on), and an application that connects again after every report.
void connect_hostile(Hostile& hostile, sd_event* loop, std::size_t max_frame_size) {
  hostile.consumer = std::make_unique<Consumer>(loop);
  Consumer& consumer = *hostile.consumer;
  consumer.set_host("127.0.0.1", hostile.sim->port(), "admin", "secret", "");
  if (max_frame_size != 0) consumer.set_max_frame_size(max_frame_size);
  if (std::string_view(hostile.scenario) == "empties") consumer.set_flood_limit(0);
  consumer.set_data_callback([&hostile](const unsigned char*, std::size_t) { ++hostile.frames; });
  consumer.set_error_callback([&hostile, &consumer](int, const char*) {
    ++hostile.reports;
    consumer.connect();
  });
  consumer.set_log_callback([](int, const char*) {});
  consumer.connect();
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;  // ru_maxrss is in KiB
}

void run_loop(sd_event* loop, double seconds) {
  const double end = monotonic_seconds() + seconds;
  while (monotonic_seconds() < end) {
    if (sd_event_run(loop, 50'000) < 0) die("sd_event_run failed");
  }
}

std::string scenario_file(const std::string& dir, const char* name, const char* scenario) {
  const std::string path = dir + "/" + name;
  FILE* const file = std::fopen(path.c_str(), "w");
  if (!file) die("cannot write " + path);
  std::fprintf(file, "%s\n", scenario);
  std::fclose(file);
  return path;
}

// `max_frame_size` 0: the library's default for the hostile consumers.
int run(const std::string& sim_path, std::size_t good_count, double seconds,
        std::size_t max_frame_size, FILE* out) {
  raise_fd_limit(4 * good_count + 256);
  char dir_template[] = "/tmp/wenvo-bench-hostile-XXXXXX";
  const char* const dir = mkdtemp(dir_template);
  if (!dir) die("mkdtemp");

  const Simulator good_sim(sim_path, {"--seed", std::to_string(kSeed), "--rate", "20",
                                      "--payload-size", "256", "--phase", "spread"});
  std::vector<Hostile> hostiles;
  hostiles.push_back({"2^31-1 then endless bytes", "hex ff ff ff 7f; endless", {}, {}});
  hostiles.push_back({"endless empty frames", "empties", {}, {}});
  hostiles.push_back({"endless error body (500)", "status 500 endless", {}, {}});
  for (std::size_t i = 0; i < hostiles.size(); ++i) {
    Hostile& hostile = hostiles[i];
    const std::string file =
        scenario_file(dir, ("hostile" + std::to_string(i)).c_str(), hostile.scenario);
    hostile.sim =
        std::make_unique<Simulator>(sim_path, std::vector<std::string>{"--scenario", file});
  }

  sd_event* loop = nullptr;
  if (sd_event_new(&loop) < 0) die("sd_event_new");
  std::vector<Good> goods(good_count);
  for (Good& good : goods) connect_good(good, loop, good_sim.port());
  // Every good stream under way before the hostile devices start.
  run_loop(loop, 1.0);
  for (Hostile& hostile : hostiles) connect_hostile(hostile, loop, max_frame_size);

  AppTimer timer;
  std::uint64_t now = 0;
  sd_event_now(loop, CLOCK_MONOTONIC, &now);
  // Accuracy 1 µs: with 0, sd-event may hold the timer up to 250 ms to coalesce wake-ups, which
  // is lateness of sd-event's choosing, not the library's.
  if (sd_event_add_time(loop, &timer.source, CLOCK_MONOTONIC, now + kTickUsec, 1,
                        &AppTimer::expired, &timer) < 0) {
    die("sd_event_add_time");
  }
  sd_event_source_set_enabled(timer.source, SD_EVENT_ON);
  timer.measuring = true;
  std::vector<std::uint64_t> frames_before(goods.size());
  for (std::size_t i = 0; i < goods.size(); ++i) frames_before[i] = goods[i].frames;
  const double started = monotonic_seconds();
  run_loop(loop, seconds);
  const double ran = monotonic_seconds() - started;
  timer.measuring = false;

  std::uint64_t bad = 0;
  std::uint64_t reports = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t floods = 0;
  double fewest = 1e18;  // frames per second of the slowest good consumer while measured
  for (std::size_t i = 0; i < goods.size(); ++i) {
    const Good& good = goods[i];
    const ConsumerStats& stats = good.consumer->stats();
    bad += good.bad_frames;
    reports += good.reports;
    reconnects += stats.transfers_started - 1;
    floods += stats.floods_detected;
    fewest = std::min(fewest, static_cast<double>(good.frames - frames_before[i]) / ran);
  }
  std::vector<double> lateness = timer.lateness_ms;
  const double expected_ticks = ran * 1e6 / static_cast<double>(kTickUsec);
  const double p50 = percentile(lateness, 0.5);
  const double p99 = percentile(lateness, 0.99);
  const double worst = lateness.empty() ? 0 : lateness.back();
  // A good stream at 20 frames/s that lost nothing keeps near its rate.
  const bool clean =
      bad == 0 && reports == 0 && reconnects == 0 && floods == 0 && fewest >= 0.9 * kFrameRate;

  std::fprintf(out,
               "### Hostile neighbours: %zu good consumers at 20 frames/s and three hostile "
               "devices on one loop, %.0f s, the hostile consumers' maximum frame size %s\n\n",
               good_count, ran,
               max_frame_size == 0 ? "the library's default (2^31-1)"
                                   : (std::to_string(max_frame_size >> 20) + " MiB").c_str());
  std::fprintf(out, "| row | figure | target |\n|---|---|---|\n");
  std::fprintf(out,
               "| good consumers: corrupt or missing frames, reports, reconnections, floods | "
               "%" PRIu64 ", %" PRIu64 ", %" PRIu64 ", %" PRIu64
               "; slowest %.1f frames/s | none, none, none, none; ≥ 18 frames/s: %s |\n",
               bad, reports, reconnects, floods, fewest, clean ? "met" : "MISSED");
  std::fprintf(out,
               "| application 20 ms timer: lateness p50 / p99 / max, expiries | %.2f / %.2f / "
               "%.1f ms, %zu of %.0f | p99 ≤ 50 ms: %s |\n",
               p50, p99, worst, lateness.size(), expected_ticks,
               p99 <= 50 ? "met" : "MISSED (the loop was held)");
  for (const Hostile& hostile : hostiles) {
    const ConsumerStats& stats = hostile.consumer->stats();
    std::fprintf(out,
                 "| hostile \"%s\": transfers, frames, error body bytes, last failure | %" PRIu64
                 ", %" PRIu64 ", %" PRIu64 ", %s %d \"%s\" | — |\n",
                 hostile.name, stats.transfers_started, hostile.frames, stats.error_body_bytes,
                 failure_kind_name(stats.last_failure.kind), stats.last_failure.code,
                 stats.last_failure.text);
  }
  std::fprintf(out, "| peak RSS of the process | %.0f MiB | — |\n\n", peak_rss_mib());

  for (Good& good : goods) good.consumer.reset();
  for (Hostile& hostile : hostiles) hostile.consumer.reset();
  sd_event_source_unref(timer.source);
  sd_event_unref(loop);
  for (std::size_t i = 0; i < hostiles.size(); ++i) {
    std::remove((std::string(dir) + "/hostile" + std::to_string(i)).c_str());
  }
  rmdir(dir);
  return 0;
}

}  // namespace
}  // namespace wenvo::bench

int main(int argc, char** argv) {
  std::string sim_path;
  std::string table_path;
  std::size_t good = 50;
  double seconds = 10;
  std::size_t max_frame_size = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--sim" && has_value) {
      sim_path = argv[++i];
    } else if (arg == "--table" && has_value) {
      table_path = argv[++i];
    } else if (arg == "--good" && has_value) {
      good = static_cast<std::size_t>(std::atol(argv[++i]));
    } else if (arg == "--seconds" && has_value) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--max-frame-mib" && has_value) {
      max_frame_size = static_cast<std::size_t>(std::atol(argv[++i])) << 20;
    } else {
      sim_path.clear();
      break;
    }
  }
  if (sim_path.empty() || good == 0 || seconds <= 0) {
    std::fprintf(
        stderr,
        "usage: %s --sim PATH [--good N] [--seconds S] [--max-frame-mib N] [--table FILE]\n",
        argv[0]);
    return 2;
  }
  FILE* const out = table_path.empty() ? stdout : std::fopen(table_path.c_str(), "w");
  if (!out) wenvo::bench::die("cannot write " + table_path);
  const int status = wenvo::bench::run(sim_path, good, seconds, max_frame_size, out);
  if (out != stdout) {
    std::fclose(out);
    // The table goes to the report; the figures also to the terminal.
    if (FILE* const in = std::fopen(table_path.c_str(), "r")) {
      char line[1024];
      while (std::fgets(line, sizeof line, in)) std::fputs(line, stderr);
      std::fclose(in);
    }
  }
  return status;
}
