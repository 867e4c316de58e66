// SPDX-License-Identifier: MIT
// Many consumers against the simulator at 15 frames/s each with 1 KiB payloads, on one
// sd-event loop thread or sharded over several (examples/fleet), with their streams spread
// over a frame interval or all in phase: CPU per frame, load on the loop threads, latency
// from the simulator's send time (carried in the payload) to the data callback, frames late
// by more than one interval, frames missing from a stream's sequence, error reports and
// resident memory per consumer. Then the memory of idle connected consumers.
//
// Usage: wenvo-bench-scale --sim PATH [--table FILE] [--runs 1000x1,5000x2] [--warmup S]
//                          [--measure S]

#include <curl/curl.h>
#include <systemd/sd-event.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bench_support.h"
#include "fleet.h"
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

constexpr double kLateMs = 1000.0 / kRate;  // later than the next frame's send time

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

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

// What the streams of one shard have shown; touched only on that shard's thread.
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
};

// What one process measured; trivially copyable, so a child can hand it over a pipe.
struct Part {
  std::uint64_t frames = 0;
  std::uint64_t late = 0;
  std::uint64_t missing = 0;
  std::uint64_t errors = 0;
  std::uint64_t reconnects = 0;
  double cpu_seconds = 0;
  double busiest_cpu_seconds = 0;
  double wall = 0;
  double rss_growth_bytes = 0;
  Histogram latencies;
};

struct ScaleResult {
  std::size_t consumers = 0;
  std::size_t threads = 0;
  std::size_t processes = 0;
  bool in_phase = false;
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
  double rss_per_consumer_kib = 0;
  std::uint64_t errors = 0;
  std::uint64_t reconnects = 0;
};

// `count` consumers of a fleet on `threads` loop threads in this process.
Part run_part(int port, std::size_t count, std::size_t threads, bool in_phase, double warmup,
              double measure) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto tallies = std::make_unique<ShardTally[]>(threads);
  const std::size_t per_shard = (count + threads - 1) / threads;
  for (std::size_t s = 0; s < threads; ++s) tallies[s].next_seq.assign(per_shard, 0);

  const std::size_t rss_before = wenvo::bench::rss_bytes();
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
                const std::string_view payload(reinterpret_cast<const char*>(data), size);
                const std::uint64_t seq = wenvo::sim::load_u64_le(data);
                std::uint64_t& next = tally.next_seq[slot];
                const std::uint64_t skipped = next != 0 && seq > next ? seq - next : 0;
                next = seq + 1;
                if (!tally.measuring) return;
                ++tally.frames;
                tally.missing += skipped;
                const double latency = static_cast<double>(wenvo::bench::realtime_ns() -
                                                           wenvo::sim::payload_sent_ns(payload)) /
                                       1e6;
                if (latency > kLateMs) ++tally.late;
                tally.latencies.add(latency);
              },
              [&tally](int code, const char* text) {
                if (tally.errors++ < 5) std::fprintf(stderr, "scale: error %d: %s\n", code, text);
              }};
        },
        in_phase ? 0.0 : 1.0 / kRate);
    // Past the flood guard's 10 s grace, so the measured frames take the counting path.
    usleep(static_cast<useconds_t>(warmup * 1e6));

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
    part.rss_growth_bytes =
        static_cast<double>(wenvo::bench::rss_bytes()) - static_cast<double>(rss_before);
    for (const wenvo::ConsumerStats& stats : fleet.stats()) {
      part.reconnects += stats.reconnect_attempts;
    }
  }
  for (std::size_t s = 0; s < threads; ++s) {
    const ShardTally& tally = tallies[s];
    part.frames += tally.frames;
    part.cpu_seconds += tally.cpu_seconds;
    part.busiest_cpu_seconds = std::max(part.busiest_cpu_seconds, tally.cpu_seconds);
    part.late += tally.late;
    part.missing += tally.missing;
    part.errors += tally.errors;
    part.latencies.merge(tally.latencies);
  }
  return part;
}

// The processes of a run, all started at once, each with its share of the consumers and of
// the loop threads: beyond about 6000 consumers one process runs out of descriptors (three
// per consumer: its socket and its multi handle's wake-up socket pair).
std::vector<Part> run_parts(int port, std::size_t count, std::size_t threads, std::size_t processes,
                            bool in_phase, double warmup, double measure) {
  if (processes == 1) return {run_part(port, count, threads, in_phase, warmup, measure)};
  std::vector<std::pair<pid_t, int>> children;
  std::fflush(nullptr);
  for (std::size_t p = 0; p < processes; ++p) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(fds[0]);
      const auto part = std::make_unique<Part>(
          run_part(port, count / processes, threads / processes, in_phase, warmup, measure));
      const bool written = write(fds[1], part.get(), sizeof(Part)) == sizeof(Part);
      std::fflush(nullptr);
      _exit(written ? 0 : 1);
    }
    close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  std::vector<Part> parts(processes);
  for (std::size_t p = 0; p < processes; ++p) {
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

ScaleResult run_scale(const std::string& sim_path, std::size_t count, std::size_t threads,
                      std::size_t processes, bool in_phase, double warmup, double measure) {
  // The simulator's threads each have their own epoll set; enough of them keep its sending
  // off the latency.
  const std::size_t sim_threads = count >= 2500 ? 4 : 2;
  const wenvo::bench::Simulator sim(
      sim_path, {"--rate", "15", "--payload-size", std::to_string(kPayloadSize), "--threads",
                 std::to_string(sim_threads), "--max-connections", std::to_string(count + 16)});
  const std::vector<Part> parts =
      run_parts(sim.port(), count, threads, processes, in_phase, warmup, measure);

  ScaleResult result;
  result.consumers = count;
  result.threads = threads;
  result.processes = processes;
  result.in_phase = in_phase;
  auto latencies = std::make_unique<Histogram>();
  double cpu = 0;
  double wall = 0;
  double rss_growth = 0;
  std::uint64_t frames = 0;
  for (const Part& part : parts) {
    frames += part.frames;
    cpu += part.cpu_seconds;
    wall = std::max(wall, part.wall);
    rss_growth += part.rss_growth_bytes;
    result.busiest_load = std::max(result.busiest_load, part.busiest_cpu_seconds / part.wall);
    result.late += part.late;
    result.missing += part.missing;
    result.errors += part.errors;
    result.reconnects += part.reconnects;
    latencies->merge(part.latencies);
  }
  result.frames_per_second = static_cast<double>(frames) / wall;
  result.expected_per_second = kRate * static_cast<double>(count);
  result.cpu_us_per_frame = frames ? cpu / static_cast<double>(frames) * 1e6 : 0;
  result.core_load = cpu / wall;
  result.latency_median_ms = latencies->percentile(0.5);
  result.latency_p99_ms = latencies->percentile(0.99);
  result.latency_max_ms = latencies->max_ms;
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

// The targets for one run, or nothing.
std::string target_of(const ScaleResult& r) {
  const bool clean = r.errors == 0 && r.reconnects == 0;
  char text[160] = "-";
  if (r.threads == 1 && r.consumers == 1000) {
    std::snprintf(text, sizeof text, "p99 < 5 ms, 0 errors: %s",
                  r.latency_p99_ms < 5 && clean ? "met" : "MISSED");
  } else if (r.threads == 1 && r.consumers == 2500 && r.in_phase) {
    std::snprintf(text, sizeof text, "< 0.6 core, p99 < 5 ms, 0 errors: %s",
                  r.core_load < 0.6 && r.latency_p99_ms < 5 && clean ? "met" : "MISSED");
  } else if (r.threads == 1 && r.consumers == 5000 && r.in_phase) {
    const bool all = r.missing == 0 && r.frames_per_second >= 0.98 * r.expected_per_second;
    std::snprintf(text, sizeof text, "every frame delivered, 0 errors: %s",
                  all && clean ? "met" : "MISSED");
  } else if (r.threads == 2 && r.consumers == 5000 && r.in_phase) {
    std::snprintf(text, sizeof text, "p99 < 5 ms: %s", r.latency_p99_ms < 5 ? "met" : "MISSED");
  } else if (r.threads == 4 && r.consumers == 10000 && r.in_phase) {
    std::snprintf(text, sizeof text, "p99 < 10 ms: %s", r.latency_p99_ms < 10 ? "met" : "MISSED");
  }
  return text;
}

void print_tables(const std::vector<ScaleResult>& results, const IdleResult& idle, double measure,
                  FILE* out) {
  std::fprintf(out,
               "### Scale (15 frames/s each, 1 KiB payloads, %.0f s measured after the flood "
               "guard's grace)\n\n",
               measure);
  std::fprintf(out,
               "| consumers | loop threads | stream phases | frames/s | expected frames/s | late "
               "(> %.0f ms) | missing | CPU µs/frame | loop threads' load (cores) | busiest thread "
               "(cores) | latency p50 (ms) | latency p99 (ms) | latency max (ms) | RSS per "
               "consumer (KiB) | error reports | reconnects | target |\n",
               kLateMs);
  std::fprintf(out, "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const ScaleResult& r : results) {
    const std::string threads =
        std::to_string(r.threads) +
        (r.processes > 1 ? " (" + std::to_string(r.processes) + " processes)" : "");
    std::fprintf(out,
                 "| %zu | %s | %s | %.0f | %.0f | %llu | %llu | %.1f | %.3f | %.3f | %.2f | %.2f | "
                 "%.2f | %.1f | %llu | %llu | %s |\n",
                 r.consumers, threads.c_str(), r.in_phase ? "in phase" : "spread",
                 r.frames_per_second, r.expected_per_second,
                 static_cast<unsigned long long>(r.late),
                 static_cast<unsigned long long>(r.missing), r.cpu_us_per_frame, r.core_load,
                 r.busiest_load, r.latency_median_ms, r.latency_p99_ms, r.latency_max_ms,
                 r.rss_per_consumer_kib, static_cast<unsigned long long>(r.errors),
                 static_cast<unsigned long long>(r.reconnects), target_of(r).c_str());
  }
  // CPU per frame from one loop thread to four, in phase.
  double low = 0;
  double high = 0;
  for (const ScaleResult& r : results) {
    if (!r.in_phase || r.consumers < 5000 || r.cpu_us_per_frame == 0) continue;
    low = low == 0 ? r.cpu_us_per_frame : std::min(low, r.cpu_us_per_frame);
    high = std::max(high, r.cpu_us_per_frame);
  }
  if (low > 0) {
    std::fprintf(out,
                 "\nCPU per frame in phase from 1 to 4 loop threads (5000 and more consumers): "
                 "%.1f to %.1f µs, spread %.2f×; target flat (≤ 1.25×): %s\n",
                 low, high, high / low, high / low <= 1.25 ? "met" : "MISSED");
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

struct Run {
  std::size_t consumers;
  std::size_t threads;
  std::size_t processes;
};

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
  std::string runs_text = "1000x1,2500x1,5000x1,5000x2,10000x4/2";
  double warmup = 11;
  double measure = 5;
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
    } else {
      sim_path.clear();
      break;
    }
  }
  if (sim_path.empty() || measure <= 0 || warmup < 0) {
    std::fprintf(stderr,
                 "usage: %s --sim PATH [--table FILE] [--runs 1000x1,5000x2] [--warmup S] "
                 "[--measure S]\n",
                 argv[0]);
    return 2;
  }
  const std::vector<Run> runs = parse_runs(runs_text);
  std::size_t most = 0;  // consumers in one process
  for (const Run& run : runs) most = std::max(most, run.consumers / run.processes);
  // Three descriptors per consumer here (its socket, and the wake-up socket pair of its
  // multi handle) and one per connection in the simulator, which inherits this.
  const rlim_t needed = 3 * most + 256;
  const rlim_t limit = wenvo::bench::raise_fd_limit(needed);
  if (limit < needed) {
    die("the descriptor limit " + std::to_string(limit) + " is too low for " +
        std::to_string(most) + " consumers");
  }

  std::fprintf(stderr, "scale: idle consumers...\n");
  const auto idle = in_fresh_process<IdleResult>([&] { return run_idle(sim_path, 200); });

  std::vector<ScaleResult> results;
  for (const Run& run : runs) {
    // Spread: the streams have independent phases, like separate devices. In phase: they all
    // send at the same instant, as devices sharing a time base may, and each loop finds a
    // whole burst of sockets readable at once.
    for (const bool in_phase : {false, true}) {
      std::fprintf(stderr, "scale: %zu consumers on %zu loop threads in %zu processes, %s...\n",
                   run.consumers, run.threads, run.processes, in_phase ? "in phase" : "spread");
      results.push_back(in_fresh_process<ScaleResult>([&] {
        return run_scale(sim_path, run.consumers, run.threads, run.processes, in_phase, warmup,
                         measure);
      }));
    }
  }

  FILE* out = stdout;
  if (!table_path.empty()) {
    out = std::fopen(table_path.c_str(), "w");
    if (!out) die("cannot write " + table_path);
  }
  print_tables(results, idle, measure, out);
  if (out != stdout) std::fclose(out);
  return 0;
}
