// SPDX-License-Identifier: MIT
#include "publish_options.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "values.h"

namespace wenvo::feed {
namespace {

using options::parse_count;
using options::parse_seconds;

std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace

bool* publish_flag(const std::string& name, PublishOptions& options) {
  if (name == "--publish-drop-when-full") return &options.drop_when_full;
  if (name == "--update-stream") return &options.update_stream;
  return nullptr;
}

bool parse_publish_option(const std::string& name, const std::string& value, PublishOptions& o,
                          std::string& error) {
  const auto bad = [&](const std::string& what) {
    error = name + ": '" + value + "' is not " + what;
    return true;
  };
  constexpr double kMaxSeconds = 1'000'000;
  if (name == "--publish") {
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
    if (value.empty() || value.find_first_of(" \t.*>/\\") != std::string::npos) {
      return bad("a stream name (no blanks, '.', '*', '>', '/' or '\\')");
    }
    o.create_stream = value;
  } else if (name == "--stream-replicas") {
    const auto count = parse_count(value, 1, 5);
    if (!count) return bad("a count of replicas (1 to 5)");
    o.stream_replicas = static_cast<std::int64_t>(*count);
  } else if (name == "--stream-max-bytes") {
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

std::string check_publish_options(const PublishOptions& o, bool serial_known) {
  const PublishOptions defaults;
  if (o.shard && !serial_known) return "--shard needs --serial: the share is the serial's";
  if (o.enabled()) {
    if (o.subject.find("<serial>") != std::string::npos && !serial_known) {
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

sink::NatsConfig nats_config(const PublishOptions& options, std::string client_name) {
  sink::NatsConfig config;
  config.servers = options.servers;
  config.subject_template = options.subject;
  config.credentials_file =
      options.credentials_file.empty() ? sink::unit_credentials_file() : options.credentials_file;
  config.ca_file = options.ca_file;
  config.max_pending = options.max_pending;
  config.drop_when_full = options.drop_when_full;
  config.ack_timeout = to_ms(options.ack_timeout);
  config.update_stream = options.update_stream;
  config.client_name = std::move(client_name);
  if (!options.create_stream.empty()) {
    sink::StreamSetup stream;
    stream.name = options.create_stream;
    stream.subjects = {sink::subject_wildcard(options.subject)};
    stream.replicas = options.stream_replicas;
    stream.max_age = std::chrono::seconds(std::llround(options.stream_max_age));
    stream.max_bytes = options.stream_max_bytes;
    config.stream = stream;
  }
  return config;
}

}  // namespace wenvo::feed
