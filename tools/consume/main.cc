// SPDX-License-Identifier: MIT
// wenvo-consume: receives a device's frame stream through libwenvo-consumer and shows it
// (statistics, hex, JSON) or passes the payloads on (raw). It uses only the public header, as
// any application would.
#include <sys/resource.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "consumer_setup.h"
#include "device_health.h"
#include "frame_writer.h"
#include "json.h"
#include "loop.h"
#include "options.h"
#include "output.h"
#include "publish.h"
#include "recorder.h"
#include "run_end.h"
#include "stream_hold.h"
#include "terminal.h"
#include "version.h"
#include "wenvo/consumer.h"

#ifndef WENVO_VERSION
#error "WENVO_VERSION must be defined by the build"
#endif

namespace wenvo::consume {
namespace {

constexpr std::uint64_t kTimerAccuracy = 1000;  // us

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

// One run against one device: the consumer's callbacks, the run's timers and the statistics.
// What it shows goes through `writer` and the status line; how the run ends is `end_`'s.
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
        output_(output),
        writer_(options.output, output),
        hold_(consumer),
        end_(event, [this] {
          if (publishing_) publishing_->stop();
        }) {}

  // Passes each frame on to `publishing` as well (null: no publishing).
  void set_publishing(Publishing* publishing) {
    publishing_ = publishing;
    publishing_->on_failure([this] { end_.stop(kExitUsage); });
  }
  // Says `line` like the program's own lines, around the status line.
  void say_line(Priority priority, const std::string& line) { say(priority, "%s", line.c_str()); }
  // The status after the loop, once the broker could not acknowledge everything.
  void publishing_failed() { end_.publishing_failed(); }
  // Pauses the stream while the broker is behind, on top of any other reason.
  void hold_for_broker(bool pause) { hold_.hold(StreamHold::kBrokerBehind, pause); }
  // Records every frame handled from now on; not owned.
  void set_recorder(FrameRecorder* recorder) { recorder_ = recorder; }

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Sets up the sources and the first transfer. Returns an exit status when that fails.
  std::optional<int> start() {
    if (sd_event_now(event_, CLOCK_MONOTONIC, &start_usec_) < 0) return fail("sd_event_now");
    last_tick_usec_ = start_usec_;
    if (!signals_.start(event_, [this](const char* why) { end_run(why); })) {
      return fail("sd_event_add_signal");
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
      health_.add_last_error(summary).add("exit_status", end_.exit_status());
      writer_.json(summary);
      return;
    }
    if (!status_) return;
    const std::string error = health_.shown_error();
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
  int exit_status() const { return end_.exit_status(); }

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
  // data callback would work too, but libcurl cannot detach the transfer from there.
  void stop(int status) { end_.stop(status); }

  // The end of --seconds, or a stop signal. The run counts as failed when the device was
  // failing at its end.
  void end_run(const char* why) {
    if (end_.stopped()) return;
    if (health_.failing()) {
      say(Priority::kError, "%s while the device is failing: %s", why,
          health_.shown_error().c_str());
      stop(kExitFailed);
      return;
    }
    stop(kExitDone);
  }

  void on_frame(const unsigned char* data, size_t size) {
    if (end_.stopped()) return;
    ++frames_;
    payload_bytes_ += size;
    health_.frame_arrived();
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
    writer_.frame(frames_, data, size);
    if (options_.frames && frames_ >= *options_.frames) stop(kExitDone);
  }

  // A reader slower than the device: the stream is paused while the output waits, instead
  // of the loop waiting in write().
  FlowOutput::Hooks output_hooks() {
    FlowOutput::Hooks hooks;
    hooks.blocked = [this] {
      ++output_pauses_;
      hold_.hold(StreamHold::kOutputBlocked, true);
    };
    hooks.drained = [this] { hold_.hold(StreamHold::kOutputBlocked, false); };
    hooks.failed = [this](int error) { output_failed(error); };
    return hooks;
  }

  void output_failed(int error) {
    if (error == EPIPE) {
      stop(kExitDone);  // the reader has gone: nothing more to do
    } else {
      say(Priority::kError, "cannot write the output: %s", std::strerror(error));
      stop(kExitFailed);
    }
  }

  void on_error(int code, const char* text) {
    if (end_.stopped()) return;
    // HTTP statuses come without text; name what the code is.
    const std::string described = *text != '\0' ? text : describe_code(code);
    say(Priority::kError, "error %d: %s", code, described.c_str());
    health_.error_reported(std::to_string(code) + " " + described);
    if (json()) {
      JsonObject error;
      error.add("type", "error")
          .add("time", utc_time(realtime_usec()))
          .add("code", code)
          .add("text", described);
      if (options_.retry_after_error) error.add("retry_in", *options_.retry_after_error);
      writer_.json(error);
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
    if (app->end_.stopped()) return 0;
    const ConsumerStats stats = app->consumer_.stats();
    // Attempts counted while connecting, with no change of state: a transfer that brought no
    // frame in time was replaced.
    if (app->note_reconnections(stats) && app->state_ == ConnectionState::kConnecting &&
        stats.state == ConnectionState::kConnecting) {
      char text[64];
      std::snprintf(text, sizeof text, "no frame within %g s", app->options_.first_frame_timeout);
      app->health_.retrying(text);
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
      writer_.json(reconnect);
    }
    return true;
  }

  // Each change of the library's state, in order, one loop pass after it happened.
  void on_state(ConnectionState state) {
    if (end_.stopped()) return;
    const ConsumerStats stats = consumer_.stats();
    if (state == ConnectionState::kWaitingToReconnect && state_ == ConnectionState::kConnecting) {
      // The transfer ended before it brought a frame: the device is failing until one comes.
      health_.retrying(describe_code(stats.last_completion_code));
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
      writer_.json(object);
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
      health_.add_last_error(line);
      writer_.json(line);
    } else {
      const std::string error = health_.shown_error();
      char line[512];
      std::snprintf(line, sizeof line,
                    "%7.1f frames/s %11s/s | total %" PRIu64
                    " frame%s | %s%s | reconnection attempts %" PRIu64 " | last error: %s",
                    frame_rate, format_bytes(byte_rate).c_str(), stats.frames_delivered,
                    plural(stats.frames_delivered), connection_state_name(stats.state),
                    hold_.text(stats), stats.reconnect_attempts,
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

  const Options& options_;
  sd_event* const event_;
  wenvo::Consumer& consumer_;
  StatusLine* const status_;  // null: no status line (hex and json output)
  StatusLine* const status_around_;
  FlowOutput& output_;               // where frames (and JSON objects) go
  FrameWriter writer_;               // frames and objects onto output_
  std::uint64_t output_pauses_ = 0;  // times a slow reader paused the stream
  Publishing* publishing_ = nullptr;
  StreamHold hold_;
  DeviceHealth health_;
  RunEnd end_;  // frames delivered after the stop, until the loop returns, are ignored
  StopSignals signals_;

  std::uint64_t start_usec_ = 0;
  std::uint64_t last_tick_usec_ = 0;
  ConsumerStats last_stats_;
  std::uint64_t frames_ = 0;
  std::uint64_t payload_bytes_ = 0;
  std::uint64_t seen_reconnects_ = 0;  // the library's count of reconnection attempts, last look
  ConnectionState state_ = ConnectionState::kIdle;  // as last delivered and shown

  FrameRecorder* recorder_ = nullptr;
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
  if (const int error = block_stop_signals(); error != 0) {
    say(Priority::kError, "sigprocmask: %s", std::strerror(error));
    return kExitFailed;
  }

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
  configure_consumer(options, *consumer);

  FlowOutput output(STDOUT_FILENO);
  App app(options, event.get(), *consumer, status ? &*status : nullptr, status_around, output);
  std::optional<Publishing> publishing;
  if (options.publish.enabled()) {
    try {
      publishing.emplace(
          options.publish, options.serial, options.host, event.get(), *consumer,
          [&app](Priority priority, const std::string& line) { app.say_line(priority, line); },
          [&app](bool pause) { app.hold_for_broker(pause); });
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

namespace {

// Descriptors are the operator's to limit: the hard limit counts, not the soft one a shell or
// a unit hands down. Failing leaves the soft limit as it was.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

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
  raise_descriptor_limit();
  return run(parsed.options);
}
