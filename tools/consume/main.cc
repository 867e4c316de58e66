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
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "clock.h"
#include "consumer_setup.h"
#include "device_feed.h"
#include "device_health.h"
#include "events.h"
#include "loop.h"
#include "options.h"
#include "output.h"
#include "publishing.h"
#include "recorder.h"
#include "reload.h"
#include "run_end.h"
#include "stream_hold.h"
#include "stream_watch.h"
#include "terminal.h"
#include "version.h"
#include "wenvo/consumer.h"

#ifndef WENVO_VERSION
#error "WENVO_VERSION must be defined by the build"
#endif

namespace wenvo::consume {
namespace {

constexpr std::uint64_t kTimerAccuracy = 1000;  // us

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
        output_(output),
        events_(options, output, status, status_around),
        hold_(consumer),
        watch_(options.flap_limit, options.flap_window,
               options.flood_limit.value_or(wenvo::kDefaultFloodLimit)),
        end_(event, [this] {
          if (publishing_) publishing_->stop();
        }) {}

  // Passes each frame on to `publishing` as well (null: no publishing).
  void set_publishing(Publishing* publishing) {
    publishing_ = publishing;
    publishing_->on_failure([this] { end_.stop(kExitUsage); });
  }
  // Says `line` like the program's own lines, around the status line.
  void say_line(Priority priority, const std::string& line) {
    events_.say(priority, "%s", line.c_str());
  }
  // The status after the loop, once the broker could not acknowledge everything.
  void publishing_failed() { end_.publishing_failed(); }
  // Pauses the stream while the broker is behind, on top of any other reason.
  void hold_for_broker(bool pause) { hold_.hold(StreamHold::kBrokerBehind, pause); }
  // Records and publishes every frame handled from now on; not owned.
  void set_feed(feed::DeviceFeed* feed) { feed_ = feed; }
  // What SIGHUP does: read the options again (null: nothing).
  void set_reload(std::function<void()> reload) { reload_ = std::move(reload); }
  // Sees every change of state, with its cause, before it is shown.
  void add_state_watch(std::function<void(const StateChange&)> watch) {
    state_watches_.push_back(std::move(watch));
  }

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Sets up the sources and the first transfer. Returns an exit status when that fails.
  std::optional<int> start() {
    if (sd_event_now(event_, CLOCK_MONOTONIC, &start_usec_) < 0) return fail("sd_event_now");
    last_tick_usec_ = start_usec_;
    if (!signals_.start(event_, [this](const char* why) { end_run(why); }) ||
        !control_.start(
            event_,
            [this] {
              if (reload_ && !end_.stopped()) reload_();
            },
            [this] { show_totals(); })) {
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
      events_.say(Priority::kError, "cannot watch the output: %s", std::strerror(-r));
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
    consumer_.set_state_change_callback([this](const StateChange& change) {
      for (const auto& watch : state_watches_) watch(change);
      const std::vector<std::string> warnings = watch_.changed(change, tools::monotonic_usec());
      on_state(change);
      say_all(warnings);
    });
    try {
      consumer_.connect();
    } catch (const std::exception& e) {
      events_.say(Priority::kError, "cannot connect: %s", e.what());
      return kExitFailed;
    }
    return std::nullopt;
  }

  // Shows the library's state at the end if its last change was not delivered before the
  // loop stopped (a stop from the callback that saw the frame or the report).
  void show_final_state() {
    StateChange change;
    change.stats = consumer_.stats();
    change.state = change.stats.state;
    if (change.state == state_) return;
    if (change.state == ConnectionState::kFailed ||
        change.state == ConnectionState::kWaitingToReconnect) {
      change.failure = change.stats.last_failure;
    }
    change.attempt = attempt_;
    show_state(change);
  }

  // The totals of the run: the frames this run handled, the reconnections and reports the
  // library counted, and the last error.
  void print_summary() {
    std::uint64_t now = start_usec_;
    sd_event_now(event_, CLOCK_MONOTONIC, &now);
    events_.summary(figures(consumer_.stats()), frames_, payload_bytes_,
                    static_cast<double>(now - start_usec_) / kUsecPerSec, end_.exit_status());
  }

  void say_all(const std::vector<std::string>& warnings) {
    for (const std::string& line : warnings) {
      events_.say(Priority::kWarning, "warning: %s", line.c_str());
    }
  }

  // SIGUSR1: the totals so far, as one line on standard error.
  void show_totals() {
    std::uint64_t now = start_usec_;
    sd_event_now(event_, CLOCK_MONOTONIC, &now);
    events_.say(Priority::kInfo, "so far: %s",
                totals_line(figures(consumer_.stats()), frames_, payload_bytes_,
                            static_cast<double>(now - start_usec_) / kUsecPerSec)
                    .c_str());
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
      events_.say(Priority::kError,
                  "cannot write the output: the reader took nothing for %lld s, %zu bytes lost",
                  static_cast<long long>(kFinishTimeout.count()), output_.queued());
    } else {
      events_.say(Priority::kError, "cannot write the output: %s (%zu bytes queued)",
                  std::strerror(error), queued);
    }
    return false;
  }

 private:
  using TimeHandler = int (*)(sd_event_source*, uint64_t, void*);

  std::uint64_t stats_interval_usec() const { return to_usec(options_.stats_interval); }
  bool json_stats() const { return options_.output == OutputMode::kJson && options_.stats; }

  RunFigures figures(const ConsumerStats& stats) const {
    RunFigures figures;
    figures.stats = stats;
    figures.last_error = health_.shown_error();
    figures.output_pauses = output_pauses_;
    figures.pause_reason = hold_.reason();
    if (publishing_) figures.publishing = publishing_->stats();
    return figures;
  }

  bool add_timer(std::uint64_t usec, TimeHandler handler, SourcePtr& slot) {
    sd_event_source* source = nullptr;
    if (sd_event_add_time(event_, &source, CLOCK_MONOTONIC, usec, kTimerAccuracy, handler, this) <
        0) {
      return false;
    }
    slot.reset(source);
    return true;
  }

  int fail(const char* what) {
    events_.say(Priority::kError, "%s failed", what);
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
      events_.say(Priority::kError, "%s while the device is failing: %s", why,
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
    if (feed_) {
      if (const std::string error = feed_->take(data, size); !error.empty()) {
        events_.say(Priority::kError, "cannot record: %s", error.c_str());
        stop(kExitFailed);
        return;
      }
    }
    events_.frame(frames_, data, size);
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
      events_.say(Priority::kError, "cannot write the output: %s", std::strerror(error));
      stop(kExitFailed);
    }
  }

  void on_error(int code, const char* text) {
    if (end_.stopped()) return;
    // HTTP statuses come without text; name what the code is.
    const std::string described = *text != '\0' ? text : describe_code(code);
    health_.error_reported(std::to_string(code) + " " + described);
    events_.error(code, described, options_.retry_after_error);
    say_all(watch_.reported(consumer_.stats()));
    if (!options_.retry_after_error) {
      stop(cannot_mend(code) ? kExitFinal : kExitFailed);
      return;
    }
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
      events_.say(Priority::kError, "cannot schedule the next connection");
      stop(kExitFailed);
    }
  }

  // A library line through this program's own messages, which the status line and the
  // journal expect. A first-frame timeout, which the library logs, replaces the transfer
  // without a change of state: the attempt it counts is looked at once the library's
  // handler has returned.
  void on_library_log(int priority, const char* line) {
    events_.library_line(priority, line);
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
  // look; the events then get the running total.
  bool note_reconnections(const ConsumerStats& stats) {
    if (stats.reconnect_attempts <= seen_reconnects_) return false;
    seen_reconnects_ = stats.reconnect_attempts;
    events_.reconnect(stats.reconnect_attempts);
    return true;
  }

  // Each change of the library's state, in order, one loop pass after it happened.
  void on_state(const StateChange& change) {
    if (end_.stopped()) return;
    if (change.state == ConnectionState::kWaitingToReconnect &&
        state_ == ConnectionState::kConnecting) {
      // The transfer ended before it brought a frame: the device is failing until one comes.
      health_.retrying(describe_code(change.stats.last_completion_code));
    }
    // A reconnection comes before the state and the frames it brought.
    if (change.state == ConnectionState::kConnecting) note_reconnections(change.stats);
    show_state(change);
  }

  void show_state(const StateChange& change) {
    state_ = change.state;
    attempt_ = change.attempt;
    events_.state(change);
  }

  void tick(std::uint64_t usec) {
    const ConsumerStats stats = consumer_.stats();
    events_.stats(figures(stats), static_cast<double>(usec - last_tick_usec_) / kUsecPerSec,
                  stats.frames_delivered - last_stats_.frames_delivered,
                  stats.payload_bytes - last_stats_.payload_bytes);
    last_stats_ = stats;
    last_tick_usec_ = usec;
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
      app->events_.say(Priority::kError, "cannot connect: %s", e.what());
      app->schedule_retry();
    }
    return 0;
  }

  const Options& options_;
  sd_event* const event_;
  wenvo::Consumer& consumer_;
  StatusLine* const status_;         // null: no status line (hex and json output)
  FlowOutput& output_;               // where frames (and JSON objects) go
  EventWriter events_;               // everything the run shows
  std::uint64_t output_pauses_ = 0;  // times a slow reader paused the stream
  Publishing* publishing_ = nullptr;
  StreamHold hold_;
  feed::StreamWatch watch_;  // flapping and floods
  DeviceHealth health_;
  RunEnd end_;  // frames delivered after the stop, until the loop returns, are ignored
  StopSignals signals_;
  ControlSignals control_;  // SIGHUP, SIGUSR1
  std::function<void()> reload_;
  std::vector<std::function<void(const StateChange&)>> state_watches_;

  std::uint64_t start_usec_ = 0;
  std::uint64_t last_tick_usec_ = 0;
  ConsumerStats last_stats_;
  std::uint64_t frames_ = 0;
  std::uint64_t payload_bytes_ = 0;
  std::uint64_t seen_reconnects_ = 0;  // the library's count of reconnection attempts, last look
  ConnectionState state_ = ConnectionState::kIdle;  // as last delivered and shown
  unsigned attempt_ = 0;                            // of the last change shown

  feed::DeviceFeed* feed_ = nullptr;
  SourcePtr tick_;
  SourcePtr recheck_;
  SourcePtr time_up_;
  SourcePtr retry_;
};

// A run that ends before it starts: a device outside this host's share (0), or a start
// that cannot work (a CA file that cannot be read, binary output to a terminal).
std::optional<int> refuse_at_start(const Options& options) {
  if (options.publish.shard && !options.publish.shard->takes(options.serial)) {
    const sink::Shard& shard = *options.publish.shard;
    say(Priority::kInfo,
        "serial %s falls in share %" PRIu64 " of %" PRIu64 ", not %" PRIu64 ": nothing to do here",
        options.serial.c_str(), shard.of(options.serial), shard.count, shard.index);
    return kExitDone;
  }
  if (const std::string unusable = check_ca_files(options); !unusable.empty()) {
    say(Priority::kError, "%s", unusable.c_str());
    return kExitUsage;
  }
  if (options.output == OutputMode::kRaw && isatty(STDOUT_FILENO)) {
    return usage_error("--output raw writes binary data; send standard output to a file or pipe");
  }
  return std::nullopt;
}

// The password for --user: from --password-file, or from a prompt on a terminal. Returns an
// exit status when there is none.
std::optional<int> read_password(const Options& options, std::string& password) {
  if (options.user.empty()) return std::nullopt;
  std::string error;
  if (!options.password_file.empty()) {
    std::string warning;
    if (!read_password_file(options.password_file, password, error, warning)) {
      say(Priority::kError, "%s", error.c_str());
      return kExitUsage;
    }
    if (!warning.empty()) say(Priority::kWarning, "warning: %s", warning.c_str());
    return std::nullopt;
  }
  if (!isatty(STDIN_FILENO)) {
    return usage_error("--user needs --password-file when standard input is not a terminal");
  }
  if (!prompt_password("Password for " + options.user + "@" + options.host + ": ", password,
                       error)) {
    say(Priority::kError, "%s", error.c_str());
    return kExitUsage;
  }
  return std::nullopt;
}

// The consumer for the device, set up from the options. Returns an exit status on failure.
std::optional<int> make_consumer(const Options& options, sd_event* event, std::string& password,
                                 std::optional<wenvo::Consumer>& consumer) {
  try {
    consumer.emplace(event);
  } catch (const std::exception& e) {
    say(Priority::kError, "cannot create the consumer: %s", e.what());
    return kExitFailed;
  }
  feed::ConsumerSettings settings = consumer_settings(options, password);
  std::fill(password.begin(), password.end(), '\0');
  const feed::SettingsError refused = feed::apply_settings(settings, *consumer);
  std::fill(settings.password.begin(), settings.password.end(), '\0');
  if (refused.ok()) return std::nullopt;
  return usage_error(std::string(refused.address ? "the device address was refused: "
                                                 : "a setting was refused: ") +
                     refused.text);
}

// What a run passes its frames on to, and the metrics beside them.
struct RunParts {
  std::optional<Publishing> publishing;
  FrameRecorder recorder;
  std::optional<feed::DeviceFeed> feed;
  std::optional<MetricsExporter> metrics;
};

// Sets up the parts the options ask for and hands them to `app`. Returns an exit status
// when one cannot be set up.
std::optional<int> set_up_parts(const Options& options, sd_event* event, wenvo::Consumer& consumer,
                                App& app, StatusLine* status_around, RunParts& parts) {
  if (options.publish.enabled()) {
    try {
      parts.publishing.emplace(
          options.publish, options.serial, options.host, event,
          [&app](Priority priority, const std::string& line) { app.say_line(priority, line); });
    } catch (const std::exception& e) {
      say(Priority::kError, "cannot publish: %s", e.what());
      return kExitUsage;
    }
    app.set_publishing(&*parts.publishing);
  }
  if (!options.record_file.empty()) {
    if (const std::string error = parts.recorder.open(options.record_file); !error.empty()) {
      say(Priority::kError, "cannot record: %s", error.c_str());
      return kExitUsage;
    }
  }
  parts.feed.emplace(
      consumer, feed::DeviceIdentity{options.serial, options.host},
      parts.publishing ? &parts.publishing->publisher() : nullptr,
      [&app](bool pause) { app.hold_for_broker(pause); },
      options.record_file.empty() ? nullptr : &parts.recorder);
  app.set_feed(&*parts.feed);
  if (!options.metrics_file.empty()) {
    parts.metrics.emplace(
        event, consumer,
        feed::DeviceMetrics("", options.serial, options.host, options.effective_port()),
        options.metrics_file, options.metrics_interval, status_around);
    app.add_state_watch([&parts](const StateChange& change) { parts.metrics->count(change); });
    if (parts.publishing) {
      parts.metrics->set_publishing([&parts] {
        const sink::SinkStats stats = parts.publishing->stats();
        metrics::PublishCounts counts;
        counts.handed_over = stats.published;
        counts.acknowledged = stats.acknowledged;
        counts.waiting = stats.waiting;
        counts.retried = stats.retried;
        counts.dropped = stats.dropped;
        counts.oversized = stats.oversized;
        counts.buffered = stats.buffered;
        counts.buffered_bytes = stats.buffered_bytes;
        counts.broker_connected = stats.connected;
        return counts;
      });
    }
    if (const std::string error = parts.metrics->start(); !error.empty()) {
      say(Priority::kError, "cannot write the metrics file: %s", error.c_str());
      return kExitUsage;
    }
  }
  return std::nullopt;
}

// Once the loop has returned: the broker's last acknowledgements, the summary, the last
// metrics, the recording and the output that still waits.
int finish_run(App& app, RunParts& parts) {
  if (parts.publishing && parts.publishing->finish() > 0) app.publishing_failed();
  app.show_final_state();
  app.print_summary();
  if (parts.metrics) parts.metrics->finish();
  if (const std::string error = parts.recorder.close(); !error.empty()) {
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

// `command_line` is the arguments before --config was expanded, for SIGHUP; the device's
// settings in `options` change with it.
int run(Options& options, const std::vector<std::string>& command_line) {
  if (options.publish.enabled()) sink::skip_openssl_exit_cleanup();
  if (const std::optional<int> refused = refuse_at_start(options)) return *refused;
  std::string password;
  if (const std::optional<int> failed = read_password(options, password)) return *failed;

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
  std::string kept_password = password;  // for SIGHUP to compare against
  if (const auto failed = make_consumer(options, event.get(), password, consumer)) return *failed;
  FlowOutput output(STDOUT_FILENO);
  App app(options, event.get(), *consumer, status ? &*status : nullptr, status_around, output);
  Reloader reloader(
      command_line, options, std::move(kept_password), *consumer,
      [&app](Priority priority, const std::string& line) { app.say_line(priority, line); });
  app.set_reload([&reloader] { reloader.reload(); });
  RunParts parts;
  if (const auto failed =
          set_up_parts(options, event.get(), *consumer, app, status_around, parts)) {
    return *failed;
  }
  if (const std::optional<int> failed = app.start()) return *failed;
  if (const int r = sd_event_loop(event.get()); r < 0) {
    say(Priority::kError, "sd_event_loop: %s", std::strerror(-r));
    return kExitFailed;
  }
  return finish_run(app, parts);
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
  const std::vector<std::string> command_line = args;
  std::vector<std::string> origins;
  if (std::string error; !expand_config_files(args, origins, error)) return usage_error(error);
  ParsedOptions parsed = parse_options(args, origins);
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
  return run(parsed.options, command_line);
}
