// SPDX-License-Identifier: MIT
// wenvo-fleet: streams from the devices of an inventory on several loop threads, for as long
// as it runs: a device that fails is tried again on a slow schedule, one that fails for good
// waits for a reload (SIGHUP), which starts, stops and restarts devices as the inventory
// changed and leaves the others streaming. See wenvo-fleet(1).

#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "fleet_options.h"
#include "group.h"
#include "inventory.h"
#include "metrics.h"
#include "nats_sink.h"
#include "notify.h"
#include "supervisor.h"

namespace {

using wenvo::fleet::DeviceConfig;
using wenvo::fleet::FleetOptions;

// One line on standard error with its syslog priority, for the journal; one write, so lines
// of several loop threads never interleave.
void log_line(int priority, const std::string& line) {
  std::string out = "<" + std::to_string(priority) + ">" + line + "\n";
  (void)!write(STDERR_FILENO, out.data(), out.size());
}

using wenvo::tools::monotonic_seconds;

// The devices this instance runs: the inventory's (its share with --shard), or N connections to
// one address for load tests. An error text instead, "FILE:LINE: ...".
std::string load_devices(const FleetOptions& options, std::vector<DeviceConfig>& devices) {
  if (options.inventory.empty()) {
    devices = wenvo::fleet::synthetic_devices(options);
    return {};
  }
  const wenvo::fleet::Inventory inventory =
      wenvo::fleet::load_inventory(options.inventory, std::getenv("CREDENTIALS_DIRECTORY"));
  if (!inventory.ok()) return inventory.error;
  devices.clear();
  for (const DeviceConfig& device : inventory.devices) {
    if (!options.publish.shard || options.publish.shard->takes(device.serial))
      devices.push_back(device);
  }
  return {};
}

std::string status_text(const wenvo::fleet::HealthCounts& h) {
  return std::to_string(h.total()) + " devices: " + std::to_string(h.streaming) + " streaming, " +
         std::to_string(h.waiting) + " waiting, " + std::to_string(h.failed) + " failed";
}

// The metrics file: every device's counters labelled with its name, serial and address, so
// that the files of several fleets (and wenvo-consume units) in one textfile directory never
// give two series the same labels.
// The group's counters, labelled with the group and the host.
std::string group_metrics(const wenvo::fleet::GroupCoordinator& group, const std::string& name) {
  const wenvo::fleet::GroupCounts c = group.counts();
  const std::string labels = "{group=\"" + name + "\",host_id=\"" + group.host_id() + "\"}";
  std::string text;
  const auto add = [&](const char* metric, const char* type, const char* help,
                       std::uint64_t value) {
    text += std::string("# HELP ") + metric + " " + help + "\n# TYPE " + metric + " " + type +
            "\n" + metric + labels + " " + std::to_string(value) + "\n";
  };
  add("wenvo_group_devices_held", "gauge", "Devices whose leases this host holds.", c.held);
  add("wenvo_group_fair_share", "gauge", "Devices this host aims to hold.", c.share);
  add("wenvo_group_live_hosts", "gauge", "Hosts of the group with a live heartbeat.", c.live_hosts);
  add("wenvo_group_leases_taken_total", "counter", "Leases won.", c.taken);
  add("wenvo_group_leases_lost_total", "counter",
      "Leases given up because they could not be renewed or were taken over.", c.lost);
  add("wenvo_group_leases_released_total", "counter", "Leases handed back to balance the group.",
      c.released);
  add("wenvo_group_rebalances_total", "counter", "Changes of this host's fair share.",
      c.rebalances);
  add("wenvo_group_connected", "gauge", "1 while the bucket's broker connection is up.",
      c.connected ? 1 : 0);
  return text;
}

void write_metrics(const FleetOptions& options, wenvo::fleet::Supervisor& supervisor,
                   const wenvo::fleet::GroupCoordinator* group) {
  if (options.metrics_file.empty()) return;
  std::vector<wenvo::metrics::Sample> samples;
  for (const auto& device : supervisor.stats()) {
    samples.push_back(device.metrics.sample(device.stats));
  }
  const wenvo::metrics::BuildInfo build{"wenvo-fleet", WENVO_VERSION};
  std::string text = wenvo::metrics::format(samples, wenvo::metrics::now(&build));
  if (group != nullptr) text += group_metrics(*group, options.group);
  const std::string error = wenvo::metrics::write_atomically(options.metrics_file, text);
  if (!error.empty()) log_line(wenvo::kLogError, "cannot write the metrics file: " + error);
}

// One line per loop and the fleet's line, for SIGUSR1 and the end, of the tallies and health
// taken at the end of the window `wall` and `cpu_seconds` cover.
void print_summary(const std::vector<wenvo::fleet::LoopTally>& tallies,
                   const wenvo::fleet::HealthCounts& health, double wall, double cpu_seconds) {
  wenvo::fleet::LoopTally total;
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    const wenvo::fleet::LoopTally& t = tallies[i];
    std::printf("shard %zu: %" PRIu64 " frames, %.1f MB, %" PRIu64 " errors\n", i, t.frames,
                static_cast<double>(t.bytes) / 1e6, t.errors);
    total.frames += t.frames;
    total.bytes += t.bytes;
    total.errors += t.errors;
    total.devices += t.devices;
  }
  std::printf(
      "fleet: %zu devices on %zu threads, %.0f frames/s, %.1f MB/s, %.1f us CPU per "
      "frame, %" PRIu64 " errors; %s\n",
      total.devices, tallies.size(), static_cast<double>(total.frames) / wall,
      static_cast<double>(total.bytes) / wall / 1e6,
      total.frames ? cpu_seconds / static_cast<double>(total.frames) * 1e6 : 0.0, total.errors,
      status_text(health).c_str());
  // The whole process, the broker client's threads included, over the same window.
  const double cores = wall > 0 ? cpu_seconds / wall : 0.0;
  std::printf("process: %.2f cores, %.0f frames/s per core\n", cores,
              cores > 0 ? static_cast<double>(total.frames) / wall / cores : 0.0);
  std::fflush(stdout);
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// SIGHUP: the inventory read again and applied; a broken one leaves the devices as they are.
void reload(const FleetOptions& options, wenvo::fleet::Supervisor& supervisor,
            wenvo::fleet::GroupCoordinator* group, wenvo::fleet::ServiceNotifier& notifier) {
  notifier.reloading();
  std::vector<DeviceConfig> devices;
  if (const std::string error = load_devices(options, devices); !error.empty()) {
    log_line(wenvo::kLogError, "reload refused, the devices stay as they were: " + error);
  } else if (group != nullptr) {
    log_line(wenvo::kLogInfo, "reloaded " + options.inventory + ": " +
                                  std::to_string(devices.size()) + " devices in the group");
    group->set_devices(std::move(devices));
  } else {
    const wenvo::fleet::ApplyCounts c = supervisor.apply(devices);
    log_line(wenvo::kLogInfo, "reloaded " + options.inventory + ": " + std::to_string(c.added) +
                                  " added, " + std::to_string(c.removed) + " removed, " +
                                  std::to_string(c.changed) + " restarted, " +
                                  std::to_string(c.kept) + " unchanged");
  }
  notifier.ready();
}

// The signals the main thread waits for; blocked before any thread starts, so every thread
// inherits the mask.
sigset_t block_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The broker's settings, with one run id for the whole process: its loops publish as one run.
wenvo::sink::NatsConfig publish_config(const FleetOptions& options) {
  wenvo::sink::NatsConfig config = wenvo::feed::nats_config(options.publish, "wenvo-fleet");
  if (config.credentials_file.empty())
    config.credentials_file = wenvo::sink::unit_credentials_file();
  config.run_id = wenvo::sink::new_run_id();
  return config;
}

// Starts the devices; in a group, the coordinator that decides which of them run from the
// leases it holds.
std::unique_ptr<wenvo::fleet::GroupCoordinator> start_devices(
    const FleetOptions& options, const wenvo::sink::NatsConfig& nats_config,
    const std::vector<DeviceConfig>& devices, wenvo::fleet::Supervisor& supervisor) {
  if (options.group.empty()) {
    supervisor.apply(devices);
    return nullptr;
  }
  wenvo::fleet::GroupOptions group;
  group.name = options.group;
  group.lease_ttl = options.lease_ttl.value_or(group.lease_ttl);
  group.replicas = static_cast<int>(
      options.group_replicas.value_or(static_cast<std::size_t>(options.publish.stream_replicas)));
  group.host_id = options.host_id;
  group.epoch = nats_config.run_id;
  return std::make_unique<wenvo::fleet::GroupCoordinator>(group, nats_config, devices, supervisor,
                                                          log_line);
}

// WENVO_FLEET_TEST_STALL=N:FILE: loop N stalls while FILE exists. Only in builds with tests,
// never in a package.
void apply_test_hooks([[maybe_unused]] wenvo::fleet::SupervisorOptions& setup) {
#ifdef WENVO_FLEET_TEST_HOOKS
  const char* const stall = std::getenv("WENVO_FLEET_TEST_STALL");
  const std::string value = stall != nullptr ? stall : "";
  const std::size_t colon = value.find(':');
  if (colon == std::string::npos) return;
  setup.stall_loop = std::strtoul(value.substr(0, colon).c_str(), nullptr, 10);
  setup.stall_file = value.substr(colon + 1);
#endif
}

// 2 for a stream refused (restarting does not help), 1 for frames left unacknowledged or, in
// a timed run not stopped by a signal, devices down at its end.
int exit_status(bool refused, bool unacknowledged, bool down_at_end) {
  if (refused) return 2;
  return unacknowledged || down_at_end ? 1 : 0;
}

// Runs until the time is up, SIGINT/SIGTERM or a refused stream; returns the exit status.
int run(const FleetOptions& options, std::vector<DeviceConfig> devices) {
  const sigset_t signals = block_signals();
  wenvo::fleet::ServiceNotifier notifier;
  std::optional<wenvo::sink::NatsLibrary> nats;
  const wenvo::sink::NatsConfig nats_config = publish_config(options);
  if (!options.publish.servers.empty()) nats.emplace();

  wenvo::fleet::SupervisorOptions setup;
  // An inventory may grow at a reload; N connections to one address never do.
  setup.threads = options.inventory.empty()
                      ? std::max<std::size_t>(1, std::min(options.threads, devices.size()))
                      : options.threads;
  setup.connect_spread_seconds = options.spread;
  setup.record_dir = options.record_dir;
  std::atomic<bool> publishing_refused{false};
  if (nats) {
    setup.publish = &options.publish;
    setup.nats_config = &nats_config;
    setup.nats = &*nats;
    setup.publishing_refused = &publishing_refused;
  }
  apply_test_hooks(setup);
  // The heartbeat beats well within the watchdog's interval.
  if (notifier.watchdog_usec() > 0) {
    setup.beat_usec = std::min<std::uint64_t>(setup.beat_usec, notifier.watchdog_usec() / 8);
  }
  int status = 0;
  {
    wenvo::fleet::Supervisor supervisor(setup, log_line);
    std::unique_ptr<wenvo::fleet::GroupCoordinator> group =
        start_devices(options, nats_config, devices, supervisor);
    wenvo::fleet::GroupCoordinator* const coordinator = group.get();
    notifier.ready();
    const double start = monotonic_seconds();
    const double cpu_start = process_cpu_seconds();
    double next_metrics = start;
    const timespec tick{0, 100'000'000};
    bool stopped = false;
    while (options.seconds <= 0 || monotonic_seconds() - start < options.seconds) {
      if (monotonic_seconds() >= next_metrics) {
        write_metrics(options, supervisor, coordinator);
        next_metrics += options.metrics_interval;
      }
      notifier.status(status_text(supervisor.health()));
      const std::uint64_t now = wenvo::tools::monotonic_usec();
      if (notifier.watchdog_usec() == 0 || supervisor.loops_alive(notifier.watchdog_usec() / 2)) {
        notifier.watchdog(now);
      }
      if (publishing_refused.load()) break;
      const int signal = sigtimedwait(&signals, nullptr, &tick);
      if (signal == SIGINT || signal == SIGTERM) {
        stopped = true;
        break;
      }
      if (signal == SIGHUP) reload(options, supervisor, coordinator, notifier);
      if (signal == SIGUSR1) {
        print_summary(supervisor.tallies(), supervisor.health(), monotonic_seconds() - start,
                      process_cpu_seconds() - cpu_start);
      }
    }
    notifier.stopping();
    const wenvo::fleet::HealthCounts health = supervisor.health();
    write_metrics(options, supervisor, coordinator);
    // The group's devices stop and their leases are handed back before publishing finishes.
    group.reset();
    const double wall = monotonic_seconds() - start;
    const double cpu = process_cpu_seconds() - cpu_start;
    // Once the devices stopped (every frame they delivered was handed over) and before
    // publishing finishes, which removes them.
    if (nats) supervisor.stop_devices();
    const std::vector<wenvo::fleet::LoopTally> tallies = supervisor.tallies();
    bool unacknowledged = false;
    if (nats) {
      std::vector<std::string> lines;
      unacknowledged = supervisor.finish_publishing(lines) > 0;
      for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    }
    print_summary(tallies, health, wall, cpu);
    // A timed run says whether devices were down at its end; a stop by signal is no failure.
    status = exit_status(publishing_refused.load(), unacknowledged,
                         options.seconds > 0 && !stopped && health.streaming < health.total());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const wenvo::fleet::ParsedFleetOptions parsed =
      wenvo::fleet::parse_fleet_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok()) {
    std::fprintf(stderr, "wenvo-fleet: %s\n%s", parsed.error.c_str(),
                 wenvo::fleet::fleet_usage().c_str());
    return 2;
  }
  const FleetOptions& options = parsed.options;
  if (options.help) {
    std::printf("%s", wenvo::fleet::fleet_help().c_str());
    return 0;
  }
  if (options.version) {
    std::printf("wenvo-fleet %s (libwenvo-consumer %s)\n", WENVO_VERSION, wenvo::version());
    return 0;
  }
  std::vector<DeviceConfig> devices;
  if (const std::string error = load_devices(options, devices); !error.empty()) {
    std::fprintf(stderr, "wenvo-fleet: %s\n", error.c_str());
    return 2;
  }
  if (const auto& shard = options.publish.shard) {
    std::fprintf(stderr, "share %" PRIu64 "/%" PRIu64 ": %zu devices\n", shard->index, shard->count,
                 devices.size());
  }
  // A socket per device.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  if (!options.publish.servers.empty()) wenvo::sink::skip_openssl_exit_cleanup();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int status = run(options, std::move(devices));
  curl_global_cleanup();
  return status;
}
