// SPDX-License-Identifier: MIT
// --publish and the options that go with it, as wenvo-consume and wenvo-fleet read them: each
// frame passed on to NATS JetStream, the devices paused while the broker falls behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nats_sink.h"
#include "shard.h"
#include "table.h"

namespace wenvo::feed {

struct PublishOptions {
  std::vector<std::string> servers;  // empty: no publishing
  std::string subject = sink::kDefaultSubject;
  std::string credentials_file;
  std::string ca_file;
  std::size_t max_pending = 1000;
  double ack_timeout = 5;
  double pause_limit = 0;  // 0: the device stays paused as long as the broker lags
  double drain_timeout = 10;
  bool drop_when_full = false;
  std::string create_stream;   // the stream's name; empty: the stream is set up elsewhere
  bool update_stream = false;  // change an existing stream whose settings differ
  std::int64_t stream_replicas = 1;
  double stream_max_age = 0;
  std::int64_t stream_max_bytes = -1;
  std::optional<sink::Shard> shard;
  std::string buffer_dir;  // empty: no disk buffer
  std::uint64_t buffer_max_bytes = 1ULL << 30;
  sink::BufferFull buffer_full = sink::BufferFull::kPause;

  bool enabled() const { return !servers.empty(); }
};

// The publishing options as rows of an option table, with their targets in `options` and
// their --help, its heading first.
std::vector<options::Option> publish_option_rows(PublishOptions& options);

// One publishing option with its value, by the rows above. Returns false when `name` is none
// of them (or the flag); otherwise true, with `error` set when the value is refused.
bool parse_publish_option(const std::string& name, const std::string& value,
                          PublishOptions& options, std::string& error);
// The checks across options once all are read; empty when they fit. `serial_known`: every
// device has a serial (for --shard and a subject with <serial>).
std::string check_publish_options(const PublishOptions& options, bool serial_known);
// The flags among the publishing options (they take no value).
bool* publish_flag(const std::string& name, PublishOptions& options);
std::string publish_usage_text();

// The sink's settings from the options; the run id is left for the sink to make.
sink::NatsConfig nats_config(const PublishOptions& options, std::string client_name);

}  // namespace wenvo::feed
