// SPDX-License-Identifier: MIT
// wenvo-fleet: streams from many devices on several loop threads and prints one summary.
//
//   wenvo-fleet --host HOST --port PORT --devices N [--threads T] [--seconds S]
//               [--user NAME] [--password TEXT] [--serial SERIAL] [--spread SECONDS]
//               [--metrics-file PATH] [--metrics-interval SECONDS]
//   wenvo-fleet --device-list FILE [--shard K/N] [...]
//   ... [--publish URL[,URL...] [--subject TEMPLATE] [--publish-credentials FILE]
//        [--publish-max-pending N] [--publish-ack-timeout S] [--create-stream NAME]
//        [--stream-replicas N]]
//
// The N devices are N connections to HOST:PORT (a simulator, or a gateway in front of a
// fleet), or the devices of a list, one "HOST PORT SERIAL" a line; with --shard K/N only
// those whose serial hashes into share K (FNV-1a 64 mod N), so N hosts running the same list
// split it. Devices are sharded over T sd-event loops, one thread each (default: one per two
// cores, at least one). With --publish every frame goes to NATS JetStream, through one
// connection per loop; a loop's devices pause while its broker connection lags.
// With --metrics-file, every device's counters, state and last-frame age are written to PATH in
// the Prometheus text format (labelled device="SERIAL", or "SERIAL/i" when N devices share a
// serial), replaced atomically every --metrics-interval seconds (default 15) and at the end.

#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "device_feed.h"
#include "fleet.h"
#include "metrics.h"
#include "nats_sink.h"
#include "publish_options.h"
#include "shard.h"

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

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

using wenvo::tools::monotonic_seconds;

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --host HOST --port PORT --devices N [--threads T] [--seconds S] "
               "[--user NAME] [--password TEXT] [--serial SERIAL] [--spread SECONDS] "
               "[--metrics-file PATH] [--metrics-interval SECONDS] [--max-frame-size N]\n"
               "       %s --device-list FILE [--shard K/N] [...]\n"
               "       ... [--publish URL[,URL...] [--subject TEMPLATE] "
               "[--publish-credentials FILE] [--publish-max-pending N] "
               "[--publish-ack-timeout S] [--create-stream NAME] [--stream-replicas N]]\n",
               program, program);
  std::exit(2);
}

[[noreturn]] void refuse(const char* program, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", program, error.c_str());
  usage(program);
}

// "HOST PORT SERIAL" a line; blank lines and lines from '#' are skipped.
std::vector<wenvo::fleet::Device> read_device_list(const char* path, const char* program) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", program, path, std::strerror(errno));
    std::exit(2);
  }
  std::vector<wenvo::fleet::Device> devices;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    wenvo::fleet::Device device;
    if (!(fields >> device.host)) continue;
    std::string rest;
    if (!(fields >> device.port >> device.serial) || fields >> rest || device.port <= 0 ||
        device.port > 65535) {
      std::fprintf(stderr, "%s: %s:%d: expected HOST PORT SERIAL\n", program, path, number);
      std::exit(2);
    }
    devices.push_back(device);
  }
  return devices;
}

// One device's feed, made once its loop's publisher is; empty without publishing.
using FeedSlot = std::shared_ptr<std::optional<wenvo::feed::DeviceFeed>>;

// One loop's publishing: its publisher, the consumers it pauses and their feeds, in the order
// of the loop's consumers; touched only on that loop's thread.
struct ShardPublisher {
  std::optional<wenvo::feed::Publisher> publisher;
  std::vector<wenvo::Consumer*> consumers;
  std::vector<std::pair<FeedSlot, std::size_t>> feeds;  // with the device's index in `devices`
};

}  // namespace

int main(int argc, char** argv) {
  wenvo::fleet::Device device;
  std::size_t count = 0;
  std::size_t threads = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN) / 2);
  double seconds = 10;
  double spread = 0;
  const char* device_list = nullptr;
  wenvo::feed::PublishOptions publish;
  std::string metrics_file;
  double metrics_interval = 15;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (bool* const flag = wenvo::feed::publish_flag(arg, publish)) {
      *flag = true;
      continue;
    }
    if (i + 1 >= argc) usage(argv[0]);
    const char* const value = argv[++i];
    if (std::string error; wenvo::feed::parse_publish_option(arg, value, publish, error)) {
      if (!error.empty()) refuse(argv[0], error);
      continue;
    }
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
    } else if (arg == "--device-list") {
      device_list = value;
    } else if (arg == "--metrics-file") {
      metrics_file = value;
    } else if (arg == "--max-frame-size") {
      char* end = nullptr;
      errno = 0;
      device.max_frame_size = std::strtoull(value, &end, 10);
      if (errno != 0 || *end != '\0' || end == value || device.max_frame_size == 0) usage(argv[0]);
    } else if (arg == "--metrics-interval") {
      metrics_interval = std::atof(value);
      if (!(metrics_interval >= 0.1)) usage(argv[0]);
    } else {
      usage(argv[0]);
    }
  }
  // Every device has a serial to publish under: the list's, or --serial (maybe empty) for all.
  if (const std::string error = wenvo::feed::check_publish_options(publish, true); !error.empty()) {
    refuse(argv[0], error);
  }
  std::vector<wenvo::fleet::Device> devices;
  if (device_list != nullptr) {
    devices = read_device_list(device_list, argv[0]);
    // The list names the devices; --user and --password apply to all of them.
    for (wenvo::fleet::Device& listed : devices) {
      listed.username = device.username;
      listed.password = device.password;
      listed.max_frame_size = device.max_frame_size;
    }
  } else {
    if (device.host.empty() || device.port <= 0 || count == 0) usage(argv[0]);
    devices.assign(count, device);
  }
  if (threads == 0) usage(argv[0]);
  // The number of each device in the whole list, whatever share this instance takes.
  std::vector<std::size_t> numbers;
  if (const std::optional<wenvo::sink::Shard>& shard = publish.shard) {
    std::vector<wenvo::fleet::Device> taken;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (!shard->takes(devices[i].serial)) continue;
      taken.push_back(devices[i]);
      numbers.push_back(i);
    }
    std::fprintf(stderr, "share %" PRIu64 "/%" PRIu64 ": %zu of %zu devices\n", shard->index,
                 shard->count, taken.size(), devices.size());
    devices = std::move(taken);
  } else {
    for (std::size_t i = 0; i < devices.size(); ++i) numbers.push_back(i);
  }
  count = devices.size();
  threads = std::min(threads, std::max<std::size_t>(count, 1));
  // One run id for the process: every loop's messages carry it, with the device's number.
  wenvo::sink::NatsConfig publish_config = wenvo::feed::nats_config(publish, "wenvo-fleet");
  publish_config.run_id = wenvo::sink::new_run_id();

  // A socket per device.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  // SIGINT and SIGTERM end the run early (or, with --seconds 0, at all): blocked here, so
  // every thread started from now on inherits the mask, and waited for below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (publish.enabled()) wenvo::sink::skip_openssl_exit_cleanup();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<ShardTally> tallies(threads);
  std::optional<wenvo::sink::NatsLibrary> nats;
  if (publish.enabled()) nats.emplace();
  std::vector<ShardPublisher> publishers(threads);
  std::atomic<bool> publish_failed{false};
  if (count == 0) {
    std::printf("fleet: no devices\n");
    return 0;
  }
  {
    wenvo::fleet::Fleet fleet(
        devices, threads,
        [&](std::size_t shard_number, std::size_t number) {
          ShardTally& tally = tallies[shard_number];
          const FeedSlot feed = std::make_shared<std::optional<wenvo::feed::DeviceFeed>>();
          publishers[shard_number].feeds.emplace_back(feed, number);
          return wenvo::fleet::Callbacks{[&tally, feed](const unsigned char* data, size_t size) {
                                           ++tally.frames;
                                           tally.bytes += size;
                                           if (*feed) (*feed)->take(data, size);
                                         },
                                         [&tally, number](int code, const char* text) {
                                           ++tally.errors;
                                           std::fprintf(stderr, "device %zu: error %d: %s\n",
                                                        number, code, text);
                                         }};
        },
        spread,
        [&](std::size_t shard_number, sd_event* loop,
            const std::vector<wenvo::Consumer*>& consumers) {
          if (!nats) return;
          ShardPublisher& publisher = publishers[shard_number];
          publisher.consumers = consumers;
          // The sink's lines only: the publisher's own are worded for one device.
          publisher.publisher.emplace(
              publish, publish_config, loop, *nats, [shard_number](int, const std::string& line) {
                std::fprintf(stderr, "loop %zu: %s\n", shard_number, line.c_str());
              });
          for (std::size_t k = 0; k < consumers.size(); ++k) {
            const auto& [feed, number] = publisher.feeds[k];
            const wenvo::fleet::Device& d = devices[number];
            feed->emplace(*consumers[k],
                          wenvo::feed::DeviceIdentity{d.serial, d.host, numbers[number]},
                          &*publisher.publisher);
          }
        });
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
          metrics_file, wenvo::metrics::format(samples, wenvo::tools::monotonic_usec()));
      if (!error.empty())
        std::fprintf(stderr, "cannot write the metrics file: %s\n", error.c_str());
    };
    const double start = monotonic_seconds();
    const double process_cpu_start = process_cpu_seconds();
    const timespec tick{0, 100'000'000};
    double next_metrics = start;
    while (seconds <= 0 || monotonic_seconds() - start < seconds) {
      if (monotonic_seconds() >= next_metrics) {
        write_metrics();
        next_metrics += metrics_interval;
      }
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) break;
    }
    write_metrics();
    const double process_cpu = process_cpu_seconds() - process_cpu_start;
    fleet.on_each_shard(
        [&](std::size_t s) { tallies[s].cpu_seconds = thread_cpu_seconds() - cpu_start[s]; });
    const double wall = monotonic_seconds() - start;
    if (nats) {
      // Every device stops first: a loop that finishes its sink early would go on receiving
      // frames that no sink publishes any more while the other loops wait for theirs.
      fleet.on_each_shard([&](std::size_t s) {
        for (wenvo::Consumer* consumer : publishers[s].consumers) consumer->disconnect();
        if (publishers[s].publisher) publishers[s].publisher->stop();
      });
      // Each loop stops publishing, waits for its acknowledgements and lets its sink go, on
      // its own thread.
      fleet.on_each_shard([&](std::size_t s) {
        ShardPublisher& publisher = publishers[s];
        if (!publisher.publisher) return;
        const std::uint64_t left = publisher.publisher->finish();
        const wenvo::sink::SinkStats stats = publisher.publisher->stats();
        std::printf("publish %zu: published %" PRIu64 ", acknowledged %" PRIu64
                    ", duplicates %" PRIu64 ", retried %" PRIu64 ", paused %" PRIu64
                    "x, unacknowledged %" PRIu64 "\n",
                    s, stats.published, stats.acknowledged, stats.duplicates, stats.retried,
                    stats.pauses, left);
        if (left > 0) publish_failed = true;
        for (auto& [feed, number] : publisher.feeds) feed->reset();
        publisher.publisher.reset();
      });
    }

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
    // The whole process, the broker client's threads included, over the same window.
    const double cores = process_cpu / wall;
    std::printf("process: %.2f cores, %.0f frames/s per core\n", cores,
                cores > 0 ? static_cast<double>(total.frames) / wall / cores : 0.0);
  }
  curl_global_cleanup();
  return publish_failed ? 1 : 0;
}
