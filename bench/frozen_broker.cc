// SPDX-License-Identifier: MIT
// A frozen broker beside a busy loop: N consumers (default 1000) of the simulator (20 frames/s,
// 1 KiB) on one sd-event loop publish every frame into NATS JetStream through the JetStream
// sink through the tools' publisher (a full sink pauses the consumers), beside a timer of
// 20 ms on the same loop. After the flood guard's grace the broker is stopped with SIGSTOP for
// --freeze seconds and then continued. Once without and once with a disk buffer: the devices
// are paused or buffered, and the targets are the timer never more than 50 ms late and no
// stream cut (no report, no flood, no reconnection), every frame then stored once
// (bench/stream_check.h).
//   wenvo-bench-frozen-broker --sim PATH [--devices N] [--freeze S] [--buffer-root DIR]
//                             [--table FILE]
// --buffer-root puts the disk buffer on another file system (a slow disk, say).
#include <signal.h>
#include <stdlib.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "nats_sink.h"
#include "nats_test_support.h"
#include "payload.h"
#include "publisher.h"
#include "stream_check.h"
#include "wenvo/consumer.h"

namespace {

using wenvo::bench::die;
using wenvo::bench::monotonic_seconds;

// Measures whether a broker that stops answering holds up the event loop its publisher shares with
// the consumers. main starts one simulator and calls run for each mode; run sets up a broker,
// publisher, consumers and timer, then drives them with run_loop through warm-up, freeze and
// recovery. Because they share one loop, a blocking call shows up as timer lateness. The counters
// end in a Row, whose met() gives the verdict in the markdown table. Teardown order matters:
// timer, consumers, publisher, then loop, with the broker kept up for reading the stream back.
constexpr char kStream[] = "FROZEN";
// Goes both to the simulator and to check_stream, which must agree on it for the stored payloads
// to be checked against those sent.
constexpr std::uint64_t kSeed = 5;
constexpr std::uint64_t kTickUsec = 20'000;
constexpr double kWarmup = 12;  // past the flood guard's 10 s grace
// The table's "not within 15 s" is literal text, so change it together with this value.
constexpr double kAfter = 15;

// The callbacks set in run hold references to elements of the device vector, so that vector must
// not grow or be reordered while consumers exist.
struct Device {
  std::unique_ptr<wenvo::Consumer> consumer;
  std::uint64_t sequence = 0;
  std::uint64_t reports = 0;
  int last_code = 0;
};

// How late each expiry of a 20 ms timer ran; the worst while the broker was frozen apart.
struct AppTimer {
  sd_event_source* source = nullptr;
  std::vector<double> lateness_ms;
  double worst_frozen_ms = 0;
  bool frozen = false;

  static int expired(sd_event_source* source, std::uint64_t usec, void* userdata) {
    auto* const self = static_cast<AppTimer*>(userdata);
    const auto now = static_cast<std::uint64_t>(monotonic_seconds() * 1e6);
    // The subtraction is unsigned, so usec is capped at now: an expiry read as 300 µs early gives
    // 0 and not a huge number.
    const double late = static_cast<double>(now - std::min(now, usec)) / 1000.0;
    self->lateness_ms.push_back(late);
    if (self->frozen) self->worst_frozen_ms = std::max(self->worst_frozen_ms, late);
    // The next expiry counts from now, not from the missed due time, so one hold-up gives one late
    // sample and no burst of catch-up ticks: due at 100 ms and run at 170 ms, it records 70 and is
    // next due at 190. Without a new time the enabled source would be due again at once.
    sd_event_source_set_time(source, now + kTickUsec);
    return 0;
  }
};

struct Row {
  std::string mode;
  double p99_ms = 0;
  double worst_ms = 0;
  double worst_frozen_ms = 0;
  std::uint64_t reports = 0;
  std::uint64_t floods = 0;
  std::uint64_t reconnections = 0;
  std::uint64_t pauses = 0;
  // Largest value seen by sampling between loop iterations, so a shorter peak can be missed.
  std::uint64_t most_buffered = 0;
  double catch_up_s = -1;  // from SIGCONT until nothing waits on disk and no device is paused
  std::uint64_t published = 0;
  std::uint64_t left = 0;
  wenvo::bench::StreamCheck check;
  // The last condition asks for proof that the freeze reached the sink: a run that neither paused
  // a device nor buffered a frame misses the target even if nothing was late or lost. worst_ms
  // covers the whole run, warm-up included.
  bool met() const {
    return worst_ms <= 50 && reports == 0 && floods == 0 && reconnections == 0 && left == 0 &&
           check.clean() && check.messages == published && (pauses > 0 || most_buffered > 0);
  }
};

// Each sd_event_run waits at most 50 ms, so the end time is checked even on an idle loop, and the
// call can overrun `seconds` by that wait plus one dispatch. `each` runs after every iteration,
// also when nothing was dispatched.
void run_loop(sd_event* loop, double seconds, const std::function<void()>& each = {}) {
  const double end = monotonic_seconds() + seconds;
  while (monotonic_seconds() < end) {
    if (sd_event_run(loop, 50'000) < 0) die("sd_event_run failed");
    if (each) each();
  }
}

// `buffer_dir`: where the disk buffer goes (another file system, a slow disk).
Row run(const std::string& dir, const std::string& buffer_dir, int port, std::size_t count,
        double freeze, bool buffered) {
  Row row;
  row.mode = buffered ? "--buffer-dir (buffered)" : "no disk buffer (paused)";
  std::filesystem::create_directories(dir);
  // Declared outside the inner block so that it outlives the publisher and still serves
  // check_stream at the end.
  wenvo::test::NatsServer broker(dir, buffered ? "buffered" : "paused");
  broker.start();
  wenvo::sink::NatsConfig config;
  config.servers = {broker.url()};
  config.subject_template = "wenvo.frozen.frames";
  config.stream = wenvo::sink::StreamSetup{kStream, {"wenvo.frozen.frames"}};
  if (buffered) {
    config.buffer = wenvo::sink::DiskBuffer::Settings{};
    config.buffer->directory = buffer_dir;
    // 8 GiB leaves ample room: 1000 devices × 20 frames/s × 1024 bytes × 30 s is about 614 MB of
    // payload.
    config.buffer->max_bytes = 8ULL << 30;
  }
  sd_event* loop = nullptr;
  if (sd_event_new(&loop) < 0) die("sd_event_new");
  {
    // The block makes everything attached to the loop go away before the loop is released. Within
    // it, library and log come before the publisher because they must outlive it.
    wenvo::sink::NatsLibrary library;
    std::string log;
    wenvo::feed::PublishOptions options;
    options.drain_timeout = 180;
    auto sink = std::make_unique<wenvo::feed::Publisher>(
        options, config, loop, library,
        [&log](int, const std::string& line) { log += line + "\n"; });
    // Given its full size at once, since the callbacks below capture references to its elements.
    std::vector<Device> devices(count);
    for (std::size_t i = 0; i < devices.size(); ++i) {
      Device& device = devices[i];
      device.consumer = std::make_unique<wenvo::Consumer>(loop);
      device.consumer->set_host("127.0.0.1", port, "admin", "secret", "");
      // Twice the 20 frames/s the simulator is asked to send; a detected flood makes the row miss
      // its target.
      device.consumer->set_flood_limit(40);
      device.consumer->set_data_callback(
          [&device, &sink, i](const unsigned char* data, std::size_t size) {
            wenvo::sink::FrameMeta meta;
            meta.host = "127.0.0.1";
            meta.device = i;
            // Incremented before use, so a device's first frame carries sequence 1.
            meta.sequence = ++device.sequence;
            meta.received_realtime_ns = wenvo::bench::realtime_ns();
            sink->publish(data, size, meta);
          });
      device.consumer->set_error_callback([&device](int code, const char*) {
        ++device.reports;
        device.last_code = code;
      });
      device.consumer->set_log_callback([](int, const char*) {});
      sink->add_device(*device.consumer);
      device.consumer->connect();
    }
    AppTimer timer;
    std::uint64_t now = 0;
    sd_event_now(loop, CLOCK_MONOTONIC, &now);
    // The accuracy of 1 µs matters: 0 selects sd-event's default of 250 ms, and that slack would
    // be measured as lateness.
    if (sd_event_add_time(loop, &timer.source, CLOCK_MONOTONIC, now + kTickUsec, 1,
                          &AppTimer::expired, &timer) < 0) {
      die("sd_event_add_time");
    }
    // sd-event creates time sources as one-shot; without this the timer would expire once and give
    // a single sample.
    sd_event_source_set_enabled(timer.source, SD_EVENT_ON);
    // Passed to run_loop only from the freeze on, so frames buffered during warm-up don't count in
    // most_buffered.
    const auto note_buffer = [&] {
      row.most_buffered = std::max(row.most_buffered, sink->stats().buffered);
    };
    run_loop(loop, kWarmup);
    std::fprintf(stderr, "%s: the broker stopped for %.0f s...\n", row.mode.c_str(), freeze);
    // SIGSTOP leaves the process and its sockets in place: the connection isn't closed, the broker
    // just stops reading and acknowledging.
    broker.signal(SIGSTOP);
    timer.frozen = true;
    run_loop(loop, freeze, note_buffer);
    broker.signal(SIGCONT);
    timer.frozen = false;
    const double continued = monotonic_seconds();
    // Baseline for the catch-up check, taken before the loop runs again. Recovery counts only once
    // an acknowledgement has arrived beyond it; an empty disk buffer alone proves nothing, least
    // of all in the mode without one.
    const std::uint64_t acknowledged = sink->stats().acknowledged;
    run_loop(loop, kAfter, [&] {
      note_buffer();
      const wenvo::sink::SinkStats stats = sink->stats();
      // The negative start value makes this record the first success only, and the cheap tests
      // come first so that the scan over the devices is skipped while they fail.
      if (row.catch_up_s < 0 && stats.acknowledged > acknowledged && stats.buffered == 0 &&
          std::none_of(devices.begin(), devices.end(),
                       [](const Device& d) { return d.consumer->stats().paused; })) {
        row.catch_up_s = monotonic_seconds() - continued;
      }
    });
    // Removed before the disconnects and the final drain, so that the time they take adds no
    // samples.
    sd_event_source_disable_unref(timer.source);

    for (Device& device : devices) {
      const wenvo::ConsumerStats& stats = device.consumer->stats();
      row.reports += device.reports;
      row.floods += stats.floods_detected;
      // The first transfer is the initial connection and not a reconnection: 3 transfers give 2, 1
      // gives 0, and the min keeps 0 from wrapping around.
      row.reconnections +=
          stats.transfers_started - std::min<std::uint64_t>(1, stats.transfers_started);
      device.consumer->disconnect();
    }
    // The consumers are disconnected by now, so no new frames should come in while the publisher
    // finishes. The statistics are read afterwards to include what happened in between.
    sink->stop();
    row.left = sink->finish();
    const wenvo::sink::SinkStats stats = sink->stats();
    row.published = stats.published;
    row.pauses = stats.pauses;
    std::vector<double> lateness = timer.lateness_ms;
    row.p99_ms = wenvo::bench::percentile(lateness, 0.99);
    // back() is the maximum only because the percentile call before it leaves the vector sorted;
    // keep the two in this order.
    row.worst_ms = lateness.empty() ? 0 : lateness.back();
    row.worst_frozen_ms = timer.worst_frozen_ms;
    // The consumers' callbacks refer to sink, so they go before it.
    devices.clear();
    sink.reset();
    if (row.left > 0) std::fprintf(stderr, "%s", log.c_str());
  }
  sd_event_unref(loop);
  std::fprintf(stderr, "%s: reading the stream back...\n", row.mode.c_str());
  row.check = wenvo::bench::check_stream(broker.url(), kStream, kSeed);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sim_path;
  std::string table;
  std::size_t devices = 1000;
  double freeze = 30;
  std::string buffer_root;
  // Options are read as name and value pairs, so a lone "--sim" leaves sim_path empty and ends in
  // the usage text.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--sim") {
      sim_path = value;
    } else if (name == "--table") {
      table = value;
    } else if (name == "--devices") {
      devices = std::stoul(value);
    } else if (name == "--buffer-root") {
      buffer_root = value;
    } else if (name == "--freeze") {
      freeze = std::stod(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  if (sim_path.empty()) {
    std::fprintf(stderr, "usage: %s --sim PATH [--devices N] [--freeze S] [--table FILE]\n",
                 argv[0]);
    return 2;
  }
  wenvo::sink::skip_openssl_exit_cleanup();
  // Allows two descriptors per device plus 256 for the rest: 2256 for the default 1000.
  wenvo::bench::raise_fd_limit(2 * devices + 256);
  char dir_template[] = "/tmp/wenvo-bench-frozen-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  std::vector<Row> rows;
  try {
    // One simulator serves both modes, each of which connects its own new consumers. The rate and
    // payload size are repeated as text in the table's heading.
    const wenvo::bench::Simulator sim(
        sim_path, {"--seed", std::to_string(kSeed), "--rate", "20", "--payload-size", "1024",
                   "--phase", "spread", "--threads", "2"});
    for (const bool buffered : {false, true}) {
      const std::string run_dir = dir + (buffered ? "/buffered" : "/paused");
      const std::string buffer_dir =
          buffer_root.empty() ? run_dir + "/buffer" : buffer_root + "/wenvo-bench-frozen-buffer";
      rows.push_back(run(run_dir, buffer_dir, sim.port(), devices, freeze, buffered));
      // A buffer under buffer_root lies outside the temporary directory, so removing that
      // directory at the end wouldn't cover it.
      if (!buffer_root.empty()) std::filesystem::remove_all(buffer_dir);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wenvo-bench-frozen-broker: %s\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::filesystem::remove_all(dir);

  std::string report;
  char line[1024];
  std::snprintf(line, sizeof line,
                "#### A frozen broker beside a busy loop (%zu devices at 20 frames/s on one loop, "
                "1 KiB, the broker stopped with SIGSTOP for %.0f s after %.0f s)\n\n"
                "| sink | 20 ms timer late p99 / max (max while frozen) | reports, floods, "
                "reconnections | pauses | most frames on disk | caught up after | read back: "
                "stored / published, "
                "twice, corrupt, missing | target: never > 50 ms late, paused or buffered, "
                "never cut, nothing lost |\n|---|---|---|---|---|---|---|---|\n",
                devices, freeze, kWarmup);
  report += line;
  for (const Row& row : rows) {
    // Cutting the catch-up time to four characters keeps about three digits: 1.234567 prints as
    // 1.23 and 12.345678 as 12.3.
    std::snprintf(line, sizeof line,
                  "| %s | %.2f / %.1f ms (%.1f ms) | %" PRIu64 ", %" PRIu64 ", %" PRIu64
                  " | %" PRIu64 " | %" PRIu64 " | %s | %" PRIu64 " / %" PRIu64 ", %" PRIu64
                  ", %" PRIu64 ", %" PRIu64 " | %s |\n",
                  row.mode.c_str(), row.p99_ms, row.worst_ms, row.worst_frozen_ms, row.reports,
                  row.floods, row.reconnections, row.pauses, row.most_buffered,
                  row.catch_up_s < 0 ? "not within 15 s"
                                     : (std::to_string(row.catch_up_s).substr(0, 4) + " s").c_str(),
                  row.check.messages, row.published, row.check.duplicates, row.check.corrupt,
                  row.check.missing, row.met() ? "met" : "MISSED");
    report += line;
  }
  report += "\n";
  std::fputs(report.c_str(), stdout);
  if (!table.empty()) std::ofstream(table) << report;
  // A missed target shows only in the table; the exit status says just that the benchmark ran to
  // its end.
  return 0;
}
