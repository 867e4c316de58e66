// SPDX-License-Identifier: MIT
// wenvo-consume: receives a device's frame stream through libwenvo-consumer and shows it
// (statistics, hex, JSON) or passes the payloads on (raw). It uses only the public header, as
// any application would.
#include <signal.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json.h"
#include "options.h"
#include "output.h"
#include "publish.h"
#include "recorder.h"
#include "terminal.h"
#include "version.h"
#include "wenvo/consumer.h"

#ifndef WENVO_VERSION
#error "WENVO_VERSION must be defined by the build"
#endif

namespace wenvo::consume {
namespace {

constexpr std::uint64_t kUsecPerSec = 1'000'000;
constexpr std::uint64_t kTimerAccuracy = 1000;  // us
constexpr std::size_t kHexBytes = 16;           // payload bytes shown per hex line

struct EventUnref {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};
struct SourceUnref {
  void operator()(sd_event_source* source) const { sd_event_source_disable_unref(source); }
};
using EventPtr = std::unique_ptr<sd_event, EventUnref>;
using SourcePtr = std::unique_ptr<sd_event_source, SourceUnref>;

std::uint64_t to_usec(double seconds) {
  return static_cast<std::uint64_t>(std::llround(seconds * static_cast<double>(kUsecPerSec)));
}

std::chrono::milliseconds to_msec(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

std::uint64_t realtime_usec() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * kUsecPerSec +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

const char* plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

// What an error code means, for codes that come without text.
std::string describe_code(std::int64_t code) {
  if (code > 0) return "HTTP status " + std::to_string(code);
  if (code < 0) return std::strerror(static_cast<int>(-code));
  return "no error number recorded";
}

Priority log_priority(int library_priority) {
  switch (library_priority) {
    case kLogError:
      return Priority::kError;
    case kLogWarning:
      return Priority::kWarning;
    default:
      return Priority::kInfo;
  }
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "wenvo-consume: %s\ntry 'wenvo-consume --help'\n", message.c_str());
  return kExitUsage;
}

class App {
 public:
  // `status_around` is `status` when other lines must go around it on the terminal.
  App(const Options& options, sd_event* event, wenvo::Consumer& consumer, StatusLine* status,
      StatusLine* status_around, FlowOutput& output)
      : options_(options),
        event_(event),
        consumer_(consumer),
        status_(status),
        status_around_(status_around),
        output_(output) {}

  // Passes each frame on to `publishing` as well (null: no publishing).
  void set_publishing(Publishing* publishing) { publishing_ = publishing; }
  // Says `line` like the program's own lines, around the status line.
  void say_line(Priority priority, const std::string& line) { say(priority, "%s", line.c_str()); }
  // The status after the loop, once the broker could not acknowledge everything.
  void publishing_failed() {
    if (exit_status_ == kExitDone) exit_status_ = kExitFailed;
  }

  // What the statistics line says of a pause in force.
  const char* pause_text(const ConsumerStats& stats) const {
    if (!stats.paused) return "";
    if (pause_reasons_ & kOutputBlocked) return " (paused: output blocked)";
    return " (paused: broker behind)";
  }

  // Why the stream is paused: it reads on once no reason is left.
  enum PauseReason : unsigned { kOutputBlocked = 1, kBrokerBehind = 2 };
  void hold(PauseReason reason, bool pause) {
    const unsigned before = pause_reasons_;
    pause_reasons_ = pause ? before | reason : before & ~static_cast<unsigned>(reason);
    if (before == 0 && pause_reasons_ != 0) {
      consumer_.pause();
    } else if (before != 0 && pause_reasons_ == 0) {
      consumer_.resume();
    }
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Sets up the sources and the first transfer. Returns an exit status when that fails.
  std::optional<int> start() {
    if (sd_event_now(event_, CLOCK_MONOTONIC, &start_usec_) < 0) return fail("sd_event_now");
    last_tick_usec_ = start_usec_;
    for (const int signal_number : {SIGINT, SIGTERM}) {
      sd_event_source* source = nullptr;
      if (sd_event_add_signal(event_, &source, signal_number, &on_signal, this) < 0) {
        return fail("sd_event_add_signal");
      }
      sources_.emplace_back(source);
    }
    if ((status_ || json_stats()) &&
        !add_timer(start_usec_ + stats_interval_usec(), &on_tick, tick_)) {
      return fail("sd_event_add_time");
    }
    sd_event_source* recheck = nullptr;
    if (sd_event_add_defer(event_, &recheck, &on_recheck, this) < 0) {
      return fail("sd_event_add_defer");
    }
    recheck_.reset(recheck);
    if (sd_event_source_set_enabled(recheck, SD_EVENT_OFF) < 0) {
      return fail("sd_event_source_set_enabled");
    }
    if (options_.seconds &&
        !add_timer(start_usec_ + to_usec(*options_.seconds), &on_time_up, time_up_)) {
      return fail("sd_event_add_time");
    }
    // Frames and objects go to standard output; statistics alone do not need the queue.
    const int r = options_.output == OutputMode::kStats ? 0 : output_.start(event_, output_hooks());
    if (r < 0) {
      say(Priority::kError, "cannot watch the output: %s", std::strerror(-r));
      return kExitFailed;
    }
    if (options_.retry_after_error) {
      if (!add_timer(0, &on_retry, retry_) ||
          sd_event_source_set_enabled(retry_.get(), SD_EVENT_OFF) < 0) {
        return fail("sd_event_add_time");
      }
    }

    consumer_.set_data_callback(
        [this](const unsigned char* data, size_t size) { on_frame(data, size); });
    consumer_.set_error_callback([this](int code, const char* text) { on_error(code, text); });
    consumer_.set_log_callback(
        [this](int priority, const char* line) { on_library_log(priority, line); });
    consumer_.set_state_callback([this](ConnectionState state) { on_state(state); });
    try {
      consumer_.connect();
    } catch (const std::exception& e) {
      say(Priority::kError, "cannot connect: %s", e.what());
      return kExitFailed;
    }
    return std::nullopt;
  }

  // Shows the library's state at the end if its last change was not delivered before the
  // loop stopped (a stop from the callback that saw the frame or the report).
  void show_final_state() {
    const ConnectionState state = consumer_.stats().state;
    if (state != state_) show_state(state, consumer_.stats());
  }

  // Prints the totals of the run: the frames this run handled, the reconnections and reports
  // the library counted, and the last error. Only where statistics are shown.
  void print_summary() {
    std::uint64_t now = start_usec_;
    sd_event_now(event_, CLOCK_MONOTONIC, &now);
    const ConsumerStats stats = consumer_.stats();
    const double seconds = static_cast<double>(now - start_usec_) / kUsecPerSec;
    if (json_stats()) {
      JsonObject summary;
      summary.add("type", "summary")
          .add("time", utc_time(realtime_usec()))
          .add("frames", frames_)
          .add("payload_bytes", payload_bytes_)
          .add("seconds", seconds)
          .add("reconnect_attempts", stats.reconnect_attempts)
          .add("errors", stats.error_reports)
          .add("state", connection_state_name(stats.state))
          .add("output_pauses", output_pauses_);
      if (publishing_) publishing_->add_json(summary);
      add_last_error(summary).add("exit_status", exit_status_);
      write_json(summary);
      return;
    }
    if (!status_) return;
    const std::string error = shown_error();
    char line[512];
    std::snprintf(
        line, sizeof line,
        "total: %" PRIu64 " frame%s with %s of payload in %.1f s, %" PRIu64
        " reconnection attempt%s, %" PRIu64 " error%s reported%s%s",
        frames_, plural(frames_), format_bytes(static_cast<double>(payload_bytes_)).c_str(),
        seconds, stats.reconnect_attempts, plural(stats.reconnect_attempts), stats.error_reports,
        plural(stats.error_reports), error.empty() ? "" : ", last error: ", error.c_str());
    status_->finish();
    status_->show(line);
    status_->finish();
    if (publishing_) {
      status_->show("publishing: " + publishing_->text());
      status_->finish();
    }
  }

  // The exit status once the loop has returned.
  int exit_status() const { return exit_status_; }

  // Once the loop has returned: the output that still waits for a slow reader, given a
  // little time. False when it could not all be written.
  bool finish_output() {
    constexpr std::chrono::seconds kFinishTimeout{10};
    const std::size_t queued = output_.queued();
    const int error = output_.finish(kFinishTimeout);
    if (error == 0 || error == EPIPE) return true;
    if (error == ETIMEDOUT) {
      say(Priority::kError,
          "cannot write the output: the reader took nothing for %lld s, %zu bytes lost",
          static_cast<long long>(kFinishTimeout.count()), output_.queued());
    } else {
      say(Priority::kError, "cannot write the output: %s (%zu bytes queued)", std::strerror(error),
          queued);
    }
    return false;
  }

  // Records every frame handled from now on; not owned.
  void set_recorder(FrameRecorder* recorder) { recorder_ = recorder; }

 private:
  using TimeHandler = int (*)(sd_event_source*, uint64_t, void*);

  bool json() const { return options_.output == OutputMode::kJson; }
  std::uint64_t stats_interval_usec() const { return to_usec(options_.stats_interval); }
  bool json_stats() const { return json() && options_.stats; }

  bool add_timer(std::uint64_t usec, TimeHandler handler, SourcePtr& slot) {
    sd_event_source* source = nullptr;
    if (sd_event_add_time(event_, &source, CLOCK_MONOTONIC, usec, kTimerAccuracy, handler, this) <
        0) {
      return false;
    }
    slot.reset(source);
    return true;
  }

  void say(Priority priority, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, format);
    vsay(status_around_, priority, format, args);
    va_end(args);
  }

  int fail(const char* what) {
    say(Priority::kError, "%s failed", what);
    return kExitFailed;
  }

  // Leaving the loop is enough: the consumer is destroyed once the loop has returned, and
  // frames that are still delivered until then are ignored. Disconnecting from inside the
  // data callback would work too, but libcurl cannot detach the transfer from there. The
  // first stop decides the status: a later one (a signal after an error) does not undo it.
  void stop(int status) {
    if (stopped_) return;
    stopped_ = true;
    exit_status_ = status;
    if (publishing_) publishing_->stop();
    sd_event_exit(event_, status);
  }

  // The end of --seconds, or a stop signal. The run counts as failed when the device was
  // failing at its end: an error was reported and no frame followed, or a transfer ended
  // without a frame since the last one while the library retries (a wrong password, a
  // device that is away or sends nothing).
  void end_run(const char* why) {
    if (stopped_) return;
    const std::string error = shown_error();
    if (failure_pending_ || !retrying_.empty()) {
      say(Priority::kError, "%s while the device is failing: %s", why, error.c_str());
      stop(kExitFailed);
      return;
    }
    stop(kExitDone);
  }

  void on_frame(const unsigned char* data, size_t size) {
    if (stopped_) return;
    ++frames_;
    payload_bytes_ += size;
    failure_pending_ = false;
    retrying_.clear();
    if (recorder_) {
      if (const std::string error =
              recorder_->record(data, size, consumer_.stats().transfers_started);
          !error.empty()) {
        say(Priority::kError, "cannot record: %s", error.c_str());
        stop(kExitFailed);
        return;
      }
    }
    if (publishing_) publishing_->publish(data, size);
    if (options_.output == OutputMode::kHex) {
      write_hex_line(data, size);
    } else if (options_.output == OutputMode::kRaw) {
      write_raw(data, size);
    } else if (json()) {
      JsonObject frame;
      frame.add("type", "frame")
          .add("time", utc_time(realtime_usec()))
          .add("index", frames_)
          .add("size", static_cast<std::uint64_t>(size))
          .add("payload", base64(data, size));
      write_json(frame);
    }
    if (options_.frames && frames_ >= *options_.frames) stop(kExitDone);
  }

  void write_hex_line(const unsigned char* data, size_t size) {
    char line[64 + 3 * kHexBytes];
    int used = std::snprintf(line, sizeof line, "frame %" PRIu64 " size %zu:", frames_, size);
    for (std::size_t i = 0; i < size && i < kHexBytes; ++i) {
      used += std::snprintf(line + used, sizeof line - used, " %02x", data[i]);
    }
    used += std::snprintf(line + used, sizeof line - used, "%s\n", size > kHexBytes ? " ..." : "");
    output_.write(line, std::min(static_cast<std::size_t>(used), sizeof line - 1));
  }

  void write_json(const JsonObject& object) { output_.write(object.line()); }

  // A reader slower than the device: the stream is paused while the output waits, instead
  // of the loop waiting in write().
  FlowOutput::Hooks output_hooks() {
    FlowOutput::Hooks hooks;
    hooks.blocked = [this] {
      ++output_pauses_;
      hold(kOutputBlocked, true);
    };
    hooks.drained = [this] { hold(kOutputBlocked, false); };
    hooks.failed = [this](int error) { output_failed(error); };
    return hooks;
  }

  // The error the status shows: while the library retries after a transfer that ended
  // without a frame (not reported yet), that failure; otherwise the last error report.
  std::string shown_error() const {
    return retrying_.empty() ? last_error_ : retrying_ + " (retrying)";
  }

  JsonObject& add_last_error(JsonObject& object) const {
    const std::string error = shown_error();
    return error.empty() ? object.add_null("last_error") : object.add("last_error", error);
  }

  void output_failed(int error) {
    if (error == EPIPE) {
      stop(kExitDone);  // the reader has gone: nothing more to do
    } else {
      say(Priority::kError, "cannot write the output: %s", std::strerror(error));
      stop(kExitFailed);
    }
  }

  void write_raw(const unsigned char* data, size_t size) {
    const auto length = static_cast<std::uint32_t>(size);
    const unsigned char header[4] = {
        static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
        static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    output_.write(header, sizeof header);
    output_.write(data, size);
  }

  void on_error(int code, const char* text) {
    if (stopped_) return;
    // HTTP statuses come without text; name what the code is.
    const std::string described = *text != '\0' ? text : describe_code(code);
    say(Priority::kError, "error %d: %s", code, described.c_str());
    last_error_ = std::to_string(code) + " " + described;
    failure_pending_ = true;
    retrying_.clear();
    if (json()) {
      JsonObject error;
      error.add("type", "error")
          .add("time", utc_time(realtime_usec()))
          .add("code", code)
          .add("text", described);
      if (options_.retry_after_error) error.add("retry_in", *options_.retry_after_error);
      write_json(error);
    }
    if (!options_.retry_after_error) {
      stop(cannot_mend(code) ? kExitFinal : kExitFailed);
      return;
    }
    say(Priority::kInfo, "connecting again in %g s", *options_.retry_after_error);
    schedule_retry();
  }

  // A report that restarting cannot change: a final status, or a TLS failure (a certificate
  // or name the trust store refuses, TLS spoken to a plain port).
  bool cannot_mend(int code) const {
    const std::vector<int>& final_statuses = options_.final_statuses;
    if (std::find(final_statuses.begin(), final_statuses.end(), code) != final_statuses.end()) {
      return true;
    }
    return consumer_.stats().last_failure.kind == wenvo::FailureKind::kTls;
  }

  void schedule_retry() {
    std::uint64_t now = 0;
    if (sd_event_now(event_, CLOCK_MONOTONIC, &now) < 0 ||
        sd_event_source_set_time(retry_.get(), now + to_usec(*options_.retry_after_error)) < 0 ||
        sd_event_source_set_enabled(retry_.get(), SD_EVENT_ONESHOT) < 0) {
      say(Priority::kError, "cannot schedule the next connection");
      stop(kExitFailed);
    }
  }

  // A library line through this program's own messages, which the status line and the
  // journal expect. A first-frame timeout, which the library logs, replaces the transfer
  // without a change of state: the attempt it counts is looked at once the library's
  // handler has returned.
  void on_library_log(int priority, const char* line) {
    const Priority mapped = log_priority(priority);
    say(mapped, "%s%s",
        mapped == Priority::kError     ? "error: "
        : mapped == Priority::kWarning ? "warning: "
                                       : "",
        line);
    if (recheck_) sd_event_source_set_enabled(recheck_.get(), SD_EVENT_ONESHOT);
  }

  static int on_recheck(sd_event_source*, void* userdata) {
    auto* const app = static_cast<App*>(userdata);
    if (app->stopped_) return 0;
    const ConsumerStats stats = app->consumer_.stats();
    // Attempts counted while connecting, with no change of state: a transfer that brought no
    // frame in time was replaced.
    if (app->note_reconnections(stats) && app->state_ == ConnectionState::kConnecting &&
        stats.state == ConnectionState::kConnecting) {
      char text[64];
      std::snprintf(text, sizeof text, "no frame within %g s", app->options_.first_frame_timeout);
      app->retrying_ = text;
    }
    return 0;
  }

  // Whether the library's count of automatic reconnection attempts has grown since the last
  // look; --output json then gets a "reconnect" object with the running total.
  bool note_reconnections(const ConsumerStats& stats) {
    if (stats.reconnect_attempts == seen_reconnects_) return false;
    seen_reconnects_ = stats.reconnect_attempts;
    if (json()) {
      JsonObject reconnect;
      reconnect.add("type", "reconnect")
          .add("time", utc_time(realtime_usec()))
          .add("reconnect_attempts", stats.reconnect_attempts);
      write_json(reconnect);
    }
    return true;
  }

  // Each change of the library's state, in order, one loop pass after it happened.
  void on_state(ConnectionState state) {
    if (stopped_) return;
    const ConsumerStats stats = consumer_.stats();
    if (state == ConnectionState::kWaitingToReconnect && state_ == ConnectionState::kConnecting) {
      // The transfer ended before it brought a frame: the device is failing until one comes.
      retrying_ = describe_code(stats.last_completion_code);
    }
    // A reconnection comes before the state and the frames it brought.
    if (state == ConnectionState::kConnecting) note_reconnections(stats);
    show_state(state, stats);
  }

  void show_state(ConnectionState state, const ConsumerStats& stats) {
    state_ = state;
    const bool ended = state == ConnectionState::kWaitingToReconnect;
    if (json()) {
      JsonObject object;
      object.add("type", "state")
          .add("time", utc_time(realtime_usec()))
          .add("state", connection_state_name(state))
          .add("reconnect_attempts", stats.reconnect_attempts);
      if (ended) object.add("last_completion_code", stats.last_completion_code);
      write_json(object);
    } else if (ended) {
      // Without an error number (a name that does not resolve, a TLS failure) the failure's
      // own text says more than the code.
      const bool bare = stats.last_completion_code == 0 && stats.last_failure.text[0] != '\0';
      say(Priority::kInfo, "%s after %s", connection_state_name(state),
          bare ? stats.last_failure.text : describe_code(stats.last_completion_code).c_str());
    } else {
      say(Priority::kInfo, "%s", connection_state_name(state));
    }
  }

  void tick(std::uint64_t usec) {
    const ConsumerStats stats = consumer_.stats();
    const double seconds = static_cast<double>(usec - last_tick_usec_) / kUsecPerSec;
    const std::uint64_t frames = stats.frames_delivered - last_stats_.frames_delivered;
    const std::uint64_t bytes = stats.payload_bytes - last_stats_.payload_bytes;
    const double frame_rate = static_cast<double>(frames) / seconds;
    const double byte_rate = static_cast<double>(bytes) / seconds;
    if (json_stats()) {
      JsonObject line;
      line.add("type", "stats")
          .add("time", utc_time(realtime_usec()))
          .add("frames_per_second", frame_rate)
          .add("bytes_per_second", byte_rate)
          .add("frames", stats.frames_delivered)
          .add("reconnect_attempts", stats.reconnect_attempts)
          .add("state", connection_state_name(stats.state))
          .add("output_pauses", output_pauses_);
      if (publishing_) publishing_->add_json(line);
      add_last_error(line);
      write_json(line);
    } else {
      const std::string error = shown_error();
      char line[512];
      std::snprintf(line, sizeof line,
                    "%7.1f frames/s %11s/s | total %" PRIu64
                    " frame%s | %s%s | reconnection attempts %" PRIu64 " | last error: %s",
                    frame_rate, format_bytes(byte_rate).c_str(), stats.frames_delivered,
                    plural(stats.frames_delivered), connection_state_name(stats.state),
                    pause_text(stats), stats.reconnect_attempts,
                    error.empty() ? "none" : error.c_str());
      status_->show(publishing_ ? std::string(line) + " | " + publishing_->text() : line);
    }
    last_stats_ = stats;
    last_tick_usec_ = usec;
    // Output that may sit in stdio's buffer leaves at least once per interval.
    std::fflush(stdout);
  }

  // Re-arms a periodic timer for its next slot on the schedule from the start, whatever the
  // dispatch delay.
  void rearm(sd_event_source* source, std::uint64_t usec, std::uint64_t interval) {
    const std::uint64_t next = usec + interval - (usec - start_usec_) % interval;
    sd_event_source_set_time(source, next);
    sd_event_source_set_enabled(source, SD_EVENT_ON);
  }

  static int on_tick(sd_event_source* source, uint64_t usec, void* userdata) {
    auto* const app = static_cast<App*>(userdata);
    app->tick(usec);
    app->rearm(source, usec, app->stats_interval_usec());
    return 0;
  }

  static int on_time_up(sd_event_source*, uint64_t, void* userdata) {
    static_cast<App*>(userdata)->end_run("time is up");
    return 0;
  }

  static int on_retry(sd_event_source*, uint64_t, void* userdata) {
    auto* const app = static_cast<App*>(userdata);
    try {
      app->consumer_.connect();
    } catch (const std::exception& e) {
      app->say(Priority::kError, "cannot connect: %s", e.what());
      app->schedule_retry();
    }
    return 0;
  }

  static int on_signal(sd_event_source*, const signalfd_siginfo* info, void* userdata) {
    static_cast<App*>(userdata)->end_run(info->ssi_signo == SIGINT ? "interrupted" : "terminated");
    return 0;
  }

  const Options& options_;
  sd_event* const event_;
  wenvo::Consumer& consumer_;
  StatusLine* const status_;  // null: no status line (hex and json output)
  StatusLine* const status_around_;
  FlowOutput& output_;               // where frames (and JSON objects) go
  std::uint64_t output_pauses_ = 0;  // times a slow reader paused the stream
  Publishing* publishing_ = nullptr;
  unsigned pause_reasons_ = 0;  // PauseReason bits in force

  std::uint64_t start_usec_ = 0;
  std::uint64_t last_tick_usec_ = 0;
  ConsumerStats last_stats_;
  std::uint64_t frames_ = 0;
  std::uint64_t payload_bytes_ = 0;
  std::uint64_t seen_reconnects_ = 0;  // the library's count of reconnection attempts, last look
  ConnectionState state_ = ConnectionState::kIdle;  // as last delivered and shown
  bool stopped_ = false;  // frames delivered after the stop, until the loop returns, are ignored
  int exit_status_ = kExitDone;
  std::string last_error_;
  bool failure_pending_ = false;  // an error was reported and no frame has come since
  // Since the last frame and the last report, a transfer ended without a frame and the
  // library retries: what went wrong; empty otherwise.
  std::string retrying_;

  FrameRecorder* recorder_ = nullptr;
  std::vector<SourcePtr> sources_;
  SourcePtr tick_;
  SourcePtr recheck_;
  SourcePtr time_up_;
  SourcePtr retry_;
};

int run(const Options& options) {
  if (options.publish.enabled()) sink::skip_openssl_exit_cleanup();
  if (options.publish.shard && !options.publish.shard->takes(options.serial)) {
    const sink::Shard& shard = *options.publish.shard;
    say(Priority::kInfo,
        "serial %s falls in share %" PRIu64 " of %" PRIu64 ", not %" PRIu64 ": nothing to do here",
        options.serial.c_str(), shard.of(options.serial), shard.count, shard.index);
    return kExitDone;
  }
  std::string password;
  if (!options.user.empty()) {
    std::string error;
    if (!options.password_file.empty()) {
      std::string warning;
      if (!read_password_file(options.password_file, password, error, warning)) {
        say(Priority::kError, "%s", error.c_str());
        return kExitUsage;
      }
      if (!warning.empty()) say(Priority::kWarning, "warning: %s", warning.c_str());
    } else if (isatty(STDIN_FILENO)) {
      if (!prompt_password("Password for " + options.user + "@" + options.host + ": ", password,
                           error)) {
        say(Priority::kError, "%s", error.c_str());
        return kExitUsage;
      }
    } else {
      return usage_error("--user needs --password-file when standard input is not a terminal");
    }
  }
  if (const std::string unusable = check_ca_files(options); !unusable.empty()) {
    say(Priority::kError, "%s", unusable.c_str());
    return kExitUsage;
  }
  if (options.output == OutputMode::kRaw && isatty(STDOUT_FILENO)) {
    return usage_error("--output raw writes binary data; send standard output to a file or pipe");
  }

  // sd-event delivers the stop signals through a signalfd, which needs them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    say(Priority::kError, "sigprocmask: %s", std::strerror(errno));
    return kExitFailed;
  }
  // A closed output pipe is reported by write() as EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  sd_event* raw_event = nullptr;
  if (const int r = sd_event_new(&raw_event); r < 0) {
    say(Priority::kError, "sd_event_new: %s", std::strerror(-r));
    return kExitFailed;
  }
  const EventPtr event(raw_event);

  // Hex and JSON lines reach a pipe as they are made, not a buffer at a time.
  if (options.output == OutputMode::kHex || options.output == OutputMode::kJson) {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  }

  // Statistics go to standard output unless it carries the payloads; JSON output carries
  // them as objects of its own.
  std::optional<StatusLine> status;
  if (options.output == OutputMode::kStats || options.output == OutputMode::kRaw) {
    const int fd = options.output == OutputMode::kRaw ? STDERR_FILENO : STDOUT_FILENO;
    status.emplace(fd, isatty(fd) == 1);
  }
  StatusLine* const status_around =
      status && status->in_place() && isatty(STDERR_FILENO) ? &*status : nullptr;

  std::optional<wenvo::Consumer> consumer;
  try {
    consumer.emplace(event.get());
  } catch (const std::exception& e) {
    say(Priority::kError, "cannot create the consumer: %s", e.what());
    return kExitFailed;
  }
  try {
    consumer->set_host(options.host, options.effective_port(), options.user, password,
                       options.serial);
  } catch (const std::invalid_argument& e) {
    return usage_error(std::string("the device address was refused: ") + e.what());
  }
  std::fill(password.begin(), password.end(), '\0');
  consumer->set_use_tls(options.tls);
  consumer->set_verify_tls(options.verify_tls);
  consumer->set_ca_path(options.ca_path);
  consumer->set_ca_file(options.ca_file);
  consumer->set_cn(options.cn);
  if (options.max_frame_size) consumer->set_max_frame_size(*options.max_frame_size);
  consumer->set_first_frame_timeout(to_msec(options.first_frame_timeout));
  if (options.flood_limit) consumer->set_flood_limit(*options.flood_limit);
  if (options.frame_timeout) consumer->set_frame_timeout(to_msec(*options.frame_timeout));
  if (options.connect_timeout) consumer->set_connect_timeout(to_msec(*options.connect_timeout));
  if (options.reconnect_attempts || options.reconnect_delay) {
    consumer->set_reconnect_policy(
        options.reconnect_attempts.value_or(kDefaultMaxReconnectAttempts),
        options.reconnect_delay ? to_msec(*options.reconnect_delay) : kDefaultReconnectDelay);
  }
  if (options.reconnect_max_delay || options.reconnect_growth || options.reconnect_jitter) {
    consumer->set_reconnect_backoff(options.reconnect_max_delay
                                        ? to_msec(*options.reconnect_max_delay)
                                        : kDefaultMaxReconnectDelay,
                                    options.reconnect_growth.value_or(kDefaultReconnectGrowth),
                                    options.reconnect_jitter.value_or(kDefaultReconnectJitter));
  }
  consumer->set_final_statuses(options.final_statuses);
  consumer->set_auth_methods(options.auth);

  FlowOutput output(STDOUT_FILENO);
  App app(options, event.get(), *consumer, status ? &*status : nullptr, status_around, output);
  std::optional<Publishing> publishing;
  if (options.publish.enabled()) {
    try {
      publishing.emplace(
          options.publish, options.serial, options.host, event.get(), *consumer,
          [&app](Priority priority, const std::string& line) { app.say_line(priority, line); },
          [&app](bool pause) { app.hold(App::kBrokerBehind, pause); });
    } catch (const std::exception& e) {
      say(Priority::kError, "cannot publish: %s", e.what());
      return kExitUsage;
    }
    app.set_publishing(&*publishing);
  }
  FrameRecorder recorder;
  if (!options.record_file.empty()) {
    if (const std::string error = recorder.open(options.record_file); !error.empty()) {
      say(Priority::kError, "cannot record: %s", error.c_str());
      return kExitUsage;
    }
    app.set_recorder(&recorder);
  }
  std::optional<MetricsExporter> metrics;
  if (!options.metrics_file.empty()) {
    metrics.emplace(event.get(), *consumer, options.metrics_file, options.metrics_interval,
                    status_around);
    if (const std::string error = metrics->start(); !error.empty()) {
      say(Priority::kError, "cannot write the metrics file: %s", error.c_str());
      return kExitUsage;
    }
  }
  if (const std::optional<int> failed = app.start()) return *failed;
  if (const int r = sd_event_loop(event.get()); r < 0) {
    say(Priority::kError, "sd_event_loop: %s", std::strerror(-r));
    return kExitFailed;
  }
  if (publishing && publishing->finish() > 0) app.publishing_failed();
  app.show_final_state();
  app.print_summary();
  if (metrics) metrics->finish();
  if (const std::string error = recorder.close(); !error.empty()) {
    say(Priority::kError, "cannot record: %s", error.c_str());
    return kExitFailed;
  }
  if (!app.finish_output()) return kExitFailed;
  if (std::fflush(stdout) != 0 && errno != EPIPE) {
    say(Priority::kError, "cannot write the output: %s", std::strerror(errno));
    return kExitFailed;
  }
  return app.exit_status();
}

}  // namespace
}  // namespace wenvo::consume

int main(int argc, char** argv) {
  using namespace wenvo::consume;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> origins;
  if (std::string error; !expand_config_files(args, origins, error)) return usage_error(error);
  const ParsedOptions parsed = parse_options(args, origins);
  if (!parsed.ok()) return usage_error(parsed.error);
  if (parsed.options.help) {
    std::fputs(usage_text().c_str(), stdout);
    return kExitDone;
  }
  if (parsed.options.version) {
    std::printf("wenvo-consume %s\nlibwenvo-consumer %s\nlibcurl %s\n", WENVO_VERSION,
                library_version().c_str(), curl_version().c_str());
    return kExitDone;
  }
  return run(parsed.options);
}
