// SPDX-License-Identifier: MIT
// Allocation-failure sweep: one connect -> stream -> reconnect -> teardown cycle against the
// device simulator, run once per allocation it makes, with that allocation failing. Whatever
// fails, nothing may crash or leak, the payloads that arrive must be right, and a cycle that
// did not complete must have said why: a throw to the caller, a report to the error callback
// or a line in the log. libcurl, libsystemd and glibc may absorb a failure themselves; a cycle
// that completes anyway is fine.
//
// The cycle drives the engine directly, so that the 1 s reconnection delay can be cut short:
// whenever the reconnect timer is armed the test moves it to now.
//
// WENVO_ALLOC_SWEEP_LIMIT=N sweeps every allocation up to N and every
// WENVO_ALLOC_SWEEP_STRIDE-th after it (defaults below); WENVO_ALLOC_SWEEP_VERBOSE=1 prints
// each outcome, and WENVO_ALLOC_SWEEP_ONLY=N runs the cycle with allocation N failing only.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "alloc_interposer.h"
#include "consumer_impl.h"
#include "device_sim.h"
#include "loop.h"
#include "payload.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;
using alloc::Unwatched;

constexpr std::uint64_t kSeed = 5;
constexpr std::size_t kFramesPerResponse = 3;
constexpr auto kPhaseTimeout = 6s;
// Every allocation up to this number fails once; after it every kStride-th.
constexpr std::uint64_t kDefaultLimit = 100000;
constexpr std::uint64_t kDefaultStride = 1;
constexpr int kShards = 4;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* const value = getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// Standard error goes to a memory file while a cycle runs, so the cycle's log lines can be
// read back.
class CapturedStderr {
 public:
  CapturedStderr() : file_(memfd_create("stderr", MFD_CLOEXEC)), saved_(dup(2)) {
    fflush(stderr);
    dup2(file_, 2);
  }
  ~CapturedStderr() {
    restore();
    close(file_);
    close(saved_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  void restore() {
    fflush(stderr);
    dup2(saved_, 2);
  }
  std::string text() const {
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(file_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int file_;
  int saved_;
};

// The error and warning lines of a log; informational lines belong to a clean cycle too.
std::string warnings_and_errors(const std::string& log) {
  std::string out;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    if (log.compare(at, 3, "<3>") == 0 || log.compare(at, 3, "<4>") == 0) {
      out.append(log, at, end - at);
    }
    at = end;
  }
  return out;
}

struct Outcome {
  alloc::WindowResult window;
  bool completed = false;  // both responses' frames arrived and the teardown ran
  std::string thrown;      // what a call of the test into the library threw
  std::vector<std::pair<int, std::string>> reports;
  bool loop_failed = false;  // sd_event_run itself failed (the application's call)
  std::string log;           // error and warning lines
  std::string bad_payload;   // the first payload that was wrong
  std::int64_t leaked_blocks = 0;

  bool surfaced() const {
    return !thrown.empty() || !reports.empty() || loop_failed || !log.empty();
  }
  std::string describe() const {
    std::string out = completed ? "completed" : "stopped";
    if (!thrown.empty()) out += ", threw \"" + thrown + "\"";
    for (const auto& [code, text] : reports) {
      out += ", report " + std::to_string(code) + " \"" + text + "\"";
    }
    if (loop_failed) out += ", sd_event_run failed";
    if (!log.empty()) out += ", log: " + log.substr(0, log.find('\n'));
    return out;
  }
};

class Cycle {
 public:
  // Everything the test keeps across a cycle is reserved here, so that the balance of live
  // blocks is the library's alone.
  explicit Cycle(const DeviceSim& sim) : sim_(sim) {
    payloads_.reserve(4 * kFramesPerResponse);
    reports_.reserve(8);
    thrown_.reserve(4096);
    bad_payload_.reserve(4096);
  }

  // Runs the cycle in a window in which allocation `fail_at` fails (0: none).
  Outcome run(std::uint64_t fail_at) {
    Outcome outcome;
    const std::int64_t live_before = alloc::live_blocks();
    LoopPtr loop = new_loop();
    CapturedStderr captured;
    alloc::open_window(fail_at);
    try {
      outcome.completed = run_in_window(loop.get(), outcome);
    } catch (const std::exception& e) {
      const Unwatched unwatched;
      thrown_.assign(e.what());
    } catch (...) {
      const Unwatched unwatched;
      thrown_.assign("unknown exception");
    }
    // The engine's destructor belongs to the cycle too.
    engine_.reset();
    outcome.window = alloc::close_window();
    captured.restore();
    check_payloads();
    payloads_.clear();
    loop.reset();
    outcome.leaked_blocks = alloc::live_blocks() - live_before;

    outcome.log = warnings_and_errors(captured.text());
    outcome.thrown = thrown_;
    for (const Report& report : reports_) outcome.reports.emplace_back(report.code, report.text);
    outcome.bad_payload = bad_payload_;
    thrown_.clear();
    reports_.clear();
    bad_payload_.clear();
    return outcome;
  }

 private:
  struct Report {
    int code;
    char text[CURL_ERROR_SIZE];
  };

  void check_payloads() {
    for (const std::string& payload : payloads_) {
      if (payload.size() < sim::kPayloadHeaderSize) {
        bad_payload_.assign("a payload shorter than its header");
        return;
      }
      const std::uint64_t sequence =
          sim::load_u64_le(reinterpret_cast<const std::uint8_t*>(payload.data()));
      if (sequence >= kFramesPerResponse) {
        bad_payload_.assign("a sequence number beyond the response");
        return;
      }
      bad_payload_.assign(sim::verify_payload(kSeed, sequence, payload));
      if (!bad_payload_.empty()) return;
    }
  }

  bool run_in_window(sd_event* loop, Outcome& outcome) {
    engine_ = std::make_unique<ConsumerImpl>(loop);
    ConsumerImpl& engine = *engine_;
    CurlUrlPtr url(curl_url());
    if (!url) throw std::bad_alloc();
    checked_url_set(url.get(), WENVO_OPTION(CURLUPART_HOST), "127.0.0.1");
    checked_url_set(url.get(), WENVO_OPTION(CURLUPART_PORT), port_text().c_str());
    checked_url_set(url.get(), WENVO_OPTION(CURLUPART_PATH), "/kovi-cgi/radar/protobuf.cgi");
    engine.replace_url(std::move(url));
    engine.replace_data_callback([this](const unsigned char* data, size_t size) {
      const Unwatched unwatched;
      payloads_.emplace_back(reinterpret_cast<const char*>(data), size);
    });
    engine.replace_error_callback([this](int code, const char* text) {
      Report report{code, {}};
      snprintf(report.text, sizeof report.text, "%s", text);
      reports_.push_back(report);
    });
    engine.connect();

    // The simulator ends each response after its frames; the engine reconnects by itself.
    if (!drive(loop, outcome, [&] { return payloads_.size() >= kFramesPerResponse; })) {
      return false;
    }
    if (!drive(loop, outcome, [&] {
          return engine.stats().transfers_started >= 2 &&
                 payloads_.size() >= 2 * kFramesPerResponse;
        })) {
      return false;
    }
    engine.reset_connection();
    return true;
  }

  std::string port_text() const {
    const Unwatched unwatched;
    return std::to_string(sim_.port());
  }

  // Runs the loop until `done` holds, a report ends the stream, or the phase times out.
  template <typename Done>
  bool drive(sd_event* loop, Outcome& outcome, Done&& done) {
    const auto deadline = SteadyClock::now() + kPhaseTimeout;
    while (!done()) {
      if (!reports_.empty() || SteadyClock::now() > deadline) return false;
      hurry_reconnection();
      if (sd_event_run(loop, 10'000) < 0) outcome.loop_failed = true;
    }
    return true;
  }

  void hurry_reconnection() {
    const Unwatched unwatched;
    int enabled = SD_EVENT_OFF;
    uint64_t due = 0;
    uint64_t now = 0;
    sd_event_source* const timer = engine_->TEST_reconnect_timer_source();
    if (sd_event_source_get_enabled(timer, &enabled) >= 0 && enabled != SD_EVENT_OFF &&
        sd_event_source_get_time(timer, &due) >= 0 &&
        sd_event_now(sd_event_source_get_event(timer), CLOCK_MONOTONIC, &now) >= 0 && due > now) {
      sd_event_source_set_time(timer, now);
    }
  }

  const DeviceSim& sim_;
  std::unique_ptr<ConsumerImpl> engine_;
  std::vector<std::string> payloads_;
  std::vector<Report> reports_;
  std::string thrown_;
  std::string bad_payload_;
};

class AllocationFailureSweep : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    sim_ = new DeviceSim({"--rate", "0", "--frames", std::to_string(kFramesPerResponse),
                          "--payload-size", "48", "--seed", std::to_string(kSeed)});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  static DeviceSim* sim_;
};

DeviceSim* AllocationFailureSweep::sim_ = nullptr;

TEST_P(AllocationFailureSweep, EveryFailureIsSurvivedAndSurfaced) {
  const int shard = GetParam();
  const std::uint64_t limit = setting("WENVO_ALLOC_SWEEP_LIMIT", kDefaultLimit);
  const std::uint64_t stride =
      std::max<std::uint64_t>(1, setting("WENVO_ALLOC_SWEEP_STRIDE", kDefaultStride));
  const bool verbose = setting("WENVO_ALLOC_SWEEP_VERBOSE", 0) != 0;
  Cycle cycle(*sim_);

  // Warm-up: lazily made state of the libraries is made here, outside the balance, and the
  // clean cycle shows how many allocations there are to fail.
  for (int i = 0; i < 2; ++i) {
    const Outcome clean = cycle.run(0);
    ASSERT_TRUE(clean.completed) << clean.describe();
    ASSERT_FALSE(clean.surfaced()) << clean.describe();
  }
  const Outcome clean = cycle.run(0);
  ASSERT_TRUE(clean.completed) << clean.describe();
  EXPECT_EQ(clean.leaked_blocks, 0);
  const std::uint64_t total = clean.window.allocations;
  std::printf(
      "a clean cycle makes %llu allocations; shard %d of %d sweeps every one up to %llu, "
      "then every %llu-th\n",
      static_cast<unsigned long long>(total), shard, kShards,
      static_cast<unsigned long long>(limit), static_cast<unsigned long long>(stride));

  if (const std::uint64_t only = setting("WENVO_ALLOC_SWEEP_ONLY", 0); only != 0) {
    if (shard != 0) return;
    const Outcome outcome = cycle.run(only);
    std::printf("n=%llu: %s\n", static_cast<unsigned long long>(only), outcome.describe().c_str());
    return;
  }
  std::uint64_t swept = 0;
  std::uint64_t absorbed = 0;
  for (std::uint64_t n = 1 + static_cast<std::uint64_t>(shard); n <= total + 8;
       n += n <= limit ? kShards : stride * kShards) {
    Outcome outcome = cycle.run(n);
    // A block kept by a library on first use of a path is made once; a leak repeats.
    if (outcome.leaked_blocks != 0) outcome = cycle.run(n);
    ++swept;
    if (verbose)
      std::printf("n=%llu: %s\n", static_cast<unsigned long long>(n), outcome.describe().c_str());
    if (!outcome.window.failed) continue;  // the cycle took another path with fewer
    EXPECT_EQ(outcome.leaked_blocks, 0) << "allocation " << n << ": " << outcome.describe();
    EXPECT_EQ(outcome.bad_payload, "") << "allocation " << n << ": " << outcome.describe();
    EXPECT_TRUE(outcome.completed || outcome.surfaced())
        << "allocation " << n << " failed silently: " << outcome.describe();
    // A log line names the failure, but a stream that then neither recovers nor ends with a
    // throw or a report has stalled for good.
    EXPECT_TRUE(outcome.completed || !outcome.thrown.empty() || !outcome.reports.empty())
        << "allocation " << n << " stalled the stream: " << outcome.describe();
    if (outcome.completed && !outcome.surfaced()) ++absorbed;
  }
  std::printf("shard %d: %llu cycles swept, %llu failures absorbed without a trace\n", shard,
              static_cast<unsigned long long>(swept), static_cast<unsigned long long>(absorbed));
}

INSTANTIATE_TEST_SUITE_P(Shards, AllocationFailureSweep, ::testing::Range(0, kShards));

}  // namespace
}  // namespace wenvo::test
