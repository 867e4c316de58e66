// SPDX-License-Identifier: MIT
// wenvo-consume --publish: each frame passed on to NATS JetStream, the device paused while
// the broker falls behind.
#pragma once

#include <systemd/sd-event.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame_sink.h"
#include "json.h"
#include "nats_sink.h"
#include "shard.h"
#include "terminal.h"
#include "wenvo/consumer.h"

namespace wenvo::consume {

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
  std::string create_stream;  // the stream's name; empty: the stream is set up elsewhere
  bool update_stream = false;
  std::int64_t stream_replicas = 1;
  double stream_max_age = 0;
  std::int64_t stream_max_bytes = -1;
  std::optional<sink::Shard> shard;

  bool enabled() const { return !servers.empty(); }
};

// Handles the publishing options. Returns false when `name` is none of them; otherwise true,
// with `error` set when the value is refused.
bool parse_publish_option(const std::string& name, const std::string& value,
                          PublishOptions& options, std::string& error);
// The checks across options once all are read; empty when they fit.
std::string check_publish_options(const PublishOptions& options, const std::string& serial);
// The flags among the publishing options (they take no value).
bool* publish_flag(const std::string& name, PublishOptions& options);
std::string publish_usage_text();

// The sink and what the device stream does for it, on the CLI's loop.
class Publishing {
 public:
  using Say = std::function<void(Priority, const std::string&)>;
  // Pauses the device stream (true) or lets it read on (false).
  using Hold = std::function<void(bool pause)>;

  // Throws std::runtime_error when the broker's settings are refused.
  Publishing(const PublishOptions& options, const std::string& serial, const std::string& host,
             sd_event* event, wenvo::Consumer& consumer, Say say, Hold hold);
  ~Publishing();
  Publishing(const Publishing&) = delete;
  Publishing& operator=(const Publishing&) = delete;

  // Called once, on the loop, when publishing cannot go on (the stream is refused): the run
  // should end with status 2.
  void on_failure(std::function<void()> callback) { on_failure_ = std::move(callback); }

  void publish(const unsigned char* data, std::size_t size);
  // The run is over: the device is neither paused nor resumed any more.
  void stop();
  // After the loop: waits for the outstanding acknowledgements. Returns the frames the
  // broker never acknowledged.
  std::uint64_t finish();

  sink::SinkStats stats() const { return sink_->stats(); }
  void add_json(JsonObject& object) const;
  std::string text() const;

 private:
  void on_backpressure(bool full);
  static int on_pause_limit(sd_event_source* source, uint64_t usec, void* userdata);

  const PublishOptions& options_;
  const std::string serial_;
  const std::string host_;
  sd_event* const event_;
  wenvo::Consumer& consumer_;
  const Say say_;
  const Hold hold_;
  std::function<void()> on_failure_;
  // The client library outlives the sink.
  sink::NatsLibrary library_;
  std::unique_ptr<sink::FrameSink> sink_;
  sd_event_source* pause_limit_ = nullptr;
  std::uint64_t sequence_ = 0;
  bool paused_ = false;
  bool closed_ = false;  // the stream was closed after --publish-pause-limit
  bool stopped_ = false;
};

}  // namespace wenvo::consume
