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

// What the command line asks for.
struct Settings {
  wenvo::fleet::Device device;  // --host, --port, --user, ...: every device's, or the list's
  std::size_t count = 0;
  std::size_t threads = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN) / 2);
  double seconds = 10;
  double spread = 0;
  const char* device_list = nullptr;
  wenvo::feed::PublishOptions publish;
  std::string metrics_file;
  double metrics_interval = 15;
};

// The fleet's own options with a value. False for a name it does not know or a value it
// refuses.
bool apply_option(const std::string& arg, const char* value, Settings& s) {
  wenvo::fleet::Device& device = s.device;
  if (arg == "--host") {
    device.host = value;
  } else if (arg == "--port") {
    device.port = std::atoi(value);
  } else if (arg == "--devices") {
    s.count = std::strtoull(value, nullptr, 10);
  } else if (arg == "--threads") {
    s.threads = std::strtoull(value, nullptr, 10);
  } else if (arg == "--seconds") {
    s.seconds = std::atof(value);
  } else if (arg == "--user") {
    device.username = value;
  } else if (arg == "--password") {
    device.password = value;
  } else if (arg == "--serial") {
    device.serial = value;
  } else if (arg == "--spread") {
    s.spread = std::atof(value);
  } else if (arg == "--device-list") {
    s.device_list = value;
  } else if (arg == "--metrics-file") {
    s.metrics_file = value;
  } else if (arg == "--max-frame-size") {
    char* end = nullptr;
    errno = 0;
    device.max_frame_size = std::strtoull(value, &end, 10);
    return errno == 0 && *end == '\0' && end != value && device.max_frame_size != 0;
  } else if (arg == "--metrics-interval") {
    s.metrics_interval = std::atof(value);
    return s.metrics_interval >= 0.1;
  } else {
    return false;
  }
  return true;
}

Settings parse_arguments(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (bool* const flag = wenvo::feed::publish_flag(arg, s.publish)) {
      *flag = true;
      continue;
    }
    if (i + 1 >= argc) usage(argv[0]);
    const char* const value = argv[++i];
    if (std::string error; wenvo::feed::parse_publish_option(arg, value, s.publish, error)) {
      if (!error.empty()) refuse(argv[0], error);
    } else if (!apply_option(arg, value, s)) {
      usage(argv[0]);
    }
  }
  // Every device has a serial to publish under: the list's, or --serial (maybe empty) for all.
  if (const std::string error = wenvo::feed::check_publish_options(s.publish, true);
      !error.empty()) {
    refuse(argv[0], error);
  }
  return s;
}

// The devices this instance runs, each with its number in the whole list, whatever share of
// it the instance takes.
struct Selection {
  std::vector<wenvo::fleet::Device> devices;
  std::vector<std::size_t> numbers;
};

Selection select_devices(const Settings& s, const char* program) {
  std::vector<wenvo::fleet::Device> devices;
  if (s.device_list != nullptr) {
    devices = read_device_list(s.device_list, program);
    // The list names the devices; --user, --password and --max-frame-size apply to all.
    for (wenvo::fleet::Device& listed : devices) {
      listed.username = s.device.username;
      listed.password = s.device.password;
      listed.max_frame_size = s.device.max_frame_size;
    }
  } else {
    if (s.device.host.empty() || s.device.port <= 0 || s.count == 0) usage(program);
    devices.assign(s.count, s.device);
  }
  if (s.threads == 0) usage(program);
  Selection selection;
  const std::optional<wenvo::sink::Shard>& shard = s.publish.shard;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (shard && !shard->takes(devices[i].serial)) continue;
    selection.devices.push_back(devices[i]);
    selection.numbers.push_back(i);
  }
  if (shard) {
    std::fprintf(stderr, "share %" PRIu64 "/%" PRIu64 ": %zu of %zu devices\n", shard->index,
                 shard->count, selection.devices.size(), devices.size());
  }
  return selection;
}

// A socket per device.
void raise_descriptor_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// SIGINT and SIGTERM end the run early (or, with --seconds 0, at all): blocked here, so every
// thread started from now on inherits the mask, and waited for by the caller.
sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

// One run of the fleet: the shards' tallies and publishers, and what the shards' threads call
// back into.
class FleetRun {
 public:
  FleetRun(const Settings& settings, const Selection& selection)
      : settings_(settings),
        selection_(selection),
        threads_(std::min(settings.threads, std::max<std::size_t>(selection.devices.size(), 1))),
        tallies_(threads_),
        publishers_(threads_) {
    if (!settings.publish.enabled()) return;
    nats_.emplace();
    // One run id for the process: every loop's messages carry it, with the device's number.
    publish_config_ = wenvo::feed::nats_config(settings.publish, "wenvo-fleet");
    publish_config_.run_id = wenvo::sink::new_run_id();
  }

  // Streams until the time is up or a stop signal comes, and prints the figures. Returns the
  // exit status.
  int run(const sigset_t& stop_signals) {
    wenvo::fleet::Fleet fleet(
        selection_.devices, threads_,
        [this](std::size_t shard, std::size_t number) { return callbacks(shard, number); },
        settings_.spread,
        [this](std::size_t shard, sd_event* loop, const std::vector<wenvo::Consumer*>& consumers) {
          shard_ready(shard, loop, consumers);
        });
    // Counting starts once every shard has connected its devices.
    std::vector<double> cpu_start(threads_);
    fleet.on_each_shard([&](std::size_t s) {
      tallies_[s] = {};
      cpu_start[s] = thread_cpu_seconds();
    });
    const double start = monotonic_seconds();
    const double process_cpu_start = process_cpu_seconds();
    stream(fleet, start, stop_signals);
    const double process_cpu = process_cpu_seconds() - process_cpu_start;
    fleet.on_each_shard(
        [&](std::size_t s) { tallies_[s].cpu_seconds = thread_cpu_seconds() - cpu_start[s]; });
    const double wall = monotonic_seconds() - start;
    const bool publish_failed = nats_ && !finish_publishing(fleet);
    print_totals(wall, process_cpu);
    return publish_failed ? 1 : 0;
  }

 private:
  // One device's feed, made once its loop's publisher is; empty without publishing.
  using FeedSlot = std::shared_ptr<std::optional<wenvo::feed::DeviceFeed>>;

  // One loop's publishing: its publisher, the consumers it pauses and their feeds, in the
  // order of the loop's consumers; touched only on that loop's thread.
  struct ShardPublisher {
    std::optional<wenvo::feed::Publisher> publisher;
    std::vector<wenvo::Consumer*> consumers;
    std::vector<std::pair<FeedSlot, std::size_t>> feeds;  // with the device's index
  };

  wenvo::fleet::Callbacks callbacks(std::size_t shard, std::size_t number) {
    ShardTally& tally = tallies_[shard];
    const FeedSlot feed = std::make_shared<std::optional<wenvo::feed::DeviceFeed>>();
    publishers_[shard].feeds.emplace_back(feed, number);
    return wenvo::fleet::Callbacks{[&tally, feed](const unsigned char* data, size_t size) {
                                     ++tally.frames;
                                     tally.bytes += size;
                                     if (*feed) (*feed)->take(data, size);
                                   },
                                   [&tally, number](int code, const char* text) {
                                     ++tally.errors;
                                     std::fprintf(stderr, "device %zu: error %d: %s\n", number,
                                                  code, text);
                                   }};
  }

  void shard_ready(std::size_t shard, sd_event* loop,
                   const std::vector<wenvo::Consumer*>& consumers) {
    if (!nats_) return;
    ShardPublisher& publisher = publishers_[shard];
    publisher.consumers = consumers;
    // The sink's lines only: the publisher's own are worded for one device.
    publisher.publisher.emplace(settings_.publish, publish_config_, loop, *nats_,
                                [shard](int, const std::string& line) {
                                  std::fprintf(stderr, "loop %zu: %s\n", shard, line.c_str());
                                });
    for (std::size_t k = 0; k < consumers.size(); ++k) {
      const auto& [feed, number] = publisher.feeds[k];
      const wenvo::fleet::Device& d = selection_.devices[number];
      feed->emplace(*consumers[k],
                    wenvo::feed::DeviceIdentity{d.serial, d.host, selection_.numbers[number]},
                    &*publisher.publisher);
    }
  }

  // Waits out the run, writing the metrics file every interval and once at the end.
  void stream(wenvo::fleet::Fleet& fleet, double start, const sigset_t& stop_signals) {
    // The `device` label of each device's metrics: its serial, numbered when devices share one.
    const std::size_t count = selection_.devices.size();
    std::vector<std::string> labels(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string serial =
          settings_.device.serial.empty() ? "device" : settings_.device.serial;
      labels[i] = count == 1 ? serial : serial + "/" + std::to_string(i);
    }
    const timespec tick{0, 100'000'000};
    double next_metrics = start;
    while (settings_.seconds <= 0 || monotonic_seconds() - start < settings_.seconds) {
      if (monotonic_seconds() >= next_metrics) {
        write_metrics(fleet, labels);
        next_metrics += settings_.metrics_interval;
      }
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) break;
    }
    write_metrics(fleet, labels);
  }

  void write_metrics(wenvo::fleet::Fleet& fleet, const std::vector<std::string>& labels) const {
    if (settings_.metrics_file.empty()) return;
    const std::vector<wenvo::ConsumerStats> stats = fleet.stats();
    std::vector<wenvo::metrics::Sample> samples;
    for (std::size_t i = 0; i < stats.size(); ++i) samples.push_back({labels[i], stats[i]});
    const std::string error = wenvo::metrics::write_atomically(
        settings_.metrics_file, wenvo::metrics::format(samples, wenvo::tools::monotonic_usec()));
    if (!error.empty()) std::fprintf(stderr, "cannot write the metrics file: %s\n", error.c_str());
  }

  // Stops every device, waits for each loop's acknowledgements and prints them. False when
  // the broker left frames unacknowledged.
  bool finish_publishing(wenvo::fleet::Fleet& fleet) {
    // Every device stops first: a loop that finishes its sink early would go on receiving
    // frames that no sink publishes any more while the other loops wait for theirs.
    fleet.on_each_shard([&](std::size_t s) {
      for (wenvo::Consumer* consumer : publishers_[s].consumers) consumer->disconnect();
      if (publishers_[s].publisher) publishers_[s].publisher->stop();
    });
    // Each loop waits for its acknowledgements and lets its sink go, on its own thread.
    bool acknowledged = true;
    fleet.on_each_shard([&](std::size_t s) {
      ShardPublisher& publisher = publishers_[s];
      if (!publisher.publisher) return;
      const std::uint64_t left = publisher.publisher->finish();
      const wenvo::sink::SinkStats stats = publisher.publisher->stats();
      std::printf("publish %zu: published %" PRIu64 ", acknowledged %" PRIu64
                  ", duplicates %" PRIu64 ", retried %" PRIu64 ", paused %" PRIu64
                  "x, unacknowledged %" PRIu64 "\n",
                  s, stats.published, stats.acknowledged, stats.duplicates, stats.retried,
                  stats.pauses, left);
      if (left > 0) acknowledged = false;
      for (auto& [feed, number] : publisher.feeds) feed->reset();
      publisher.publisher.reset();
    });
    return acknowledged;
  }

  void print_totals(double wall, double process_cpu) const {
    ShardTally total;
    for (std::size_t s = 0; s < threads_; ++s) {
      const ShardTally& t = tallies_[s];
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
        selection_.devices.size(), threads_, static_cast<double>(total.frames) / wall,
        static_cast<double>(total.bytes) / wall / 1e6,
        total.frames ? total.cpu_seconds / static_cast<double>(total.frames) * 1e6 : 0.0,
        static_cast<unsigned long long>(total.errors));
    // The whole process, the broker client's threads included, over the same window.
    const double cores = process_cpu / wall;
    std::printf("process: %.2f cores, %.0f frames/s per core\n", cores,
                cores > 0 ? static_cast<double>(total.frames) / wall / cores : 0.0);
  }

  const Settings& settings_;
  const Selection& selection_;
  const std::size_t threads_;
  std::vector<ShardTally> tallies_;
  // The client library outlives the publishers (the fleet's loops, which make and destroy
  // them, end within run()).
  std::optional<wenvo::sink::NatsLibrary> nats_;
  wenvo::sink::NatsConfig publish_config_;
  std::vector<ShardPublisher> publishers_;
};

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse_arguments(argc, argv);
  const Selection selection = select_devices(settings, argv[0]);
  raise_descriptor_limit();
  const sigset_t stop_signals = block_stop_signals();
  if (settings.publish.enabled()) wenvo::sink::skip_openssl_exit_cleanup();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (selection.devices.empty()) {
    std::printf("fleet: no devices\n");
    return 0;
  }
  int status = 0;
  {
    FleetRun run(settings, selection);
    status = run.run(stop_signals);
  }
  curl_global_cleanup();
  return status;
}
