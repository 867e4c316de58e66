// SPDX-License-Identifier: MIT
#include "supervisor.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace wenvo::fleet {
namespace {

// A file name for the device's recording: its name with '/' replaced, and the start time, so
// that a restarted device begins a new file instead of truncating its last one.
std::string recording_name(const DeviceConfig& device) {
  std::string name = device.name;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[48];
  // strftime returns the 15 characters it wrote, so the milliseconds go right behind them:
  // 7,450,000 ns adds ".007Z". The time is UTC, as the Z says.
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  std::snprintf(stamp + length, sizeof stamp - length, ".%03ldZ", now.tv_nsec / 1'000'000);
  return name + "-" + stamp + ".wrec";
}

// Counts down the loops that still have to finish their part.
class Latch {
 public:
  explicit Latch(std::size_t count) : count_(count) {}
  void done() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Notified with the mutex still held: the latch lives on the stack of apply(), and the waiter
    // must not return and destroy it while the signal is still in use.
    if (--count_ == 0) signal_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    signal_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  std::size_t count_;
};

}  // namespace

// One device to start. It is filled on the thread that calls apply() and consumed on the loop's
// thread, where config and recording are moved into the runner. The status stays shared with the
// Entry, which is how health() sees the runner's state.
struct Supervisor::Start {
  DeviceConfig config;
  std::shared_ptr<DeviceStatus> status;
  std::unique_ptr<feed::FrameRecorder> recording;
  std::uint64_t seed = 0;
};

// One loop's share of an apply(). The key of a restarted device stands in both lists.
struct Supervisor::Work {
  std::vector<std::string> stops;
  std::vector<Start> starts;
};

struct Supervisor::Loop {
  std::unique_ptr<LoopThread> thread;
  // The rest belongs to the loop's thread.
  std::map<std::string, std::unique_ptr<DeviceRunner>> runners;
  // The runners hold a plain pointer to this, so it must be set before they are made and reset
  // only after they are gone.
  std::optional<feed::Publisher> publisher;
  LoopTally gone;  // what devices that were removed had counted

  // Adds the runner's counts to `gone` before erasing it, so that tallies() does not lose them. An
  // unknown key is ignored, as for a device whose runner could not be constructed.
  void remove(const std::string& key) {
    const auto found = runners.find(key);
    if (found == runners.end()) return;
    const ConsumerStats stats = found->second->stats();
    gone.frames += stats.frames_delivered;
    gone.bytes += stats.payload_bytes;
    gone.errors += found->second->errors();
    runners.erase(found);
  }

  // On the loop's thread: stops, then starts, the first start's connections spread over
  // `spread` seconds.
  void run(Work& work, double spread, const SupervisorOptions& options, const LogLine& log) {
    // Stops come first: a restarted device reuses its key, and a later remove() would take out the
    // new runner instead of the old one.
    for (const std::string& key : work.stops) remove(key);
    // Without a publisher the devices still start, with a null pointer in its place. The next
    // apply() tries again, because `publisher` is still empty.
    try {
      start_publisher(options, log);
    } catch (const std::exception& e) {
      log(kLogError, "loop " + std::to_string(thread->index()) + ": cannot publish: " + e.what());
    }
    const std::size_t n = work.starts.size();
    for (std::size_t k = 0; k < n; ++k) {
      // Start k of n waits k/n of the spread: 10 s over 4 devices gives 0, 2.5, 5 and 7.5 s, in
      // microseconds. A spread of 0 starts them together.
      const auto delay = static_cast<std::uint64_t>(spread * 1e6 * static_cast<double>(k) /
                                                    static_cast<double>(n));
      start(work.starts[k], delay, log);
    }
  }

  void start(Start& start, std::uint64_t delay_usec, const LogLine& log) {
    // Copied because the config is moved into the runner below, while the map and the error line
    // still need both.
    const std::string key = start.config.key;
    const std::string name = start.config.name;
    try {
      auto runner = std::make_unique<DeviceRunner>(
          thread->loop(), std::move(start.config), start.status, log,
          publisher ? &*publisher : nullptr, std::move(start.recording), start.seed);
      // The unique_ptr is moved into the map on the next line; the runner itself stays where it
      // is, so this reference remains valid.
      DeviceRunner& made = *runner;
      runners[key] = std::move(runner);
      made.start(delay_usec);
    } catch (const std::exception& e) {
      // The exception stays on the loop's thread; apply() learns nothing of it, and the failure
      // shows through the log and health().
      start.status->health = Health::kFailed;
      log(kLogError, name + ": cannot start: " + e.what());
    }
  }

  void start_publisher(const SupervisorOptions& options, const LogLine& log) {
    if (options.publish == nullptr || options.nats == nullptr || publisher) return;
    const std::string tag = "loop " + std::to_string(thread->index()) + ": ";
    // One disk buffer per loop, as there is one sink per loop: DIR/loop-N.
    sink::NatsConfig config = *options.nats_config;
    if (config.buffer) config.buffer->directory += "/loop-" + std::to_string(thread->index());
    publisher.emplace(
        *options.publish, config, thread->loop(), *options.nats,
        [log, tag](int priority, const std::string& line) { log(priority, tag + line); });
    if (std::atomic<bool>* const refused = options.publishing_refused) {
      // The flag belongs to the caller and is kept as a bare pointer, so it has to outlive the
      // publishers.
      publisher->on_failure([refused] { refused->store(true); });
    }
  }
};

Supervisor::Supervisor(SupervisorOptions options, LogLine log)
    : options_(std::move(options)), log_(std::move(log)) {
  for (std::size_t i = 0; i < options_.threads; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::make_unique<LoopThread>(
        i, options_.beat_usec, i == options_.stall_loop ? options_.stall_file : std::string());
    // Growing loops_ moves the unique_ptr, not the Loop, so the pointer kept by the last task
    // stays valid.
    Loop* const raw = loop.get();
    // The consumers go before their loop, on the thread they were made on.
    loop->thread->set_last_task([raw] {
      raw->runners.clear();
      raw->publisher.reset();
    });
    loops_.push_back(std::move(loop));
  }
  loop_devices_.assign(loops_.size(), 0);
}

Supervisor::~Supervisor() {
  // Only the thread is reset here, while the rest of the Loop still stands: the last task set in
  // the constructor reaches into its runners and publisher.
  for (auto& loop : loops_) loop->thread.reset();
}

// Null means either that recording is off or that the file could not be opened; the device runs
// without a recording in both cases.
std::unique_ptr<feed::FrameRecorder> Supervisor::open_recording(const DeviceConfig& device) {
  if (options_.record_dir.empty()) return nullptr;
  auto writer = std::make_unique<feed::FrameRecorder>();
  const std::string path = options_.record_dir + "/" + recording_name(device);
  if (const std::string error = writer->open(path); !error.empty()) {
    log_(kLogError, device.name + ": not recorded: " + error);
    return nullptr;
  }
  return writer;
}

std::size_t Supervisor::least_loaded_loop() const {
  std::size_t best = 0;
  for (std::size_t i = 1; i < loop_devices_.size(); ++i) {
    // The strict comparison gives a tie to the lowest index: counts of 2, 1, 1 choose loop 1.
    if (loop_devices_[i] < loop_devices_[best]) best = i;
  }
  return best;
}

// Compares by key and fingerprint. Each device found is taken out of entries_, so what remains
// there after the first pass is no longer in the inventory. The calling thread must not be a
// loop's own, because it blocks until the loops have run their tasks.
ApplyCounts Supervisor::apply(const std::vector<DeviceConfig>& devices) {
  const std::lock_guard<std::mutex> lock(entries_mutex_);
  std::vector<std::shared_ptr<Work>> work(loops_.size());
  // A Work cannot be copied, since its starts own their recorders; the posted task captures the
  // shared pointer instead.
  for (auto& w : work) w = std::make_shared<Work>();
  ApplyCounts counts;
  std::map<std::string, Entry> next;
  for (const DeviceConfig& device : devices) {
    // The name is part of the comparison, so a renamed device restarts. The separator keeps the
    // two parts apart: "ab" with "c" must not equal "a" with "bc".
    Entry entry{device, device.fingerprint() + '\x1f' + device.name, 0, nullptr};
    const auto found = entries_.find(device.key);
    if (found != entries_.end() && found->second.fingerprint == entry.fingerprint) {
      ++counts.kept;
      // The old entry moves over with its loop and the status that the running device still
      // updates.
      next.emplace(device.key, std::move(found->second));
      entries_.erase(found);
      continue;
    }
    if (found != entries_.end()) {
      ++counts.changed;
      // A restart stays on its loop, so the stop and the start run in order within one task and
      // loop_devices_ needs no change.
      entry.loop = found->second.loop;
      work[entry.loop]->stops.push_back(device.key);
      entries_.erase(found);
    } else {
      ++counts.added;
      entry.loop = least_loaded_loop();
      // Counted at once so that the next new device sees it: three devices on two empty loops go
      // to 0, 1 and 0.
      ++loop_devices_[entry.loop];
    }
    // A fresh status, because the old runner keeps its own until the loop has removed it.
    entry.status = std::make_shared<DeviceStatus>();
    work[entry.loop]->starts.push_back(
        Start{device, entry.status, open_recording(device), seed_++ * 0x9E3779B97F4A7C15ULL});
    next.emplace(device.key, std::move(entry));
  }
  for (auto& [key, entry] : entries_) {
    ++counts.removed;
    --loop_devices_[entry.loop];
    work[entry.loop]->stops.push_back(key);
  }
  entries_ = std::move(next);

  const double spread = first_apply_ ? options_.connect_spread_seconds : 0;
  first_apply_ = false;
  Latch latch(loops_.size());
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    Loop* const loop = loops_[i].get();
    // Posted to loops with no work too, since the latch counts them all. The reference to the
    // latch holds only because wait() below outlasts the tasks.
    loop->thread->post([this, loop, w = work[i], spread, &latch] {
      loop->run(*w, spread, options_, log_);
      latch.done();
    });
  }
  latch.wait();
  return counts;
}

HealthCounts Supervisor::health() const {
  const std::lock_guard<std::mutex> lock(entries_mutex_);
  HealthCounts counts;
  for (const auto& [key, entry] : entries_) {
    switch (entry.status->health.load(std::memory_order_relaxed)) {
      case Health::kStreaming:
        ++counts.streaming;
        break;
      case Health::kWaiting:
        ++counts.waiting;
        break;
      case Health::kFailed:
        ++counts.failed;
        break;
    }
  }
  return counts;
}

bool Supervisor::loops_alive(std::uint64_t within_usec) const {
  const std::uint64_t now = monotonic_usec();
  for (const auto& loop : loops_) {
    const std::uint64_t beat = loop->thread->heartbeat_usec();
    // A loop may beat after `now` was read. With now 1,000,000 and beat 1,000,005 the unsigned
    // difference would wrap to a huge number and look like a stall.
    if (now > beat && now - beat > within_usec) return false;
  }
  return true;
}

std::vector<double> Supervisor::loop_silence() const {
  const std::uint64_t now = monotonic_usec();
  std::vector<double> out;
  for (const auto& loop : loops_) {
    const std::uint64_t beat = loop->thread->heartbeat_usec();
    out.push_back(now > beat ? static_cast<double>(now - beat) / 1e6 : 0.0);
  }
  return out;
}

// Reads the loops first and takes entries_mutex_ only afterwards, so it is not held while a loop
// is awaited. The two views may therefore differ by an apply(): a reading without an entry is
// dropped.
std::vector<Supervisor::DeviceStats> Supervisor::stats() {
  std::map<std::string, std::pair<ConsumerStats, feed::DeviceMetrics>> read;
  std::mutex mutex;
  for (auto& loop : loops_) {
    loop->thread->call([&] {
      const std::lock_guard<std::mutex> lock(mutex);
      for (const auto& [key, runner] : loop->runners) {
        read.insert_or_assign(key, std::make_pair(runner->stats(), runner->metrics()));
      }
    });
  }
  std::vector<DeviceStats> out;
  const std::lock_guard<std::mutex> lock(entries_mutex_);
  for (const auto& [key, entry] : entries_) {
    const auto found = read.find(key);
    // Without a reading the device is still listed, with default stats and the metrics derived
    // from its config.
    DeviceStats device{entry.config, {}, DeviceRunner::metrics_for(entry.config)};
    if (found != read.end()) std::tie(device.stats, device.metrics) = found->second;
    out.push_back(std::move(device));
  }
  std::sort(out.begin(), out.end(), [](const DeviceStats& a, const DeviceStats& b) {
    return a.config.number < b.config.number;
  });
  return out;
}

std::vector<LoopTally> Supervisor::tallies() {
  std::vector<LoopTally> out(loops_.size());
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    Loop* const loop = loops_[i].get();
    loop->thread->call([&out, i, loop] {
      // Removed devices count in the sums but not in `devices`: 100 frames gone plus runners at 40
      // and 60 give 200 frames and 2 devices.
      LoopTally tally = loop->gone;
      for (const auto& [key, runner] : loop->runners) {
        const ConsumerStats stats = runner->stats();
        tally.frames += stats.frames_delivered;
        tally.bytes += stats.payload_bytes;
        tally.errors += runner->errors();
      }
      tally.devices = loop->runners.size();
      out[i] = tally;
    });
  }
  return out;
}

void Supervisor::stop_devices() {
  for (auto& loop : loops_) {
    loop->thread->call([&loop] {
      // The publisher stops first, so that it no longer pauses or resumes devices while they are
      // disconnected. The runners stay in the map for tallies() to read.
      if (loop->publisher) loop->publisher->stop();
      for (auto& [key, runner] : loop->runners) runner->consumer().disconnect();
    });
  }
}

std::uint64_t Supervisor::finish_publishing(std::vector<std::string>& lines) {
  // Every device stops first: a loop that finishes its publisher early would go on receiving
  // frames that no sink publishes any more while the other loops wait for theirs.
  stop_devices();
  std::uint64_t left_total = 0;
  for (auto& loop : loops_) {
    // `lines` and `left_total` are shared without a lock, which relies on each call() having run
    // its task before the next loop's turn.
    loop->thread->call([&] {
      // Also the case on a second call, as the publisher is reset below: no line is added and the
      // loop counts as 0.
      if (!loop->publisher) return;
      const std::uint64_t left = loop->publisher->finish();
      // Read after finish(), so that the line includes what was acknowledged or buffered during
      // the drain.
      const sink::SinkStats s = loop->publisher->stats();
      char line[256];
      std::snprintf(
          line, sizeof line,
          "publish %zu: published %llu, acknowledged %llu, duplicates %llu, retried "
          "%llu, paused %llux, dropped %llu, unacknowledged %llu, buffered on disk %llu",
          loop->thread->index(), static_cast<unsigned long long>(s.published),
          static_cast<unsigned long long>(s.acknowledged),
          static_cast<unsigned long long>(s.duplicates), static_cast<unsigned long long>(s.retried),
          static_cast<unsigned long long>(s.pauses), static_cast<unsigned long long>(s.dropped),
          static_cast<unsigned long long>(left), static_cast<unsigned long long>(s.buffered));
      lines.emplace_back(line);
      left_total += left;
      // The devices go before the publisher that knows them.
      loop->runners.clear();
      loop->publisher.reset();
    });
  }
  return left_total;
}

}  // namespace wenvo::fleet
