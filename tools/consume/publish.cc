// SPDX-License-Identifier: MIT
#include "publish.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>

#include "numbers.h"

namespace wenvo::consume {
namespace {

// Reads and cross-checks the publishing options, then builds a NATS sink from them and feeds it
// the device's frames. Each frame gets a sequence number and a receive time in publish() and goes
// to the sink, which reports through on_backpressure() when it fills up or catches up. That method
// holds or releases the device, and a timer closes the stream if a hold lasts too long; paused_,
// closed_ and stopped_ keep these steps from repeating or running late. Once stop() has run,
// neither path touches the device, and finish() waits for the acknowledgements still due.
std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// Wall-clock time in nanoseconds since the epoch: 2 s and 5 ns give 2000000005. The seconds are
// widened to 64 bits before the multiplication. This clock can be set back, so sequence_, not this
// stamp, tells the order of frames.
std::uint64_t realtime_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

// The pointer leads into `options`, so the caller sets the flag through it and must not keep it
// longer than the options live. Null means the name is not a publishing flag.
bool* publish_flag(const std::string& name, PublishOptions& options) {
  if (name == "--publish-drop-when-full") return &options.drop_when_full;
  if (name == "--update-stream") return &options.update_stream;
  return nullptr;
}

bool parse_publish_option(const std::string& name, const std::string& value, PublishOptions& o,
                          std::string& error) {
  // Returns true even though the value is refused: the name was recognised, and a filled `error`
  // is what tells the caller of the refusal.
  const auto bad = [&](const std::string& what) {
    error = name + ": '" + value + "' is not " + what;
    return true;
  };
  // Keeps the later conversions in range: a million seconds is 1e9 ms for to_ms() and 1e12 us for
  // the pause timer, both well inside 64 bits.
  constexpr double kMaxSeconds = 1'000'000;
  if (name == "--publish") {
    // A repeated --publish replaces the earlier list instead of adding to it.
    o.servers.clear();
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = value.find(',', start);
      const std::string url =
          value.substr(start, comma == std::string::npos ? comma : comma - start);
      if (url.rfind("nats://", 0) != 0 && url.rfind("tls://", 0) != 0) {
        return bad("a list of nats://HOST:PORT or tls://HOST:PORT addresses");
      }
      if (const std::string why = sink::check_server_url(url); !why.empty()) {
        error = name + ": " + why;
        return true;
      }
      o.servers.push_back(url);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (name == "--subject") {
    if (const std::string why = sink::check_subject_template(value); !why.empty()) {
      return bad("a subject template: " + why);
    }
    o.subject = value;
  } else if (name == "--publish-credentials") {
    if (value.empty()) return bad("a file name");
    o.credentials_file = value;
  } else if (name == "--publish-ca-file") {
    if (value.empty()) return bad("a file name");
    o.ca_file = value;
  } else if (name == "--publish-max-pending") {
    const auto count = parse_count(value, 1, 1'000'000);
    if (!count) return bad("a count of frames (1 to 1000000)");
    o.max_pending = static_cast<std::size_t>(*count);
  } else if (name == "--publish-ack-timeout") {
    // The lower bound keeps the timeout from rounding to zero: 0.01 s is still 10 ms after
    // to_ms(). The three options below accept 0, where it has a meaning of its own.
    const auto seconds = parse_seconds(value, 0.01, kMaxSeconds);
    if (!seconds) return bad("a number of seconds (0.01 to 1000000)");
    o.ack_timeout = *seconds;
  } else if (name == "--publish-pause-limit" || name == "--publish-drain-timeout" ||
             name == "--stream-max-age") {
    const auto seconds = parse_seconds(value, 0, kMaxSeconds);
    if (!seconds) return bad("a number of seconds (0 to 1000000)");
    (name == "--publish-pause-limit"     ? o.pause_limit
     : name == "--publish-drain-timeout" ? o.drain_timeout
                                         : o.stream_max_age) = *seconds;
  } else if (name == "--create-stream") {
    // A JetStream stream name becomes one token of the broker's API subjects, where '.' separates
    // tokens and '*' and '>' are wildcards.
    if (value.empty() || value.find_first_of(" \t.*>/\\") != std::string::npos) {
      return bad("a stream name (no blanks, '.', '*', '>', '/' or '\\')");
    }
    o.create_stream = value;
  } else if (name == "--stream-replicas") {
    const auto count = parse_count(value, 1, 5);
    if (!count) return bad("a count of replicas (1 to 5)");
    o.stream_replicas = static_cast<std::int64_t>(*count);
  } else if (name == "--stream-max-bytes") {
    // The upper bound is that of the signed field, so the cast below cannot overflow. The default
    // of -1, no limit, cannot be given as a value.
    const auto bytes = parse_count(value, 1, std::numeric_limits<std::int64_t>::max());
    if (!bytes) return bad("a size in bytes");
    o.stream_max_bytes = static_cast<std::int64_t>(*bytes);
  } else if (name == "--shard") {
    o.shard = sink::parse_shard(value);
    if (!o.shard) return bad("a share K/N (0 <= K < N <= 65536)");
  } else {
    return false;
  }
  return true;
}

std::string check_publish_options(const PublishOptions& o, const std::string& serial) {
  // A default-built copy shows which options were changed. One given with its default value, such
  // as --publish-max-pending 1000, cannot be told from one left out, and passes without --publish.
  const PublishOptions defaults;
  // Checked before enabled() because a shard also applies without publishing; for the same reason
  // it is not among the options that need --publish below.
  if (o.shard && serial.empty()) return "--shard needs --serial: the share is the serial's";
  if (o.enabled()) {
    if (o.subject.find("<serial>") != std::string::npos && serial.empty()) {
      return "--subject uses <serial>: give --serial, or a subject without it";
    }
    return {};
  }
  const bool any = o.subject != defaults.subject || !o.credentials_file.empty() ||
                   !o.ca_file.empty() || o.max_pending != defaults.max_pending ||
                   o.ack_timeout != defaults.ack_timeout || o.pause_limit != defaults.pause_limit ||
                   o.drain_timeout != defaults.drain_timeout || o.drop_when_full ||
                   !o.create_stream.empty() || o.update_stream ||
                   o.stream_replicas != defaults.stream_replicas ||
                   o.stream_max_age != defaults.stream_max_age ||
                   o.stream_max_bytes != defaults.stream_max_bytes;
  return any ? "--subject, --publish-* and --*-stream* options need --publish" : std::string();
}

// The defaults are spelled out in the text (1000, 5, 0, 10 and so on), so a default changed in
// PublishOptions has to be changed here too.
std::string publish_usage_text() {
  return R"(Publishing (NATS JetStream; each frame one message, see wenvo-consume(1)):
  --publish URL[,URL...]   publish every frame to the brokers at nats://HOST:PORT or
                           tls://HOST:PORT (TLS); the device is paused while the broker
                           has not acknowledged --publish-max-pending frames
  --subject TEMPLATE       the subject; <serial> and <host> expand (default
                           wenvo.<serial>.frames)
  --publish-credentials FILE
                           the broker's credentials: a JWT .creds file, or lines 'user
                           NAME' and 'password SECRET', or 'token SECRET' (default: the
                           unit's credential 'nats' in $CREDENTIALS_DIRECTORY, if any)
  --publish-ca-file FILE   with tls://, the CAs (PEM) to trust
  --publish-max-pending N  unacknowledged frames before the device is paused (default 1000)
  --publish-ack-timeout S  publish a frame again when no acknowledgement came within S
                           seconds (default 5)
  --publish-pause-limit S  close the device stream once paused for S seconds, and open it
                           again when the broker catches up (default 0: stay paused)
  --publish-drain-timeout S
                           at the end, wait up to S seconds for the outstanding
                           acknowledgements (default 10)
  --publish-drop-when-full drop (and count) frames while the bound is reached instead of
                           pausing the device
  --create-stream NAME     create the stream NAME for the subject's wildcard when it is
                           missing, on start and whenever the broker comes back; one that
                           exists with other settings is refused (exit 2), with:
  --update-stream          change an existing stream whose settings differ instead
  --stream-replicas N      copies of each message in a cluster (default 1)
  --stream-max-age S       drop messages older than S seconds (default 0: keep)
  --stream-max-bytes N     drop the oldest messages past N bytes (default: no limit)
  --shard K/N              take the device only when FNV-1a-64(serial) mod N is K; else
                           say so and exit 0 (one list of units on N hosts)

)";
}

// The options and the consumer are kept by reference and must outlive this object. The sink's
// callbacks and the timer hold `this`, so the object must also stay where it is.
Publishing::Publishing(const PublishOptions& options, const std::string& serial,
                       const std::string& host, sd_event* event, wenvo::Consumer& consumer, Say say,
                       Hold hold)
    : options_(options),
      serial_(serial),
      host_(host),
      event_(event),
      consumer_(consumer),
      say_(std::move(say)),
      hold_(std::move(hold)) {
  sink::NatsConfig config;
  config.servers = options.servers;
  config.subject_template = options.subject;
  // A file named on the command line wins; the service unit's credential is looked up only when
  // none was given.
  config.credentials_file =
      options.credentials_file.empty() ? sink::unit_credentials_file() : options.credentials_file;
  config.ca_file = options.ca_file;
  config.max_pending = options.max_pending;
  config.drop_when_full = options.drop_when_full;
  config.ack_timeout = to_ms(options.ack_timeout);
  config.update_stream = options.update_stream;
  config.client_name = "wenvo-consume " + (serial.empty() ? host : serial);
  if (!options.create_stream.empty()) {
    sink::StreamSetup stream;
    stream.name = options.create_stream;
    // The stream is set up for the template's wildcard, not for this unit's own expanded subject.
    stream.subjects = {sink::subject_wildcard(options.subject)};
    stream.replicas = options.stream_replicas;
    stream.max_age = std::chrono::seconds(std::llround(options.stream_max_age));
    stream.max_bytes = options.stream_max_bytes;
    config.stream = stream;
  }
  sink_ = sink::make_nats_sink(
      event, config,
      [this](int priority, const std::string& line) {
        // Lower numbers are graver: 3 and below are errors, 4 is a warning, 5 and above are
        // information.
        say_(priority <= 3   ? Priority::kError
             : priority == 4 ? Priority::kWarning
                             : Priority::kInfo,
             line);
      },
      library_);
  sink_->set_backpressure_callback([this](bool full) { on_backpressure(full); });
  // on_failure_ is read when the failure happens, not copied here, because the caller can set it
  // only after construction. Until then it is empty, hence the test.
  sink_->set_failure_callback([this](const std::string&) {
    if (on_failure_) on_failure_();
  });
}

// The timer's userdata is `this`, so it goes first. The sink is destroyed in the body, while the
// members its callbacks use still exist, and before library_, which it depends on.
Publishing::~Publishing() {
  sd_event_source_disable_unref(pause_limit_);
  sink_.reset();
}

void Publishing::publish(const unsigned char* data, std::size_t size) {
  sink::FrameMeta meta;
  meta.serial = serial_;
  meta.host = host_;
  // Numbers start at 1, and one is used up by each call, whatever the sink then does with the
  // frame.
  meta.sequence = ++sequence_;
  meta.received_realtime_ns = realtime_ns();
  sink_->publish(data, size, meta);
}

// The flag comes first in both on_backpressure() and on_pause_limit(), so a notice that arrives
// late does nothing. The timer is only switched off here; the destructor releases it.
void Publishing::stop() {
  stopped_ = true;
  sd_event_source_set_enabled(pause_limit_, SD_EVENT_OFF);
}

std::uint64_t Publishing::finish() {
  // The last frames are usually acknowledged within a round trip: say something only when
  // the broker takes longer.
  const auto timeout = to_ms(options_.drain_timeout);
  // With the default of 10 s this waits 500 ms in silence, then up to 9500 ms after the message. A
  // limit of 0.2 s is used up by the first wait, and the second is skipped.
  const auto quiet = std::min(timeout, std::chrono::milliseconds(500));
  std::uint64_t left = sink_->finish(quiet);
  if (left > 0 && timeout > quiet) {
    say_(Priority::kInfo, "waiting for the broker to acknowledge " + std::to_string(left) +
                              " frame" + (left == 1 ? "" : "s"));
    left = sink_->finish(timeout - quiet);
  }
  // Counts only frames still waiting; the oversized ones are added to the result below but are not
  // part of this message.
  if (left > 0) {
    say_(Priority::kError, std::to_string(left) + " frame" + (left == 1 ? " was" : "s were") +
                               " not acknowledged by the broker");
  }
  // Frames too large for the broker were taken and never stored either.
  return left + sink_->stats().oversized;
}

// The sink asks from inside the data callback or on its own wake-up; pause() and resume()
// are allowed from both.
void Publishing::on_backpressure(bool full) {
  // A notice that repeats the current state is ignored, so hold_(true) and hold_(false) alternate
  // and each pause is reported once.
  if (stopped_ || full == paused_) return;
  paused_ = full;
  if (full) {
    say_(Priority::kInfo, "publishing: " + std::to_string(sink_->stats().waiting) +
                              " frames unacknowledged, pausing the device");
    hold_(true);
    // A limit of 0 arms no timer, and the device stays paused until the sink catches up.
    if (options_.pause_limit > 0) {
      const auto usec = static_cast<std::uint64_t>(std::llround(options_.pause_limit * 1e6));
      // The first pause creates the timer, which sd-event makes a one-shot; later pauses reuse it.
      // 1000 is the accuracy in microseconds.
      if (pause_limit_ == nullptr) {
        sd_event_add_time_relative(event_, &pause_limit_, CLOCK_MONOTONIC, usec, 1000,
                                   &on_pause_limit, this);
      } else {
        // The new time is set before the source is enabled; the other way round it would be armed
        // with the expired time of an earlier pause.
        sd_event_source_set_time_relative(pause_limit_, usec);
        sd_event_source_set_enabled(pause_limit_, SD_EVENT_ONESHOT);
      }
    }
    return;
  }
  say_(Priority::kInfo, "publishing caught up, resuming the device");
  // Without this, a pause that ended in time would leave the timer running into the next one.
  if (pause_limit_ != nullptr) sd_event_source_set_enabled(pause_limit_, SD_EVENT_OFF);
  if (closed_) {
    // The pause lasts across the new transfer until the hold is released.
    closed_ = false;
    consumer_.connect();
  }
  hold_(false);
}

// Runs when a pause has lasted for the whole limit. The device stays held and paused_ stays true;
// closed_ tells on_backpressure() to connect again before it releases the hold.
int Publishing::on_pause_limit(sd_event_source*, uint64_t, void* userdata) {
  auto* const self = static_cast<Publishing*>(userdata);
  if (self->stopped_ || !self->paused_ || self->closed_) return 0;
  self->closed_ = true;
  char line[128];
  std::snprintf(line, sizeof line,
                "the broker kept the device paused for %g s: closing the stream until it "
                "catches up",
                self->options_.pause_limit);
  self->say_(Priority::kWarning, line);
  self->consumer_.disconnect();
  return 0;
}

// All values come from one stats() call, so they belong together. "published" and "handed_over"
// carry the same count.
void Publishing::add_json(JsonObject& object) const {
  const sink::SinkStats stats = sink_->stats();
  object.add("published", stats.published)
      .add("handed_over", stats.published)
      .add("acknowledged", stats.acknowledged)
      .add("duplicates", stats.duplicates)
      .add("retried", stats.retried)
      .add("waiting", stats.waiting)
      .add("pauses", stats.pauses)
      .add("dropped", stats.dropped)
      .add("oversized", stats.oversized)
      .add("broker_connected", stats.connected);
}

std::string Publishing::text() const {
  const sink::SinkStats stats = sink_->stats();
  // Large enough for the longest line: seven counters of up to 20 digits make 140 characters, the
  // fixed text with "connected" 98, 238 in all. A longer text would be cut by snprintf, so the
  // size has to grow with the format.
  char line[256];
  std::snprintf(line, sizeof line,
                "handed over %" PRIu64 ", acknowledged %" PRIu64 ", waiting %" PRIu64
                ", retried %" PRIu64 ", paused %" PRIu64 "x, dropped %" PRIu64 " (%" PRIu64
                " too large), broker %s",
                stats.published, stats.acknowledged, stats.waiting, stats.retried, stats.pauses,
                stats.dropped, stats.oversized, stats.connected ? "connected" : "away");
  return line;
}

}  // namespace wenvo::consume
