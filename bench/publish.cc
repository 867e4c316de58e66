// SPDX-License-Identifier: MIT
// Publishing at scale: N simulated devices at R frames a second through wenvo-fleet into a
// NATS JetStream stream on loopback. Reports the frames published per second and per core of
// the whole fleet process (the broker client's threads included), and the latency from the
// device's send time (in each payload) to the stream's store time (in each stored message),
// over a sample of the stream after the warm-up.
//
//   wenvo-bench-publish --sim PATH --fleet PATH [--devices N] [--rate R] [--threads T]
//                       [--seconds S] [--outage S] [--table FILE]
//
// The devices' flood limit is twice their rate (at least 40), so the guard stays in the path
// without cutting streams at their rate. The stream is read back whole and checked against
// what the devices sent (bench/stream_check.h). With --outage, the publishing fleet runs with
// --buffer-dir and the broker is killed (SIGKILL) a quarter into the run and started again,
// on the same store, S seconds later: the target is nothing lost across the outage.
#include <nats/nats.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nats_test_support.h"
#include "payload.h"
#include "stream_check.h"

namespace {

using namespace std::chrono_literals;
using wenvo::test::Child;
using wenvo::test::NatsServer;
using wenvo::test::read_text;
using wenvo::test::wait_until;

constexpr char kStream[] = "BENCH";

struct Figures {
  double frames_per_second = 0;
  double cores = 0;
  double per_core = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  std::size_t samples = 0;
  std::uint64_t stored = 0;
  std::uint64_t published = 0;
  std::uint64_t pauses = 0;
  std::uint64_t cuts = 0;            // streams the fleet saw end (floods included)
  std::uint64_t buffered_bytes = 0;  // on disk when the broker came back
  wenvo::bench::StreamCheck check;
};

// The sum of every `pattern` match's number in `text`.
std::uint64_t sum_of(const std::string& text, const std::string& pattern) {
  std::uint64_t sum = 0;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    sum += std::stoull((*it)[1]);
  }
  return sum;
}

std::uint64_t directory_bytes(const std::string& dir) {
  std::uint64_t bytes = 0;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error)) bytes += it->file_size(error);
  }
  return bytes;
}

double number_after(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) {
    throw std::runtime_error("no '" + pattern + "' in the fleet's output:\n" + text);
  }
  return std::stod(match[1]);
}

// Store time minus send time of `samples` messages spread over the stream after its first
// quarter (connections and stream set-up).
void sample_latency(const std::string& url, std::size_t samples, Figures& figures) {
  const wenvo::bench::StreamReader reader(url);
  jsCtx* const context = reader.context();
  const wenvo::bench::StreamReader::State state = reader.state(kStream);
  const std::uint64_t first = state.first;
  const std::uint64_t last = state.last;
  figures.stored = state.messages;
  const std::uint64_t from = first + (last - first) / 4;
  const std::uint64_t span = last > from ? last - from : 1;
  std::vector<double> latencies;
  for (std::size_t i = 0; i < samples; ++i) {
    const std::uint64_t sequence = from + span * i / samples;
    natsMsg* msg = nullptr;
    if (js_GetMsg(&msg, context, kStream, sequence, nullptr, nullptr) != NATS_OK) continue;
    const std::string_view data(natsMsg_GetData(msg),
                                static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    const std::uint64_t sent = wenvo::sim::payload_sent_ns(data);
    const std::int64_t stored = natsMsg_GetTime(msg);
    if (sent != 0 && stored > 0) {
      latencies.push_back(static_cast<double>(stored - static_cast<std::int64_t>(sent)) / 1e6);
    }
    natsMsg_Destroy(msg);
  }
  if (latencies.empty()) throw std::runtime_error("no latency samples");
  std::sort(latencies.begin(), latencies.end());
  figures.samples = latencies.size();
  figures.p50_ms = latencies[latencies.size() / 2];
  figures.p99_ms = latencies[latencies.size() * 99 / 100];
  figures.max_ms = latencies.back();
}

}  // namespace

int main(int argc, char** argv) {
  std::string sim_path;
  std::string fleet_path;
  std::string table;
  int devices = 1000;
  int rate = 20;
  int threads = 2;
  int seconds = 10;
  int outage = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--sim") {
      sim_path = value;
    } else if (name == "--fleet") {
      fleet_path = value;
    } else if (name == "--table") {
      table = value;
    } else if (name == "--devices") {
      devices = std::stoi(value);
    } else if (name == "--rate") {
      rate = std::stoi(value);
    } else if (name == "--threads") {
      threads = std::stoi(value);
    } else if (name == "--seconds") {
      seconds = std::stoi(value);
    } else if (name == "--outage") {
      outage = std::stoi(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  if (sim_path.empty() || fleet_path.empty()) {
    std::fprintf(stderr,
                 "usage: %s --sim PATH --fleet PATH [--devices N] [--rate R] "
                 "[--threads T] [--seconds S] [--table FILE]\n",
                 argv[0]);
    return 2;
  }
  char dir_template[] = "/tmp/wenvo-bench-publish-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  Figures consume_only;
  Figures publishing;
  try {
    NatsServer broker(dir, "bench");
    broker.start();
    Child sim({sim_path, "--port", "0", "--log", "/dev/null", "--rate", std::to_string(rate),
               "--payload-size", "1024", "--threads", "4"},
              dir + "/sim.out", dir + "/sim.err");
    std::smatch listening;
    std::string sim_out;
    if (!wait_until(
            [&] {
              sim_out = read_text(dir + "/sim.out");
              return std::regex_search(sim_out, listening, std::regex("listening on .*:([0-9]+)"));
            },
            20s)) {
      throw std::runtime_error("the simulator did not start: " + read_text(dir + "/sim.err"));
    }
    const std::string port = listening[1];
    // The same fleet without and with --publish.
    for (const bool publish : {false, true}) {
      Figures& figures = publish ? publishing : consume_only;
      std::fprintf(stderr, "%s %d devices x %d fps for %d s...\n",
                   publish ? "publishing" : "consuming", devices, rate, seconds);
      std::vector<std::string> args = {fleet_path,
                                       "--host",
                                       "127.0.0.1",
                                       "--port",
                                       port,
                                       "--devices",
                                       std::to_string(devices),
                                       "--threads",
                                       std::to_string(threads),
                                       "--seconds",
                                       std::to_string(seconds),
                                       "--spread",
                                       std::to_string(1.0 / rate),
                                       "--flood-limit",
                                       std::to_string(std::max(40, 2 * rate))};
      if (publish) {
        // The devices of a fleet made with --devices share one host and have no serials: one
        // subject for all of them (each message's id still names its device).
        args.insert(args.end(), {"--publish", broker.url(), "--subject", "wenvo.bench.frames",
                                 "--create-stream", kStream, "--publish-max-pending", "20000"});
        if (outage > 0) {
          args.insert(args.end(), {"--buffer-dir", dir + "/buffer", "--publish-drain-timeout",
                                   "120", "--buffer-max-bytes", "8000000000"});
        }
      }
      Child fleet(args, dir + "/fleet.out", dir + "/fleet.err");
      if (publish && outage > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 250));
        std::fprintf(stderr, "broker away for %d s...\n", outage);
        broker.stop(SIGKILL);
        std::this_thread::sleep_for(std::chrono::seconds(outage));
        figures.buffered_bytes = directory_bytes(dir + "/buffer");
        broker.start();
      }
      if (fleet.wait(std::chrono::seconds(seconds + 240)) != 0) {
        throw std::runtime_error("the fleet failed: " + read_text(dir + "/fleet.err"));
      }
      const std::string out = read_text(dir + "/fleet.out");
      std::filesystem::remove(dir + "/fleet.out");
      figures.frames_per_second = number_after(out, "fleet: .* ([0-9.]+) frames/s");
      figures.cores = number_after(out, "process: ([0-9.]+) cores");
      figures.per_core = number_after(out, "cores, ([0-9.]+) frames/s per core");
      if (!publish) continue;
      figures.published = sum_of(out, "published ([0-9]+), acknowledged");
      figures.pauses = sum_of(out, "paused ([0-9]+)x");
      const std::string err = read_text(dir + "/fleet.err");
      for (std::size_t at = err.find(": down: "); at != std::string::npos;
           at = err.find(": down: ", at + 1)) {
        ++figures.cuts;
      }
      sample_latency(broker.url(), 20000, figures);
      std::fprintf(stderr, "reading the stream back...\n");
      figures.check = wenvo::bench::check_stream(broker.url(), kStream, 1);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wenvo-bench-publish: %s\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::filesystem::remove_all(dir);

  const wenvo::bench::StreamCheck& check = publishing.check;
  const bool whole = check.clean() && publishing.stored == publishing.published &&
                     check.messages == publishing.stored;
  char report[4096];
  int used = std::snprintf(
      report, sizeof report,
      "#### Publishing into NATS JetStream (%d devices at %d frames/s, 1 KiB payloads, %d loop "
      "threads, %d s, flood limit %d%s)\n\n"
      "| fleet | frames/s | process load (cores) | frames/s per core | device → stream p50 | "
      "p99 | max | samples | stored / published |\n"
      "|---|---|---|---|---|---|---|---|---|\n"
      "| consume only | %.0f | %.2f | %.0f | - | - | - | - | - |\n"
      "| --publish | %.0f | %.2f | %.0f | %.2f ms | %.2f ms | %.1f ms | %zu | %llu / %llu |\n\n"
      "Read back: %llu messages of %llu devices, %llu stored twice, %llu corrupt, %llu "
      "missing; devices paused %llu times, streams cut %llu times.\n\n",
      devices, rate, threads, seconds, std::max(40, 2 * rate),
      outage > 0
          ? (", the broker killed for " + std::to_string(outage) + " s mid-run, --buffer-dir")
                .c_str()
          : "",
      consume_only.frames_per_second, consume_only.cores, consume_only.per_core,
      publishing.frames_per_second, publishing.cores, publishing.per_core, publishing.p50_ms,
      publishing.p99_ms, publishing.max_ms, publishing.samples,
      static_cast<unsigned long long>(publishing.stored),
      static_cast<unsigned long long>(publishing.published),
      static_cast<unsigned long long>(check.messages),
      static_cast<unsigned long long>(check.devices),
      static_cast<unsigned long long>(check.duplicates),
      static_cast<unsigned long long>(check.corrupt),
      static_cast<unsigned long long>(check.missing),
      static_cast<unsigned long long>(publishing.pauses),
      static_cast<unsigned long long>(publishing.cuts));
  if (outage > 0 && used > 0 && static_cast<std::size_t>(used) < sizeof report) {
    // Nothing lost: every frame the devices sent stored once and intact, no device paused
    // or cut while the broker was away.
    const bool met = whole && publishing.pauses == 0 && publishing.cuts == 0;
    std::snprintf(report + used, sizeof report - static_cast<std::size_t>(used),
                  "| target | figure | |\n|---|---|---|\n"
                  "| nothing lost across a %d s broker outage: every frame stored once, "
                  "byte for byte, no device paused or cut | %llu of %llu frames, %.2f GB on "
                  "disk when the broker came back | %s |\n\n",
                  outage, static_cast<unsigned long long>(check.messages),
                  static_cast<unsigned long long>(publishing.published),
                  static_cast<double>(publishing.buffered_bytes) / 1e9, met ? "met" : "MISSED");
  }
  std::fputs(report, stdout);
  if (!table.empty()) std::ofstream(table) << report;
  return 0;
}
