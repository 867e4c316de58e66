// SPDX-License-Identifier: MIT
// The fleet's devices spread over loop threads, started, stopped and restarted as the
// inventory changes. The main thread drives it; every consumer lives and dies on its own
// loop's thread, and the main thread reads their health without waiting for a loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device_runner.h"
#include "inventory.h"
#include "loop_thread.h"
#include "nats_sink.h"
#include "publish_options.h"
#include "wenvo/consumer.h"

namespace wenvo::fleet {

struct SupervisorOptions {
  std::size_t threads = 1;
  std::uint64_t beat_usec = 500'000;  // the loops' heartbeat
  double connect_spread_seconds = 0;  // the first start's connections spread over this
  std::string record_dir;             // one recording per device; empty: none
  // All three set: publish every frame, through one publisher per loop.
  const feed::PublishOptions* publish = nullptr;
  const sink::NatsConfig* nats_config = nullptr;
  sink::NatsLibrary* nats = nullptr;
  // Set (from a loop's thread) when a loop's publisher gives up: its stream exists with other
  // settings and may not be changed. Null: not watched.
  std::atomic<bool>* publishing_refused = nullptr;
  // Tests only: loop `stall_loop` stalls while `stall_file` exists (see LoopThread).
  std::string stall_file;
  std::size_t stall_loop = 0;
};

struct HealthCounts {
  std::size_t streaming = 0;
  std::size_t waiting = 0;  // connecting, reconnecting, or waiting for the fleet's next attempt
  std::size_t failed = 0;   // a final failure; waits for a reload
  std::size_t total() const { return streaming + waiting + failed; }
};

struct ApplyCounts {
  std::size_t added = 0, removed = 0, changed = 0, kept = 0;
};

// What one loop has seen, for the summary.
struct LoopTally {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  std::size_t devices = 0;
};

class Supervisor {
 public:
  Supervisor(SupervisorOptions options, LogLine log);
  // Stops every device on its own thread, then the loops.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Makes the running devices those of `devices`: new ones start, those gone stop, those whose
  // settings changed restart, the others keep streaming untouched. Returns once every loop has
  // done its part. Recording files are opened here, on the calling thread.
  ApplyCounts apply(const std::vector<DeviceConfig>& devices);

  HealthCounts health() const;
  // Whether every loop beat within the last `within_usec`.
  bool loops_alive(std::uint64_t within_usec) const;
  // Seconds since each loop's latest heartbeat, by loop index; read without waiting for any.
  std::vector<double> loop_silence() const;
  std::uint64_t beat_usec() const { return options_.beat_usec; }

  // Every device's stats, read on its loop; in inventory order.
  struct DeviceStats {
    DeviceConfig config;
    ConsumerStats stats;
    feed::DeviceMetrics metrics;
  };
  std::vector<DeviceStats> stats();
  std::vector<LoopTally> tallies();
  std::size_t loop_count() const { return loops_.size(); }

  // Disconnects every device and stops each loop's publisher from pausing or resuming them:
  // after it the devices' tallies are final.
  void stop_devices();
  // stop_devices(), then lets each loop's publisher finish (up to --publish-drain-timeout);
  // one line per loop into `lines`. Returns the frames left unacknowledged.
  std::uint64_t finish_publishing(std::vector<std::string>& lines);

 private:
  struct Loop;
  struct Start;
  struct Work;
  struct Entry {
    DeviceConfig config;
    std::string fingerprint;
    std::size_t loop = 0;
    std::shared_ptr<DeviceStatus> status;
  };
  std::unique_ptr<feed::FrameRecorder> open_recording(const DeviceConfig& device);
  std::size_t least_loaded_loop() const;

  const SupervisorOptions options_;
  const LogLine log_;
  std::vector<std::unique_ptr<Loop>> loops_;
  // By device key. One thread applies (the main thread, or a group's coordinator); the
  // mutex lets the main thread read health and stats meanwhile.
  mutable std::mutex entries_mutex_;
  std::map<std::string, Entry> entries_;
  std::vector<std::size_t> loop_devices_;
  bool first_apply_ = true;
  std::uint64_t seed_ = 0x5eed;
};

}  // namespace wenvo::fleet
