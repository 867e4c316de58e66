// SPDX-License-Identifier: MIT
// wenvo-fleet: streams from many devices on several loop threads and prints one summary.
//
//   wenvo-fleet --host HOST --port PORT --devices N [--threads T] [--seconds S]
//               [--user NAME] [--password TEXT] [--serial SERIAL] [--spread SECONDS]
//               [--metrics-file PATH] [--metrics-interval SECONDS]
//
// The N devices are N connections to HOST:PORT (a simulator, or a gateway in front of a
// fleet); a real deployment would list its devices instead. Devices are sharded over T
// sd-event loops, one thread each (default: one per two cores, at least one). With
// --metrics-file, every device's counters, state and last-frame age are written to PATH in
// the Prometheus text format (labelled device="SERIAL", or "SERIAL/i" when N devices share a
// serial), replaced atomically every --metrics-interval seconds (default 15) and at the end.

#include <curl/curl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fleet.h"
#include "metrics.h"

namespace {

// What one shard has seen; touched only on that shard's thread.
struct ShardTally {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  double cpu_seconds = 0;
};

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --host HOST --port PORT --devices N [--threads T] [--seconds S] "
               "[--user NAME] [--password TEXT] [--serial SERIAL] [--spread SECONDS] "
               "[--metrics-file PATH] [--metrics-interval SECONDS]\n",
               program);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  wenvo::fleet::Device device;
  std::size_t count = 0;
  std::size_t threads = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN) / 2);
  double seconds = 10;
  double spread = 0;
  std::string metrics_file;
  double metrics_interval = 15;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage(argv[0]);
    const char* const value = argv[++i];
    if (arg == "--host") {
      device.host = value;
    } else if (arg == "--port") {
      device.port = std::atoi(value);
    } else if (arg == "--devices") {
      count = std::strtoull(value, nullptr, 10);
    } else if (arg == "--threads") {
      threads = std::strtoull(value, nullptr, 10);
    } else if (arg == "--seconds") {
      seconds = std::atof(value);
    } else if (arg == "--user") {
      device.username = value;
    } else if (arg == "--password") {
      device.password = value;
    } else if (arg == "--serial") {
      device.serial = value;
    } else if (arg == "--spread") {
      spread = std::atof(value);
    } else if (arg == "--metrics-file") {
      metrics_file = value;
    } else if (arg == "--metrics-interval") {
      metrics_interval = std::atof(value);
      if (!(metrics_interval >= 0.1)) usage(argv[0]);
    } else {
      usage(argv[0]);
    }
  }
  if (device.host.empty() || device.port <= 0 || count == 0 || threads == 0) usage(argv[0]);

  // A socket per device.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<ShardTally> tallies(threads);
  {
    const std::vector<wenvo::fleet::Device> devices(count, device);
    wenvo::fleet::Fleet fleet(
        devices, threads,
        [&tallies](std::size_t shard, std::size_t number) {
          ShardTally& tally = tallies[shard];
          return wenvo::fleet::Callbacks{[&tally](const unsigned char*, size_t size) {
                                           ++tally.frames;
                                           tally.bytes += size;
                                         },
                                         [&tally, number](int code, const char* text) {
                                           ++tally.errors;
                                           std::fprintf(stderr, "device %zu: error %d: %s\n",
                                                        number, code, text);
                                         }};
        },
        spread);
    // Counting starts once every shard has connected its devices.
    std::vector<double> cpu_start(threads);
    fleet.on_each_shard([&](std::size_t s) {
      tallies[s] = {};
      cpu_start[s] = thread_cpu_seconds();
    });
    // The `device` label of each device's metrics: its serial, numbered when devices share one.
    std::vector<std::string> labels(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string serial = device.serial.empty() ? "device" : device.serial;
      labels[i] = count == 1 ? serial : serial + "/" + std::to_string(i);
    }
    const auto write_metrics = [&] {
      if (metrics_file.empty()) return;
      const std::vector<wenvo::ConsumerStats> stats = fleet.stats();
      std::vector<wenvo::metrics::Sample> samples;
      for (std::size_t i = 0; i < stats.size(); ++i) samples.push_back({labels[i], stats[i]});
      const std::string error = wenvo::metrics::write_atomically(
          metrics_file, wenvo::metrics::format(samples, wenvo::metrics::monotonic_usec()));
      if (!error.empty())
        std::fprintf(stderr, "cannot write the metrics file: %s\n", error.c_str());
    };
    const double start = monotonic_seconds();
    double next_metrics = start;
    while (monotonic_seconds() - start < seconds) {
      if (monotonic_seconds() >= next_metrics) {
        write_metrics();
        next_metrics += metrics_interval;
      }
      usleep(std::min(100'000.0, metrics_interval * 1e6));
    }
    write_metrics();
    fleet.on_each_shard(
        [&](std::size_t s) { tallies[s].cpu_seconds = thread_cpu_seconds() - cpu_start[s]; });
    const double wall = monotonic_seconds() - start;

    ShardTally total;
    for (std::size_t s = 0; s < threads; ++s) {
      const ShardTally& t = tallies[s];
      std::printf("shard %zu: %llu frames, %.1f MB, %llu errors, %.2f cores\n", s,
                  static_cast<unsigned long long>(t.frames), static_cast<double>(t.bytes) / 1e6,
                  static_cast<unsigned long long>(t.errors), t.cpu_seconds / wall);
      total.frames += t.frames;
      total.bytes += t.bytes;
      total.errors += t.errors;
      total.cpu_seconds += t.cpu_seconds;
    }
    std::printf(
        "fleet: %zu devices on %zu threads, %.0f frames/s, %.1f MB/s, %.1f us CPU per "
        "frame, %llu errors\n",
        count, threads, static_cast<double>(total.frames) / wall,
        static_cast<double>(total.bytes) / wall / 1e6,
        total.frames ? total.cpu_seconds / static_cast<double>(total.frames) * 1e6 : 0.0,
        static_cast<unsigned long long>(total.errors));
  }
  curl_global_cleanup();
  return 0;
}
