// SPDX-License-Identifier: MIT
// The JetStream sink's client CPU per message beside the floor: a minimal js_PublishMsgAsync()
// publisher with the same headers, in the same run, into the same nats-server on loopback.
// Both publish N messages of SIZE bytes at RATE a second and wait for every acknowledgement;
// the figure is this process's CPU time (user and system, every thread: the loop, the
// publishing thread, the client's) divided by N.
//
//   wenvo-bench-sink-cost [--messages N] [--rate R] [--size BYTES] [--rounds K]
#include <nats/nats.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <systemd/sd-event.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nats_sink.h"
#include "nats_test_support.h"

namespace {

using namespace std::chrono_literals;
using wenvo::test::NatsServer;

constexpr char kStream[] = "COST";

struct Settings {
  std::uint64_t messages = 100'000;
  std::uint64_t rate = 20'000;
  std::size_t size = 1024;
  int rounds = 3;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// Sleeps until `sent` messages are due at `rate` since `start_us`.
void pace(std::uint64_t start_us, std::uint64_t sent, std::uint64_t rate) {
  const std::uint64_t due = start_us + sent * 1'000'000 / rate;
  const std::uint64_t now = monotonic_us();
  if (due > now) std::this_thread::sleep_for(std::chrono::microseconds(due - now));
}

// The floor: one thread, one natsMsg with the sink's seven headers per message.
double floor_cpu_per_message(const std::string& url, const Settings& s) {
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) {
    throw std::runtime_error("cannot connect to " + url);
  }
  std::atomic<std::uint64_t> acknowledged{0};
  std::atomic<std::uint64_t> failed{0};
  jsOptions options;
  jsOptions_Init(&options);
  options.PublishAsync.MaxPending = 20'000;
  options.PublishAsync.AckHandlerClosure = &acknowledged;
  options.PublishAsync.AckHandler = [](jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr*,
                                       void* closure) {
    if (ack != nullptr) static_cast<std::atomic<std::uint64_t>*>(closure)->fetch_add(1);
    natsMsg_Destroy(msg);
  };
  jsCtx* context = nullptr;
  natsConnection_JetStream(&context, connection, &options);
  const std::string payload(s.size, 'x');
  const double cpu_start = cpu_seconds();
  const std::uint64_t start = monotonic_us();
  for (std::uint64_t i = 1; i <= s.messages; ++i) {
    natsMsg* msg = nullptr;
    natsMsg_Create(&msg, "cost.floor.frames", nullptr, payload.data(),
                   static_cast<int>(payload.size()));
    char number[24];
    std::snprintf(number, sizeof number, "%" PRIu64, i);
    char id[64];
    std::snprintf(id, sizeof id, "0123456789abcdef.0.%" PRIu64, i);
    natsMsgHeader_Set(msg, "Wenvo-Version", "1");
    natsMsgHeader_Set(msg, "Wenvo-Serial", "SN-FLOOR");
    natsMsgHeader_Set(msg, "Wenvo-Host", "127.0.0.1");
    natsMsgHeader_Set(msg, "Wenvo-Run", "0123456789abcdef");
    natsMsgHeader_Set(msg, "Wenvo-Seq", number);
    natsMsgHeader_Set(msg, "Wenvo-Received-Realtime-Ns", "1767225600000000000");
    natsMsgHeader_Set(msg, "Nats-Msg-Id", id);
    jsPubOptions publish;
    jsPubOptions_Init(&publish);
    publish.MaxWait = 5000;
    if (js_PublishMsgAsync(context, &msg, &publish) != NATS_OK) {
      failed.fetch_add(1);
      natsMsg_Destroy(msg);
    }
    if (i % 20 == 0) pace(start, i, s.rate);
  }
  jsPubOptions complete;
  jsPubOptions_Init(&complete);
  complete.MaxWait = 60'000;
  js_PublishAsyncComplete(context, &complete);
  const double cpu = cpu_seconds() - cpu_start;
  jsCtx_Destroy(context);
  natsConnection_Destroy(connection);
  if (acknowledged.load() + failed.load() < s.messages) {
    std::fprintf(stderr, "floor: %" PRIu64 " of %" PRIu64 " acknowledged\n", acknowledged.load(),
                 s.messages);
  }
  return cpu / static_cast<double>(s.messages);
}

// The sink: frames handed over on an sd-event loop at the same pace; with `buffer_dir`, with a
// disk buffer there (which a healthy broker leaves unused).
double sink_cpu_per_message(const std::string& url, const Settings& s,
                            wenvo::sink::NatsLibrary& library, const std::string& buffer_dir = {}) {
  sd_event* loop = nullptr;
  sd_event_new(&loop);
  wenvo::sink::NatsConfig config;
  config.servers = {url};
  config.subject_template = "cost.<serial>.frames";
  config.max_pending = 20'000;
  if (!buffer_dir.empty()) {
    config.buffer = wenvo::sink::DiskBuffer::Settings{};
    config.buffer->directory = buffer_dir;
  }
  auto sink = wenvo::sink::make_nats_sink(
      loop, config,
      [](int, const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }, library);
  const std::string payload(s.size, 'x');
  const double cpu_start = cpu_seconds();
  const std::uint64_t start = monotonic_us();
  for (std::uint64_t i = 1; i <= s.messages; ++i) {
    wenvo::sink::FrameMeta meta;
    meta.serial = "SN-SINK";
    meta.host = "127.0.0.1";
    meta.sequence = i;
    meta.received_realtime_ns = 1767225600000000000ULL;
    sink->publish(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), meta);
    if (i % 20 == 0) {
      // The loop takes the acknowledgements between frames, as it does in the tools.
      while (sd_event_run(loop, 0) > 0) {
      }
      pace(start, i, s.rate);
    }
  }
  const std::uint64_t left = sink->finish(60s);
  const double cpu = cpu_seconds() - cpu_start;
  if (left > 0) std::fprintf(stderr, "sink: %" PRIu64 " not acknowledged\n", left);
  sink.reset();
  sd_event_unref(loop);
  return cpu / static_cast<double>(s.messages);
}

// The disk buffer alone: every frame appended (one write() per 20, as a publishing round
// collects them), read back and settled, segments of 4 MiB made and deleted. CPU and wall
// time per frame.
std::pair<double, double> disk_buffer_per_frame(const std::string& dir, const Settings& s) {
  wenvo::sink::DiskBuffer::Settings settings;
  settings.directory = dir;
  settings.max_bytes = 1ULL << 40;
  wenvo::sink::DiskBuffer buffer(
      settings, [](int, const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  wenvo::sink::BufferedFrame frame;
  frame.run_id = "0123456789abcdef";
  frame.subject = "cost.SN-DISK.frames";
  frame.serial = "SN-DISK";
  frame.host = "127.0.0.1";
  frame.received_realtime_ns = 1767225600000000000ULL;
  frame.payload.assign(s.size, 'x');
  const double cpu_start = cpu_seconds();
  const std::uint64_t start = monotonic_us();
  wenvo::sink::DiskBuffer::Dropped dropped;
  wenvo::sink::BufferedFrame out;
  std::uint64_t segment = 0;
  bool earlier = false;
  for (std::uint64_t i = 1; i <= s.messages; ++i) {
    frame.sequence = i;
    buffer.append(frame, dropped);
    if (i % 20 == 0) buffer.flush();
  }
  buffer.flush();
  std::uint64_t read = 0;
  while (buffer.next(out, segment, earlier)) {
    buffer.settle(segment);
    ++read;
  }
  const double cpu = cpu_seconds() - cpu_start;
  const double wall = static_cast<double>(monotonic_us() - start) / 1e6;
  if (read != s.messages) {
    std::fprintf(stderr, "disk buffer: %" PRIu64 " of %" PRIu64 " read back\n", read, s.messages);
  }
  return {cpu / static_cast<double>(s.messages), wall / static_cast<double>(s.messages)};
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const unsigned long long value = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--messages") {
      s.messages = value;
    } else if (name == "--rate") {
      s.rate = value;
    } else if (name == "--size") {
      s.size = value;
    } else if (name == "--rounds") {
      s.rounds = static_cast<int>(value);
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  if (s.messages == 0 || s.rate == 0 || s.size == 0 || s.rounds <= 0) {
    throw std::invalid_argument("every figure must be positive");
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Settings s = parse(argc, argv);
    char pattern[] = "/tmp/wenvo-sink-cost.XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::string dir = pattern;
    double floor_best = 1e9;
    double sink_best = 1e9;
    double buffered_best = 1e9;
    double disk_cpu_best = 1e9;
    double disk_wall_best = 1e9;
    {
      NatsServer broker(dir, "cost");
      broker.start();
      wenvo::sink::NatsLibrary library;
      {
        // One stream for both; publishers see no set-up in the measurement.
        wenvo::test::add_stream(broker.url(), kStream, {"cost.*.frames"}, 0s);
      }
      for (int round = 0; round < s.rounds; ++round) {
        // Alternating, so that a busy neighbour weighs on both alike.
        floor_best = std::min(floor_best, floor_cpu_per_message(broker.url(), s));
        sink_best = std::min(sink_best, sink_cpu_per_message(broker.url(), s, library));
        buffered_best = std::min(buffered_best,
                                 sink_cpu_per_message(broker.url(), s, library, dir + "/buffer"));
        const auto [cpu, wall] = disk_buffer_per_frame(dir + "/disk", s);
        disk_cpu_best = std::min(disk_cpu_best, cpu);
        disk_wall_best = std::min(disk_wall_best, wall);
      }
    }
    std::filesystem::remove_all(dir);
    std::printf("| publisher | client CPU per message (best of %d) |\n|---|---|\n", s.rounds);
    std::printf("| js_PublishMsgAsync floor | %.2f µs |\n", floor_best * 1e6);
    std::printf("| JetStream sink | %.2f µs |\n", sink_best * 1e6);
    std::printf("| JetStream sink, --buffer-dir, broker healthy | %.2f µs |\n",
                buffered_best * 1e6);
    std::printf("| disk buffer alone: append, read back, settle | %.2f µs (wall %.2f µs) |\n",
                disk_cpu_best * 1e6, disk_wall_best * 1e6);
    std::printf("\n%" PRIu64 " messages of %zu bytes at %" PRIu64
                "/s; sink / floor = %.2f (target <= 1.5: %s)\n",
                s.messages, s.size, s.rate, sink_best / floor_best,
                sink_best / floor_best <= 1.5 ? "met" : "MISSED");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wenvo-bench-sink-cost: %s\n", e.what());
    return 2;
  }
}
