// Many consumers on one sd-event loop thread against the simulator at 15 frames/s each with
// 1 KiB payloads: CPU per frame, load on the loop thread, latency from the simulator's send
// time (carried in the payload) to the data callback, resident memory per consumer. Then the
// memory of idle connected consumers.
//
// Usage: wenvo-bench-scale --sim PATH [--table FILE] [--counts 1,100,1000] [--warmup S]
//                          [--measure S]

#include <systemd/sd-event.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bench_support.h"
#include "payload.h"
#include "wenvo/consumer.h"

namespace {

using wenvo::bench::die;
using wenvo::bench::monotonic_seconds;

constexpr double kRate = 15;
constexpr std::size_t kPayloadSize = 1024;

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
// once when 0). The simulator paces each stream from its request, so spreading the connects
// over one frame interval gives the streams independent phases, as separate devices have.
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

struct ScaleResult {
  std::size_t consumers = 0;
  bool in_phase = false;
  double frames_per_second = 0;
  double cpu_us_per_frame = 0;
  double core_load = 0;  // CPU seconds per wall second on the loop thread
  double latency_median_ms = 0;
  double latency_p99_ms = 0;
  double latency_max_ms = 0;
  double rss_per_consumer_kib = 0;
  std::uint64_t errors = 0;
  std::uint64_t reconnects = 0;
};

ScaleResult run_scale(const std::string& sim_path, std::size_t count, bool in_phase, double warmup,
                      double measure) {
  // Each simulator thread has its own epoll set; a second keeps its sending off the latency.
  const wenvo::bench::Simulator sim(
      sim_path, {"--rate", "15", "--payload-size", std::to_string(kPayloadSize), "--threads", "2",
                 "--max-connections", std::to_string(count + 16)});
  const EventPtr event = new_event();
  Tally tally;
  tally.latencies_ms.reserve(static_cast<std::size_t>(kRate * (measure + 1) * 1.5) * count);

  const std::size_t rss_before = wenvo::bench::rss_bytes();
  auto consumers =
      make_consumers(event.get(), sim.port(), count, tally, in_phase ? 0.0 : 1.0 / kRate);
  // Past the flood guard's 10 s grace, so the measured frames take the counting path.
  run_loop_for(event.get(), warmup);

  const std::uint64_t frames_before = tally.frames;
  const double cpu_before = wenvo::bench::cpu_seconds();
  const double start = monotonic_seconds();
  tally.measuring = true;
  run_loop_for(event.get(), measure);
  tally.measuring = false;
  const double wall = monotonic_seconds() - start;
  const double cpu = wenvo::bench::cpu_seconds() - cpu_before;
  const std::uint64_t frames = tally.frames - frames_before;
  const std::size_t rss_after = wenvo::bench::rss_bytes();

  ScaleResult result;
  result.consumers = count;
  result.in_phase = in_phase;
  result.frames_per_second = static_cast<double>(frames) / wall;
  result.cpu_us_per_frame = frames ? cpu / static_cast<double>(frames) * 1e6 : 0;
  result.core_load = cpu / wall;
  result.latency_median_ms = wenvo::bench::percentile(tally.latencies_ms, 0.5);
  result.latency_p99_ms = wenvo::bench::percentile(tally.latencies_ms, 0.99);
  result.latency_max_ms = tally.latencies_ms.empty() ? 0 : tally.latencies_ms.back();
  result.rss_per_consumer_kib = (static_cast<double>(rss_after) - static_cast<double>(rss_before)) /
                                1024.0 / static_cast<double>(count);
  result.errors = tally.errors;
  for (const auto& consumer : consumers) result.reconnects += consumer->stats().reconnect_attempts;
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

void print_tables(const std::vector<ScaleResult>& results, const IdleResult& idle, double measure,
                  FILE* out) {
  std::fprintf(out,
               "### Scale on one loop thread (15 frames/s each, 1 KiB payloads, %.0f s measured "
               "after the flood guard's grace)\n\n",
               measure);
  std::fprintf(out,
               "| consumers | stream phases | frames/s | CPU µs/frame | loop thread load (cores) | "
               "latency median (ms) | latency p99 (ms) | latency max (ms) | RSS per consumer (KiB) "
               "| errors | reconnects | target |\n");
  std::fprintf(out, "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const ScaleResult& r : results) {
    std::string target = "-";
    if (r.consumers >= 1000) {
      const bool met = r.core_load < 1.0 && r.latency_p99_ms < 5.0;
      target = met ? "< 1 core, p99 < 5 ms: met" : "< 1 core, p99 < 5 ms: MISSED";
    }
    std::fprintf(
        out, "| %zu | %s | %.0f | %.1f | %.3f | %.2f | %.2f | %.2f | %.1f | %llu | %llu | %s |\n",
        r.consumers, r.in_phase ? "all in phase" : "spread", r.frames_per_second,
        r.cpu_us_per_frame, r.core_load, r.latency_median_ms, r.latency_p99_ms, r.latency_max_ms,
        r.rss_per_consumer_kib, static_cast<unsigned long long>(r.errors),
        static_cast<unsigned long long>(r.reconnects), target.c_str());
  }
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

std::vector<std::size_t> parse_counts(const std::string& text) {
  std::vector<std::size_t> counts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma - start);
    const std::size_t count = std::strtoull(item.c_str(), nullptr, 10);
    if (count == 0) die("bad --counts entry '" + item + "'");
    counts.push_back(count);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sim_path;
  std::string table_path;
  std::string counts_text = "1,100,1000";
  double warmup = 11;
  double measure = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--sim" && has_value) {
      sim_path = argv[++i];
    } else if (arg == "--table" && has_value) {
      table_path = argv[++i];
    } else if (arg == "--counts" && has_value) {
      counts_text = argv[++i];
    } else if (arg == "--warmup" && has_value) {
      warmup = std::atof(argv[++i]);
    } else if (arg == "--measure" && has_value) {
      measure = std::atof(argv[++i]);
    } else {
      sim_path.clear();
      break;
    }
  }
  if (sim_path.empty() || measure <= 0 || warmup < 0) {
    std::fprintf(stderr,
                 "usage: %s --sim PATH [--table FILE] [--counts 1,100,1000] [--warmup S] "
                 "[--measure S]\n",
                 argv[0]);
    return 2;
  }
  const std::vector<std::size_t> counts = parse_counts(counts_text);
  std::size_t most = 0;
  for (const std::size_t count : counts) most = std::max(most, count);
  // A socket per consumer here and one per connection in the simulator, which inherits this.
  const rlim_t limit = wenvo::bench::raise_fd_limit();
  if (limit < most + 64) {
    die("the descriptor limit " + std::to_string(limit) + " is too low for " +
        std::to_string(most) + " consumers");
  }

  std::fprintf(stderr, "scale: idle consumers...\n");
  const auto idle = in_fresh_process<IdleResult>([&] { return run_idle(sim_path, 200); });

  std::vector<ScaleResult> results;
  for (const std::size_t count : counts) {
    std::fprintf(stderr, "scale: %zu consumers...\n", count);
    results.push_back(in_fresh_process<ScaleResult>(
        [&] { return run_scale(sim_path, count, false, warmup, measure); }));
  }
  // Streams that all send at the same instant, as devices sharing a time base may: the loop
  // then finds a whole burst of sockets readable at once.
  std::fprintf(stderr, "scale: %zu consumers in phase...\n", most);
  results.push_back(in_fresh_process<ScaleResult>(
      [&] { return run_scale(sim_path, most, true, warmup, measure); }));

  FILE* out = stdout;
  if (!table_path.empty()) {
    out = std::fopen(table_path.c_str(), "w");
    if (!out) die("cannot write " + table_path);
  }
  print_tables(results, idle, measure, out);
  if (out != stdout) std::fclose(out);
  return 0;
}
