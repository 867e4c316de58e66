// SPDX-License-Identifier: MIT
#include "publish_options.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "values.h"

namespace wenvo::feed {
namespace {

using options::parse_count;
using options::parse_seconds;

// Comma-separated nats:// or tls:// addresses.
// Empty when every address is taken, otherwise what they are not.
std::string parse_servers(const std::string& value, std::vector<std::string>& servers) {
  // Cleared first, so that giving --publish again replaces the earlier list instead of adding to
  // it.
  servers.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    // With no further comma, npos makes substr() take the rest, so the last address needs no case
    // of its own. A trailing comma leaves an empty piece, which fails the prefix test below and
    // refuses the whole list.
    const std::string url = value.substr(start, comma == std::string::npos ? comma : comma - start);
    if (url.rfind("nats://", 0) != 0 && url.rfind("tls://", 0) != 0) {
      return "a list of nats://HOST:PORT or tls://HOST:PORT addresses";
    }
    if (!sink::check_server_url(url).empty()) {
      // Said after "is not": every user sees a command line.
      return "an address without a user or password (those would show in the process list: "
             "give them in a file with --publish-credentials)";
    }
    servers.push_back(url);
    if (comma == std::string::npos) return {};
    start = comma + 1;
  }
}

// Turns the options' seconds into the sink's unit: the smallest --publish-ack-timeout, 0.01,
// becomes 10 ms.
std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace

// The custom rows capture `o` by reference, so it must outlive the returned rows. A setter returns
// an empty string when it took the value, otherwise the words that follow "is not" in the message
// parse_publish_option() builds.
std::vector<options::Option> publish_option_rows(PublishOptions& o) {
  using namespace options;
  constexpr double kMaxSeconds = 1'000'000;
  return {
      text("Publishing (NATS JetStream; each frame one message, see wenvo-consume(1)):\n"),
      custom(
          "--publish", "URL[,URL...]",
          [&o](const std::string& value) { return parse_servers(value, o.servers); },
          "publish every frame to the brokers at nats://HOST:PORT or\n"
          "tls://HOST:PORT (TLS); the device is paused while the broker\n"
          "has not acknowledged --publish-max-pending frames"),
      custom(
          "--subject", "TEMPLATE",
          [&o](const std::string& value) {
            // Checked before it is stored, so a refused template leaves the earlier subject in
            // place.
            if (const std::string why = sink::check_subject_template(value); !why.empty()) {
              return "a subject template: " + why;
            }
            o.subject = value;
            return std::string();
          },
          "the subject; <serial> and <host> expand (default\nwenvo.<serial>.frames)"),
      string("--publish-credentials", "FILE", o.credentials_file,
             "the broker's credentials: a JWT .creds file, or lines 'user\n"
             "NAME' and 'password SECRET', or 'token SECRET' (default: the\n"
             "unit's credential 'nats' in $CREDENTIALS_DIRECTORY, if any)",
             "a file name"),
      string("--publish-ca-file", "FILE", o.ca_file, "with tls://, the CAs (PEM) to trust",
             "a file name"),
      count("--publish-max-pending", "N", o.max_pending, 1, 1'000'000,
            "a count of frames (1 to 1000000)",
            "unacknowledged frames before the device is paused (default 1000)"),
      number("--publish-ack-timeout", "S", o.ack_timeout, 0.01, kMaxSeconds,
             "a number of seconds (0.01 to 1000000)",
             "publish a frame again when no acknowledgement came within S\nseconds (default 5)"),
      number("--publish-pause-limit", "S", o.pause_limit, 0, kMaxSeconds,
             "a number of seconds (0 to 1000000)",
             "close the device stream once paused for S seconds, and open it\n"
             "again when the broker catches up (default 0: stay paused)"),
      number("--publish-drain-timeout", "S", o.drain_timeout, 0, kMaxSeconds,
             "a number of seconds (0 to 1000000)",
             "at the end, wait up to S seconds for the outstanding\nacknowledgements (default 10)"),
      flag("--publish-drop-when-full", o.drop_when_full,
           "drop (and count) frames while the bound is reached instead of\npausing the device"),
      custom(
          "--create-stream", "NAME",
          [&o](const std::string& value) {
            // In NATS subjects '.' separates tokens while '*' and '>' are wildcards, and JetStream
            // puts the stream's name into the subjects of its API, so a name cannot contain them.
            if (value.empty() || value.find_first_of(" \t.*>/\\") != std::string::npos) {
              return std::string("a stream name (no blanks, '.', '*', '>', '/' or '\\')");
            }
            o.create_stream = value;
            return std::string();
          },
          "create the stream NAME for the subject's wildcard when it is\n"
          "missing, on start and whenever the broker comes back; one that\n"
          "exists with other settings is refused (exit 2), with:"),
      flag("--update-stream", o.update_stream,
           "change an existing stream whose settings differ instead"),
      count("--stream-replicas", "N", o.stream_replicas, 1, 5, "a count of replicas (1 to 5)",
            "copies of each message in a cluster (default 1)"),
      number("--stream-max-age", "S", o.stream_max_age, 0, kMaxSeconds,
             "a number of seconds (0 to 1000000)",
             "drop messages older than S seconds (default 0: keep)"),
      count("--stream-max-bytes", "N", o.stream_max_bytes, 1,
            std::numeric_limits<std::int64_t>::max(), "a size in bytes",
            "drop the oldest messages past N bytes (default: no limit)"),
      custom(
          "--shard", "K/N",
          [&o](const std::string& value) {
            // The result is stored either way and an empty one means refusal, so a bad value also
            // drops a share set earlier.
            o.shard = sink::parse_shard(value);
            return o.shard ? std::string() : std::string("a share K/N (0 <= K < N <= 65536)");
          },
          "take the device only when FNV-1a-64(serial) mod N is K; else\n"
          "say so and exit 0 (one list of units on N hosts)"),
      string("--buffer-dir", "DIR", o.buffer_dir,
             "keep the frames the broker cannot take in time in files in\n"
             "DIR and publish them, oldest first, once it is back; the next\n"
             "start publishes what an earlier run left there",
             "a directory"),
      count("--buffer-max-bytes", "N", o.buffer_max_bytes, 65536,
            std::numeric_limits<std::int64_t>::max(), "a size in bytes (at least 65536)",
            "the disk buffer's bound (default 1073741824)"),
      choice("--buffer-full", "POLICY", o.buffer_full,
             {{"pause", sink::BufferFull::kPause},
              {"drop-oldest", sink::BufferFull::kDropOldest},
              {"drop-newest", sink::BufferFull::kDropNewest}},
             "pause, drop-oldest or drop-newest",
             "with the buffer full: pause the device (default), or drop\n"
             "(and count) the oldest or the newest frames"),
      text("\n"),
  };
}

// Returns a pointer into `options` for the caller to set, or null when `name` is no flag. A flag
// added to the rows needs a line here too, because parse_publish_option() passes over rows without
// a value name.
bool* publish_flag(const std::string& name, PublishOptions& options) {
  if (name == "--publish-drop-when-full") return &options.drop_when_full;
  if (name == "--update-stream") return &options.update_stream;
  return nullptr;
}

bool parse_publish_option(const std::string& name, const std::string& value, PublishOptions& o,
                          std::string& error) {
  // Built anew on each call and bound to `o`, so set() below writes straight into the caller's
  // options.
  const std::vector<options::Option> rows = publish_option_rows(o);
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const options::Option& r) {
    return r.name == name && !r.value_name.empty();
  });
  if (row == rows.end()) return false;
  // A refused value still counts as handled: the result is true and only `error` tells. For
  // --create-stream with a.b it reads "--create-stream: 'a.b' is not a stream name" and so on.
  // `error` is not touched on success, so the caller has to pass it in empty.
  if (const std::string what = row->set(value); !what.empty()) {
    error = name + ": '" + value + "' is not " + what;
  }
  return true;
}

std::string check_publish_options(const PublishOptions& o, bool serial_known) {
  const PublishOptions defaults;
  // Tested before enabled() because a share needs the serial whether or not frames are published.
  // --shard is therefore also absent from the list of options that need --publish.
  if (o.shard && !serial_known) return "--shard needs --serial: the share is the serial's";
  if (o.enabled()) {
    // The default subject contains <serial> according to the help text, so --publish without a
    // known serial also needs a --subject.
    if (o.subject.find("<serial>") != std::string::npos && !serial_known) {
      return "--subject uses <serial>: give --serial, or a subject without it";
    }
    return {};
  }
  // Nothing records which options were given, so each is compared with its default:
  // --publish-max-pending 1000 without --publish goes unnoticed, 500 is reported. An option added
  // to the struct that makes sense only with --publish belongs in this list.
  const bool any =
      o.subject != defaults.subject || !o.credentials_file.empty() || !o.ca_file.empty() ||
      o.max_pending != defaults.max_pending || o.ack_timeout != defaults.ack_timeout ||
      o.pause_limit != defaults.pause_limit || o.drain_timeout != defaults.drain_timeout ||
      o.drop_when_full || !o.create_stream.empty() || o.update_stream ||
      o.stream_replicas != defaults.stream_replicas ||
      o.stream_max_age != defaults.stream_max_age ||
      o.stream_max_bytes != defaults.stream_max_bytes || !o.buffer_dir.empty() ||
      o.buffer_max_bytes != defaults.buffer_max_bytes || o.buffer_full != defaults.buffer_full;
  return any ? "--subject, --publish-*, --*-stream* and --buffer-* options need --publish"
             : std::string();
}

std::string publish_usage_text() {
  // The rows need a target even when only their help is read; this one lives until help() has
  // returned.
  PublishOptions unused;
  return options::Table({}, publish_option_rows(unused)).help();
}

// Expects options that check_publish_options() has accepted. The pause limit and the drain timeout
// are not carried over, because Publisher reads those two from PublishOptions itself.
sink::NatsConfig nats_config(const PublishOptions& options, std::string client_name) {
  sink::NatsConfig config;
  config.servers = options.servers;
  config.subject_template = options.subject;
  // A file named on the command line wins; the unit's credential is looked up only when none was
  // given.
  config.credentials_file =
      options.credentials_file.empty() ? sink::unit_credentials_file() : options.credentials_file;
  config.ca_file = options.ca_file;
  config.max_pending = options.max_pending;
  config.drop_when_full = options.drop_when_full;
  config.ack_timeout = to_ms(options.ack_timeout);
  config.update_stream = options.update_stream;
  config.client_name = std::move(client_name);
  // Without a directory config.buffer is left as constructed. The segment size is an eighth of the
  // bound within limits: the default 1 GiB gives 128 MiB, cut to 8 MiB, so 128 segments fit; the
  // smallest bound, 65536, gives 8192, raised to 16384, so four fit.
  if (!options.buffer_dir.empty()) {
    sink::DiskBuffer::Settings buffer;
    buffer.directory = options.buffer_dir;
    buffer.max_bytes = options.buffer_max_bytes;
    buffer.when_full = options.buffer_full;
    // Segments small enough that acknowledged data is given back soon, and a bound of
    // several of them.
    buffer.segment_bytes =
        std::clamp<std::uint64_t>(options.buffer_max_bytes / 8, 16384, 8ULL << 20);
    config.buffer = buffer;
  }
  if (!options.create_stream.empty()) {
    sink::StreamSetup stream;
    stream.name = options.create_stream;
    // The stream is given the template's wildcard, not the template, because <serial> and <host>
    // expand to different subjects from device to device.
    stream.subjects = {sink::subject_wildcard(options.subject)};
    stream.replicas = options.stream_replicas;
    // Rounded to whole seconds, unlike the acknowledgement timeout above: 90.6 becomes 91.
    stream.max_age = std::chrono::seconds(std::llround(options.stream_max_age));
    // Still -1 when the option was not given, which stands for no limit; its row accepts nothing
    // below 1, so the two cannot be confused.
    stream.max_bytes = options.stream_max_bytes;
    config.stream = stream;
  }
  return config;
}

}  // namespace wenvo::feed
