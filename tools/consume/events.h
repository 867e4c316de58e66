// SPDX-License-Identifier: MIT
// The one writer of wenvo-consume's events, in text and in JSON: frames, state changes, error
// reports, reconnections, statistics, the summary, and the program's and the library's lines.
// The output format lives here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "frame_sink.h"
#include "options.h"
#include "output.h"
#include "terminal.h"
#include "wenvo/consumer.h"

namespace wenvo::consume {

// What an error code means, for codes that come without text: "HTTP status 401", strerror().
std::string describe_code(std::int64_t code);

// The figures of the statistics lines and the summary beside the library's counters.
struct RunFigures {
  ConsumerStats stats;
  std::string last_error;              // the error the status shows; empty: none
  std::uint64_t output_pauses = 0;     // times a slow reader paused the stream
  const char* pause_reason = nullptr;  // with stats.paused: "output blocked", "broker behind"
  std::optional<sink::SinkStats> publishing;  // with --publish
};

// "N frames with X of payload in S s, R reconnection attempts, E errors reported" and the
// last error: the totals of the summary and of SIGUSR1.
std::string totals_line(const RunFigures& figures, std::uint64_t frames,
                        std::uint64_t payload_bytes, double seconds);

class EventWriter {
 public:
  // Frames and JSON objects go to `output`; statistics to `status` (null: none shown as text);
  // lines to standard error around `status_around` (null: nothing to go around).
  EventWriter(const Options& options, FlowOutput& output, StatusLine* status,
              StatusLine* status_around)
      : options_(options), output_(output), status_(status), status_around_(status_around) {}
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // One of the program's own lines on standard error.
  void say(Priority priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // A line of the library's log.
  void library_line(int library_priority, const char* line);

  // Frame number `index` of the run: a hex line, a length-prefixed payload (raw) or a
  // "frame" object (json); nothing with statistics alone.
  void frame(std::uint64_t index, const unsigned char* data, std::size_t size);
  // An error report with its code's meaning; with `retry_in`, when the next try comes.
  void error(int code, const std::string& described, std::optional<double> retry_in);
  // The library's count of reconnection attempts grew to `attempts`.
  void reconnect(std::uint64_t attempts);
  // A change of the connection's state, with what caused it.
  void state(const StateChange& change);
  // The statistics of the last `seconds`: `frames` and `bytes` in that time.
  void stats(const RunFigures& figures, double seconds, std::uint64_t frames, std::uint64_t bytes);
  // The run's totals: `frames` and `payload_bytes` handled in `seconds`, and how it ends.
  void summary(const RunFigures& figures, std::uint64_t frames, std::uint64_t payload_bytes,
               double seconds, int exit_status);

 private:
  bool json() const { return options_.output == OutputMode::kJson; }
  bool json_stats() const { return json() && options_.stats; }
  void hex_line(std::uint64_t index, const unsigned char* data, std::size_t size);
  void raw(const unsigned char* data, std::size_t size);

  const Options& options_;
  FlowOutput& output_;
  StatusLine* const status_;
  StatusLine* const status_around_;
};

}  // namespace wenvo::consume
