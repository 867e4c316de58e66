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

constexpr double kMaxSeconds = 1'000'000;

// Each reader takes one option's value into the options. It returns what the value should
// have been when it refuses it, or nothing.
using Reader = std::string (*)(const std::string& value, PublishOptions& o);
struct Row {
  const char* name;
  Reader read;
};

std::string read_servers(const std::string& value, PublishOptions& o) {
  o.servers.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    const std::string url = value.substr(start, comma == std::string::npos ? comma : comma - start);
    if (url.rfind("nats://", 0) != 0 && url.rfind("tls://", 0) != 0) {
      return "a list of nats://HOST:PORT or tls://HOST:PORT addresses";
    }
    o.servers.push_back(url);
    if (comma == std::string::npos) return {};
    start = comma + 1;
  }
}

std::string read_file_name(const std::string& value, std::string& field) {
  if (value.empty()) return "a file name";
  field = value;
  return {};
}

std::string read_seconds(const std::string& value, double min, const char* what, double& field) {
  const auto seconds = parse_seconds(value, min, kMaxSeconds);
  if (!seconds) return what;
  field = *seconds;
  return {};
}

template <typename T>
std::string read_count(const std::string& value, std::uint64_t min, std::uint64_t max,
                       const char* what, T& field) {
  const auto count = parse_count(value, min, max);
  if (!count) return what;
  field = static_cast<T>(*count);
  return {};
}

constexpr const char* kSecondsFromZero = "a number of seconds (0 to 1000000)";

const Row kRows[] = {
    {"--publish", read_servers},
    {"--subject",
     [](const std::string& value, PublishOptions& o) -> std::string {
       if (const std::string why = sink::check_subject_template(value); !why.empty()) {
         return "a subject template: " + why;
       }
       o.subject = value;
       return {};
     }},
    {"--publish-credentials",
     [](const std::string& value, PublishOptions& o) {
       return read_file_name(value, o.credentials_file);
     }},
    {"--publish-ca-file",
     [](const std::string& value, PublishOptions& o) { return read_file_name(value, o.ca_file); }},
    {"--publish-max-pending",
     [](const std::string& value, PublishOptions& o) {
       return read_count(value, 1, 1'000'000, "a count of frames (1 to 1000000)", o.max_pending);
     }},
    {"--publish-ack-timeout",
     [](const std::string& value, PublishOptions& o) {
       return read_seconds(value, 0.01, "a number of seconds (0.01 to 1000000)", o.ack_timeout);
     }},
    {"--publish-pause-limit",
     [](const std::string& value, PublishOptions& o) {
       return read_seconds(value, 0, kSecondsFromZero, o.pause_limit);
     }},
    {"--publish-drain-timeout",
     [](const std::string& value, PublishOptions& o) {
       return read_seconds(value, 0, kSecondsFromZero, o.drain_timeout);
     }},
    {"--stream-max-age",
     [](const std::string& value, PublishOptions& o) {
       return read_seconds(value, 0, kSecondsFromZero, o.stream_max_age);
     }},
    {"--create-stream",
     [](const std::string& value, PublishOptions& o) -> std::string {
       if (value.empty() || value.find_first_of(" \t.*>/\\") != std::string::npos) {
         return "a stream name (no blanks, '.', '*', '>', '/' or '\\')";
       }
       o.create_stream = value;
       return {};
     }},
    {"--stream-replicas",
     [](const std::string& value, PublishOptions& o) {
       return read_count(value, 1, 5, "a count of replicas (1 to 5)", o.stream_replicas);
     }},
    {"--stream-max-bytes",
     [](const std::string& value, PublishOptions& o) {
       return read_count(value, 1, std::numeric_limits<std::int64_t>::max(), "a size in bytes",
                         o.stream_max_bytes);
     }},
    {"--shard",
     [](const std::string& value, PublishOptions& o) -> std::string {
       o.shard = sink::parse_shard(value);
       if (!o.shard) return "a share K/N (0 <= K < N <= 65536)";
       return {};
     }},
};

}  // namespace

bool* publish_flag(const std::string& name, PublishOptions& options) {
  return name == "--publish-drop-when-full" ? &options.drop_when_full : nullptr;
}

bool parse_publish_option(const std::string& name, const std::string& value, PublishOptions& o,
                          std::string& error) {
  for (const Row& row : kRows) {
    if (name != row.name) continue;
    if (const std::string what = row.read(value, o); !what.empty()) {
      error = name + ": '" + value + "' is not " + what;
    }
    return true;
  }
  return false;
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
                   !o.create_stream.empty() || o.stream_replicas != defaults.stream_replicas ||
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
  --create-stream NAME     create or update the stream NAME for the subject's wildcard
                           on start, with:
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
