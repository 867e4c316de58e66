// wenvo-consume: receives a device's frame stream through libwenvo-consumer and shows it
// (statistics, hex) or passes the payloads on (raw). It uses only the public header, as any
// application would.
#include <signal.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "options.h"
#include "terminal.h"
#include "wenvo/consumer.h"

#ifndef WENVO_VERSION
#error "WENVO_VERSION must be defined by the build"
#endif

namespace wenvo::consume {
namespace {

// Runs one consumer on an sd-event loop, from the command line to the exit status. main() parses
// the options, run() prepares the password, signals, loop, status line and consumer in an order
// later steps rely on, and App registers its sources and callbacks before the loop takes over.
// From then on frames arrive in on_frame(), stream errors in on_error(), and timers and signals in
// the static handlers, which get the App back from userdata. Whatever ends the run goes through
// App::stop(), whose status comes back from sd_event_loop() and becomes the exit status unless the
// final flush fails.
constexpr std::uint64_t kUsecPerSec = 1'000'000;
// Passing 0 instead would select sd-event's default accuracy of 250 ms, coarse against a tick of
// one second.
constexpr std::uint64_t kTimerAccuracy = 1000;  // us
constexpr std::size_t kHexBytes = 16;           // payload bytes shown per hex line

struct EventUnref {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};
// Disables the source before dropping the reference, so its handler, which holds a raw App
// pointer, cannot run later even if something else still keeps the source alive.
struct SourceUnref {
  void operator()(sd_event_source* source) const { sd_event_source_disable_unref(source); }
};
using EventPtr = std::unique_ptr<sd_event, EventUnref>;
using SourcePtr = std::unique_ptr<sd_event_source, SourceUnref>;

// Rounds to the nearest microsecond rather than truncating: 0.3 gives 300000. The argument must
// not be negative, because the cast would wrap it into a huge time.
std::uint64_t to_usec(double seconds) {
  return static_cast<std::uint64_t>(std::llround(seconds * static_cast<double>(kUsecPerSec)));
}

const char* plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

int usage_error(const std::string& message) {
  std::fprintf(stderr, "wenvo-consume: %s\ntry 'wenvo-consume --help'\n", message.c_str());
  return kExitUsage;
}

// Keeps only references and pointers to the options, loop, consumer and status line, so all of
// them must outlive it; run() declares it after them for that reason.
class App {
 public:
  App(const Options& options, sd_event* event, wenvo::Consumer& consumer, StatusLine* status)
      : options_(options), event_(event), consumer_(consumer), status_(status) {}
  // start() hands `this` to the sources and callbacks, so a copy would not receive any events and
  // the original has to stay at its address.
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Sets up the sources and the first transfer. Returns an exit status when that fails.
  std::optional<int> start() {
    // One reading of the clock is the common base for the tick schedule, the time limit and the
    // elapsed time in the summary.
    if (sd_event_now(event_, CLOCK_MONOTONIC, &start_usec_) < 0) return fail("sd_event_now");
    last_tick_usec_ = start_usec_;
    for (const int signal_number : {SIGINT, SIGTERM}) {
      sd_event_source* source = nullptr;
      // sd-event refuses a signal that is not already blocked; run() blocks both before it creates
      // the loop.
      if (sd_event_add_signal(event_, &source, signal_number, &on_signal, this) < 0) {
        return fail("sd_event_add_signal");
      }
      sources_.emplace_back(source);
    }
    // on_tick() uses status_ without checking it, which holds because the timer exists only when
    // there is a status line.
    if (status_ && !add_timer(start_usec_ + kUsecPerSec, &on_tick, tick_)) {
      return fail("sd_event_add_time");
    }
    if (options_.seconds &&
        !add_timer(start_usec_ + to_usec(*options_.seconds), &on_time_up, time_up_)) {
      return fail("sd_event_add_time");
    }
    if (options_.retry_after_error) {
      // A new time source is enabled for one shot, and time 0 is long past, so it would fire in
      // the first iteration. Switching it off leaves it idle until schedule_retry() gives it a
      // time.
      if (!add_timer(0, &on_retry, retry_) ||
          sd_event_source_set_enabled(retry_.get(), SD_EVENT_OFF) < 0) {
        return fail("sd_event_add_time");
      }
    }

    // Both callbacks are set before connect(), so that no frame or error can come ahead of them.
    consumer_.set_data_callback(
        [this](const unsigned char* data, size_t size) { on_frame(data, size); });
    consumer_.set_error_callback([this](int code, const char* text) { on_error(code, text); });
    // A failure of this first attempt ends the program even with a retry delay set; only
    // on_retry() answers a throwing connect() with another attempt.
    try {
      consumer_.connect();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "wenvo-consume: cannot connect: %s\n", e.what());
      return kExitFailed;
    }
    return std::nullopt;
  }

  // Prints the totals of the run on the status line's descriptor: the frames this run handled,
  // and the reconnections and reports the library counted.
  void print_summary() {
    if (!status_) return;
    // If the clock cannot be read, the start time stays in place and the summary shows 0.0 s.
    std::uint64_t now = start_usec_;
    sd_event_now(event_, CLOCK_MONOTONIC, &now);
    const ConsumerStats stats = consumer_.stats();
    char line[256];
    std::snprintf(line, sizeof line,
                  "total: %" PRIu64 " frames with %s of payload in %.1f s, %" PRIu64
                  " reconnection attempt%s, %" PRIu64 " error%s reported",
                  frames_, format_bytes(static_cast<double>(payload_bytes_)).c_str(),
                  static_cast<double>(now - start_usec_) / kUsecPerSec, stats.reconnect_attempts,
                  plural(stats.reconnect_attempts), stats.error_reports,
                  plural(stats.error_reports));
    status_->finish();
    status_->show(line);
    status_->finish();
  }

 private:
  using TimeHandler = int (*)(sd_event_source*, uint64_t, void*);

  // The source starts as one-shot: a handler that wants to run again must enable it again. On
  // failure the slot keeps what it held.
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
    std::fprintf(stderr, "wenvo-consume: %s failed\n", what);
    return kExitFailed;
  }

  // Leaving the loop is enough: the consumer is destroyed once the loop has returned, and
  // frames that are still delivered until then are ignored. Disconnecting from inside the
  // data callback would work too, but libcurl cannot detach the transfer from there.
  void stop(int status) {
    stopped_ = true;
    sd_event_exit(event_, status);
  }

  void on_frame(const unsigned char* data, size_t size) {
    if (stopped_) return;
    ++frames_;
    payload_bytes_ += size;
    if (options_.output == OutputMode::kHex) {
      write_hex_line(data, size);
    } else if (options_.output == OutputMode::kRaw) {
      write_raw(data, size);
    }
    // Checked after the output, so the last frame asked for is still written: with a limit of 3
    // the third frame goes out, then the loop is told to end.
    if (options_.frames && frames_ >= *options_.frames) stop(kExitDone);
  }

  void write_hex_line(const unsigned char* data, size_t size) {
    // Large enough for the worst case: 53 characters up to the colon with two 20-digit numbers, 48
    // for sixteen bytes, 5 for the ending and the terminator make 107 of 112. So `used` stays
    // inside the buffer and the subtractions below cannot wrap.
    char line[64 + 3 * kHexBytes];
    int used = std::snprintf(line, sizeof line, "frame %" PRIu64 " size %zu:", frames_, size);
    for (std::size_t i = 0; i < size && i < kHexBytes; ++i) {
      used += std::snprintf(line + used, sizeof line - used, " %02x", data[i]);
    }
    // The dots appear only when bytes were left out: 16 bytes are shown in full without them, and
    // an empty payload gives just "frame 1 size 0:".
    std::snprintf(line + used, sizeof line - used, "%s\n", size > kHexBytes ? " ..." : "");
    // stdout is line-buffered here, so a failed write shows at once.
    if (std::fputs(line, stdout) == EOF) output_failed(errno);
  }

  void output_failed(int error) {
    if (error == EPIPE) {
      stop(kExitDone);  // the reader has gone: nothing more to do
    } else {
      std::fprintf(stderr, "wenvo-consume: cannot write the output: %s\n", std::strerror(error));
      stop(kExitFailed);
    }
  }

  void write_raw(const unsigned char* data, size_t size) {
    const auto length = static_cast<std::uint32_t>(size);
    // Least significant byte first, whatever the host's byte order: a payload of 700 bytes (0x2bc)
    // is preceded by bc 02 00 00.
    const unsigned char header[4] = {
        static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
        static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    int error = write_all(STDOUT_FILENO, header, sizeof header);
    // Skipped when the header failed, so a payload never follows a missing length.
    if (error == 0) error = write_all(STDOUT_FILENO, data, size);
    if (error != 0) output_failed(error);
  }

  // The sign of the code selects the description when the text is empty: 403 becomes "HTTP status
  // 403", a negative code is looked up as an errno.
  void on_error(int code, const char* text) {
    // HTTP statuses come without text; name what the code is.
    const std::string described = *text != '\0' ? text
                                  : code > 0    ? "HTTP status " + std::to_string(code)
                                  : code < 0    ? std::strerror(-code)
                                                : "no error number recorded";
    std::fprintf(stderr, "wenvo-consume: error %d: %s\n", code, described.c_str());
    // Nothing clears this, so the status line goes on showing the last error after the stream has
    // recovered.
    last_error_ = std::to_string(code) + " " + described;
    if (!options_.retry_after_error) {
      stop(kExitFailed);
      return;
    }
    // connect() may not be called from every error report; a timer runs it outside.
    std::fprintf(stderr, "wenvo-consume: connecting again in %g s\n", *options_.retry_after_error);
    schedule_retry();
  }

  // Needs the retry option, without which retry_ is null. It moves the one existing timer, so a
  // second call before it fires replaces the earlier time instead of adding another connection
  // attempt.
  void schedule_retry() {
    std::uint64_t now = 0;
    if (sd_event_now(event_, CLOCK_MONOTONIC, &now) < 0 ||
        sd_event_source_set_time(retry_.get(), now + to_usec(*options_.retry_after_error)) < 0 ||
        sd_event_source_set_enabled(retry_.get(), SD_EVENT_ONESHOT) < 0) {
      std::fprintf(stderr, "wenvo-consume: cannot schedule the next connection\n");
      stop(kExitFailed);
    }
  }

  void tick(std::uint64_t usec) {
    const ConsumerStats stats = consumer_.stats();
    // Rates use the time between ticks, not an assumed second. on_tick() sets each time at least 1
    // us after the previous one, so this cannot be zero.
    const double seconds = static_cast<double>(usec - last_tick_usec_) / kUsecPerSec;
    const std::uint64_t frames = stats.frames_delivered - last_stats_.frames_delivered;
    const std::uint64_t bytes = stats.payload_bytes - last_stats_.payload_bytes;
    // A long error text is cut by snprintf() rather than overflowing; it stands last so that the
    // figures survive the cut.
    char line[512];
    std::snprintf(line, sizeof line,
                  "%7.1f frames/s %11s/s | total %" PRIu64
                  " frames | reconnection attempts %" PRIu64 " | last error: %s",
                  static_cast<double>(frames) / seconds,
                  format_bytes(static_cast<double>(bytes) / seconds).c_str(),
                  stats.frames_delivered, stats.reconnect_attempts,
                  last_error_.empty() ? "none" : last_error_.c_str());
    status_->show(line);
    last_stats_ = stats;
    last_tick_usec_ = usec;
    // Output that may sit in stdio's buffer (hex to a pipe) leaves at least once a second.
    std::fflush(stdout);
  }

  static int on_tick(sd_event_source* source, uint64_t usec, void* userdata) {
    auto* const app = static_cast<App*>(userdata);
    app->tick(usec);
    // The schedule stays on whole seconds from the start, whatever the dispatch delay.
    const std::uint64_t next = usec + kUsecPerSec - (usec - app->start_usec_) % kUsecPerSec;
    sd_event_source_set_time(source, next);
    // An enabled timer whose time has passed fires again at once, so the time must move forward on
    // each tick.
    sd_event_source_set_enabled(source, SD_EVENT_ON);
    return 0;
  }

  static int on_time_up(sd_event_source*, uint64_t, void* userdata) {
    static_cast<App*>(userdata)->stop(kExitDone);
    return 0;
  }

  // The exception is caught here because it must not travel through sd-event's C code. A failed
  // attempt waits the full delay again.
  static int on_retry(sd_event_source*, uint64_t, void* userdata) {
    auto* const app = static_cast<App*>(userdata);
    try {
      app->consumer_.connect();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "wenvo-consume: cannot connect: %s\n", e.what());
      app->schedule_retry();
    }
    return 0;
  }

  static int on_signal(sd_event_source*, const signalfd_siginfo*, void* userdata) {
    static_cast<App*>(userdata)->stop(kExitDone);
    return 0;
  }

  const Options& options_;
  sd_event* const event_;
  wenvo::Consumer& consumer_;
  StatusLine* const status_;  // null: no statistics (hex output)

  std::uint64_t start_usec_ = 0;
  std::uint64_t last_tick_usec_ = 0;
  ConsumerStats last_stats_;
  // Counted here and not read from the library's statistics, so frames that arrive after stop()
  // stay out of the total.
  std::uint64_t frames_ = 0;
  std::uint64_t payload_bytes_ = 0;
  bool stopped_ = false;  // frames delivered after the stop, until the loop returns, are ignored
  std::string last_error_;

  std::vector<SourcePtr> sources_;
  SourcePtr tick_;
  SourcePtr time_up_;
  SourcePtr retry_;
};

int run(const Options& options) {
  std::string password;
  if (!options.user.empty()) {
    std::string error;
    // A password file takes precedence over the prompt, even on a terminal.
    if (!options.password_file.empty()) {
      if (!read_password_file(options.password_file, password, error)) {
        std::fprintf(stderr, "wenvo-consume: %s\n", error.c_str());
        return kExitFailed;
      }
    } else if (isatty(STDIN_FILENO)) {
      if (!prompt_password("Password for " + options.user + "@" + options.host + ": ", password,
                           error)) {
        std::fprintf(stderr, "wenvo-consume: %s\n", error.c_str());
        return kExitUsage;
      }
    } else {
      return usage_error("--user needs --password-file when standard input is not a terminal");
    }
  }
  if (options.output == OutputMode::kRaw && isatty(STDOUT_FILENO)) {
    return usage_error("--output raw writes binary data; send standard output to a file or pipe");
  }

  // sd-event delivers the stop signals through a signalfd, which needs them blocked.
  sigset_t stop_signals;
  // Done before the loop and consumer exist, so threads started from here on inherit the blocked
  // mask.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    std::fprintf(stderr, "wenvo-consume: sigprocmask: %s\n", std::strerror(errno));
    return kExitFailed;
  }
  // A closed output pipe is reported by write() as EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  sd_event* raw_event = nullptr;
  if (const int r = sd_event_new(&raw_event); r < 0) {
    std::fprintf(stderr, "wenvo-consume: sd_event_new: %s\n", std::strerror(-r));
    return kExitFailed;
  }
  // Declared before the consumer and App, and therefore released after both.
  const EventPtr event(raw_event);

  // Hex lines reach a pipe as they are made, not a buffer at a time.
  if (options.output == OutputMode::kHex) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  // Statistics go to standard output unless it carries the payloads.
  std::optional<StatusLine> status;
  if (options.output != OutputMode::kHex) {
    const int fd = options.output == OutputMode::kRaw ? STDERR_FILENO : STDOUT_FILENO;
    status.emplace(fd, isatty(fd) == 1);
  }
  std::optional<StderrAroundStatus> stderr_around_status;
  if (status && status->in_place() && isatty(STDERR_FILENO)) stderr_around_status.emplace(*status);

  // An optional lets the constructor's exception be caught here while the object lives on to the
  // end of the function.
  std::optional<wenvo::Consumer> consumer;
  try {
    consumer.emplace(event.get());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wenvo-consume: cannot create the consumer: %s\n", e.what());
    return kExitFailed;
  }
  try {
    consumer->set_host(options.host, options.effective_port(), options.user, password,
                       options.serial);
  } catch (const std::invalid_argument& e) {
    return usage_error(std::string("the device address was refused: ") + e.what());
  }
  // set_host() is the last to read this string, so it can be overwritten from here on, but not
  // earlier.
  std::fill(password.begin(), password.end(), '\0');
  consumer->set_use_tls(options.tls);
  consumer->set_verify_tls(options.verify_tls);
  consumer->set_ca_path(options.ca_path);
  consumer->set_cn(options.cn);
  if (options.max_frame_size) consumer->set_max_frame_size(*options.max_frame_size);

  App app(options, event.get(), *consumer, status ? &*status : nullptr);
  if (const std::optional<int> failed = app.start()) return *failed;
  // Returns the status given to stop(), which is not negative, so a negative result can only be a
  // failure of the loop itself.
  const int r = sd_event_loop(event.get());
  if (r < 0) {
    std::fprintf(stderr, "wenvo-consume: sd_event_loop: %s\n", std::strerror(-r));
    return kExitFailed;
  }
  app.print_summary();
  // EPIPE is let through for the same reason as in output_failed(): a reader that has left is a
  // normal end.
  if (std::fflush(stdout) != 0 && errno != EPIPE) {
    std::fprintf(stderr, "wenvo-consume: cannot write the output: %s\n", std::strerror(errno));
    return kExitFailed;
  }
  return r;
}

}  // namespace
}  // namespace wenvo::consume

int main(int argc, char** argv) {
  using namespace wenvo::consume;
  const ParsedOptions parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok()) return usage_error(parsed.error);
  if (parsed.options.help) {
    std::fputs(usage_text().c_str(), stdout);
    return kExitDone;
  }
  if (parsed.options.version) {
    std::printf("wenvo-consume (libwenvo-consumer) %s\n", WENVO_VERSION);
    return kExitDone;
  }
  return run(parsed.options);
}
