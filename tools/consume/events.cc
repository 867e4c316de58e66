// SPDX-License-Identifier: MIT
#include "events.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "json.h"
#include "loop.h"

namespace wenvo::consume {
namespace {

// Turns what happens during a run into lines and bytes. The output mode in the options picks the
// form: JSON events start in object_of(), gain their fields and go to the output as one line,
// while text goes through say() or the status line. Frames go to the output in hex, raw or JSON
// form. The statistics and the summary share the helpers for publishing figures and the last
// error, so both show them alike.
constexpr std::size_t kHexBytes = 16;  // payload bytes shown per hex line

// The suffix for a count: "0 frames", "1 frame", "2 frames".
const char* plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

// An object of `type` stamped with the wall clock.
JsonObject object_of(const char* type) {
  JsonObject object;
  // The wall clock can be set back, so the times of two events do not measure the interval between
  // them.
  object.add("type", type).add("time", utc_time(realtime_usec()));
  return object;
}

// The key is present either way, null when there is no error. Returns the object so that the
// caller can go on adding fields.
JsonObject& add_last_error(JsonObject& object, const std::string& error) {
  return error.empty() ? object.add_null("last_error") : object.add("last_error", error);
}

// Without publishing the keys are left out altogether rather than written as zeros.
void add_publishing(JsonObject& object, const std::optional<sink::SinkStats>& publishing) {
  if (!publishing) return;
  // "published" and "handed_over" carry the same counter.
  object.add("published", publishing->published)
      .add("handed_over", publishing->published)
      .add("acknowledged", publishing->acknowledged)
      .add("duplicates", publishing->duplicates)
      .add("retried", publishing->retried)
      .add("waiting", publishing->waiting)
      .add("pauses", publishing->pauses)
      .add("dropped", publishing->dropped)
      .add("oversized", publishing->oversized)
      .add("buffered", publishing->buffered)
      .add("buffered_bytes", publishing->buffered_bytes)
      .add_bool("broker_connected", publishing->connected);
}

std::string publishing_text(const sink::SinkStats& stats) {
  // Large enough for the longest line: 98 characters of text and seven counters of up to 20 digits
  // make 238. A longer format needs this checked again.
  char line[256];
  std::snprintf(line, sizeof line,
                "handed over %" PRIu64 ", acknowledged %" PRIu64 ", waiting %" PRIu64
                ", retried %" PRIu64 ", paused %" PRIu64 "x, dropped %" PRIu64 " (%" PRIu64
                " too large), broker %s",
                stats.published, stats.acknowledged, stats.waiting, stats.retried, stats.pauses,
                stats.dropped, stats.oversized, stats.connected ? "connected" : "away");
  // Copied out first, because the buffer is used again for the part about the disk.
  std::string text = line;
  if (stats.buffered > 0 || stats.buffered_bytes > 0) {
    std::snprintf(line, sizeof line, ", buffered on disk %" PRIu64 " (%" PRIu64 " bytes)",
                  stats.buffered, stats.buffered_bytes);
    text += line;
  }
  return text;
}

// "waiting to reconnect after HTTP status 200 (closed: transfer closed with outstanding read
// data remaining)": the state, and for a change that a failure caused, its code's meaning,
// its kind and the library's text.
std::string state_text(const StateChange& change) {
  std::string line = connection_state_name(change.state);
  const Failure& failure = change.failure;
  // A change that no failure caused is just the name of the state.
  if (failure.kind == FailureKind::kNone) return line;
  // Without an error number (a name that does not resolve, a TLS failure) the failure's own
  // text says more than the code.
  const std::int64_t code = change.stats.last_completion_code;
  // With code 0 and a text, the text is the cause; with code 401 the cause is "HTTP status 401"
  // and the text follows in the parentheses.
  const std::string cause =
      code == 0 && failure.text[0] != '\0' ? failure.text : describe_code(code);
  line += " after " + cause + " (" + failure_kind_name(failure.kind);
  // Left out when it already stands as the cause, so that the line does not say it twice.
  if (failure.text[0] != '\0' && cause != failure.text) line += std::string(": ") + failure.text;
  return line + ")";
}

}  // namespace

// The sign tells the kinds apart: above zero is an HTTP status, below zero a negated errno, so -2
// is described as strerror(2), "No such file or directory". Zero means that no number was
// recorded.
std::string describe_code(std::int64_t code) {
  if (code > 0) return "HTTP status " + std::to_string(code);
  if (code < 0) return std::strerror(static_cast<int>(-code));
  return "no error number recorded";
}

void EventWriter::say(Priority priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsay(status_around_, priority, format, args);
  va_end(args);
}

void EventWriter::library_line(int library_priority, const char* line) {
  const Priority priority = log_priority(library_priority);
  // The library's line is an argument and never the format, so a percent sign in it is printed as
  // it stands.
  say(priority, "%s%s",
      priority == Priority::kError     ? "error: "
      : priority == Priority::kWarning ? "warning: "
                                       : "",
      line);
}

void EventWriter::frame(std::uint64_t index, const unsigned char* data, std::size_t size) {
  if (options_.output == OutputMode::kHex) {
    hex_line(index, data, size);
  } else if (options_.output == OutputMode::kRaw) {
    raw(data, size);
  } else if (json()) {
    JsonObject frame = object_of("frame");
    // A payload is arbitrary bytes, which a JSON string cannot hold, hence the base64; "size"
    // counts the bytes before encoding.
    frame.add("index", index)
        .add("size", static_cast<std::uint64_t>(size))
        .add("payload", base64(data, size));
    output_.write(frame.line());
  }
}

void EventWriter::hex_line(std::uint64_t index, const unsigned char* data, std::size_t size) {
  // Three characters for each byte shown (" ff"), and 64 for the rest: the prefix with two
  // 20-digit numbers takes 53, the " ..." and newline 5, the terminator 1.
  char line[64 + 3 * kHexBytes];
  int used = std::snprintf(line, sizeof line, "frame %" PRIu64 " size %zu:", index, size);
  for (std::size_t i = 0; i < size && i < kHexBytes; ++i) {
    used += std::snprintf(line + used, sizeof line - used, " %02x", data[i]);
  }
  // The dots mark a cut payload: 16 bytes are shown whole, 17 end in " ...".
  used += std::snprintf(line + used, sizeof line - used, "%s\n", size > kHexBytes ? " ..." : "");
  // snprintf() returns the length it wanted, not the length it stored, so the count is held to
  // what the buffer can contain.
  output_.write(line, std::min(static_cast<std::size_t>(used), sizeof line - 1));
}

// The length as four little-endian bytes, then the payload.
void EventWriter::raw(const unsigned char* data, std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  // Shifts give the same byte order on every host: a length of 300 (0x12c) becomes 2c 01 00 00.
  const unsigned char header[4] = {
      static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  // The header has to go out directly before its payload, as a reader finds the next frame by
  // counting from it.
  output_.write(header, sizeof header);
  output_.write(data, size);
}

void EventWriter::error(int code, const std::string& described, std::optional<double> retry_in) {
  // Written in every output mode; in JSON mode the object comes in addition.
  say(Priority::kError, "error %d: %s", code, described.c_str());
  if (json()) {
    JsonObject error = object_of("error");
    error.add("code", code).add("text", described);
    if (retry_in) error.add("retry_in", *retry_in);
    output_.write(error.line());
  }
  if (retry_in) say(Priority::kInfo, "connecting again in %g s", *retry_in);
}

// The text modes write nothing here; the status line and the totals carry the count.
void EventWriter::reconnect(std::uint64_t attempts) {
  if (!json()) return;
  JsonObject reconnect = object_of("reconnect");
  reconnect.add("reconnect_attempts", attempts);
  output_.write(reconnect.line());
}

void EventWriter::state(const StateChange& change) {
  if (!json()) {
    say(Priority::kInfo, "%s", state_text(change).c_str());
    return;
  }
  JsonObject object = object_of("state");
  object.add("state", connection_state_name(change.state))
      .add("reconnect_attempts", change.stats.reconnect_attempts);
  // The code is given for this state alone, while the failure fields below are written for every
  // change, whether or not a failure caused it.
  if (change.state == ConnectionState::kWaitingToReconnect) {
    object.add("last_completion_code", change.stats.last_completion_code);
  }
  object.add("failure_kind", failure_kind_name(change.failure.kind))
      .add("failure_text", change.failure.text)
      .add("attempt", static_cast<std::uint64_t>(change.attempt));
  output_.write(object.line());
}

void EventWriter::stats(const RunFigures& figures, double seconds, std::uint64_t frames,
                        std::uint64_t bytes) {
  const ConsumerStats& stats = figures.stats;
  // `seconds` must be above zero. The rates come from the interval's own figures, 50 frames in 2 s
  // being 25.0 frames/s, while the totals below come from the library's counters.
  const double frame_rate = static_cast<double>(frames) / seconds;
  const double byte_rate = static_cast<double>(bytes) / seconds;
  if (json_stats()) {
    JsonObject line = object_of("stats");
    line.add("frames_per_second", frame_rate)
        .add("bytes_per_second", byte_rate)
        .add("frames", stats.frames_delivered)
        .add("reconnect_attempts", stats.reconnect_attempts)
        .add("state", connection_state_name(stats.state))
        .add("output_pauses", figures.output_pauses);
    add_publishing(line, figures.publishing);
    add_last_error(line, figures.last_error);
    output_.write(line.line());
  } else if (status_) {
    // The null check matters: appending a null pause_reason to a string is undefined behavior.
    const std::string paused = stats.paused && figures.pause_reason
                                   ? std::string(" (paused: ") + figures.pause_reason + ")"
                                   : std::string();
    char line[512];
    // A long last error is cut at the end of the buffer. It stands last so that the figures before
    // it stay whole.
    std::snprintf(line, sizeof line,
                  "%7.1f frames/s %11s/s | total %" PRIu64
                  " frame%s | %s%s | reconnection attempts %" PRIu64 " | last error: %s",
                  frame_rate, format_bytes(byte_rate).c_str(), stats.frames_delivered,
                  plural(stats.frames_delivered), connection_state_name(stats.state),
                  paused.c_str(), stats.reconnect_attempts,
                  figures.last_error.empty() ? "none" : figures.last_error.c_str());
    // The inner parentheses make a std::string first; `line + " | "` would try to add two
    // pointers. Appended outside the buffer, the publishing text is not cut with it.
    status_->show(figures.publishing ? line + (" | " + publishing_text(*figures.publishing))
                                     : std::string(line));
  }
  // Output that may sit in stdio's buffer leaves at least once per interval.
  std::fflush(stdout);
}

std::string totals_line(const RunFigures& figures, std::uint64_t frames,
                        std::uint64_t payload_bytes, double seconds) {
  const ConsumerStats& stats = figures.stats;
  const std::string& error = figures.last_error;
  char line[512];
  // Without an error both final conversions print nothing, so the line ends after "reported".
  std::snprintf(line, sizeof line,
                "%" PRIu64 " frame%s with %s of payload in %.1f s, %" PRIu64
                " reconnection attempt%s, %" PRIu64 " error%s reported%s%s",
                frames, plural(frames), format_bytes(static_cast<double>(payload_bytes)).c_str(),
                seconds, stats.reconnect_attempts, plural(stats.reconnect_attempts),
                stats.error_reports, plural(stats.error_reports),
                error.empty() ? "" : ", last error: ", error.c_str());
  return line;
}

void EventWriter::summary(const RunFigures& figures, std::uint64_t frames,
                          std::uint64_t payload_bytes, double seconds, int exit_status) {
  const ConsumerStats& stats = figures.stats;
  if (json_stats()) {
    JsonObject summary = object_of("summary");
    // "frames" is the caller's count here, but the library's frames_delivered in a "stats" object,
    // so the two can differ.
    summary.add("frames", frames)
        .add("payload_bytes", payload_bytes)
        .add("seconds", seconds)
        .add("reconnect_attempts", stats.reconnect_attempts)
        .add("errors", stats.error_reports)
        .add("state", connection_state_name(stats.state))
        .add("output_pauses", figures.output_pauses);
    add_publishing(summary, figures.publishing);
    // The exit status appears in the JSON summary but not in the text one.
    add_last_error(summary, figures.last_error).add("exit_status", exit_status);
    output_.write(summary.line());
    return;
  }
  if (!status_) return;
  // Parts the totals from the last interval's statistics, which went to the same status line.
  status_->finish();
  status_->show("total: " + totals_line(figures, frames, payload_bytes, seconds));
  status_->finish();
  if (figures.publishing) {
    status_->show("publishing: " + publishing_text(*figures.publishing));
    status_->finish();
  }
}

}  // namespace wenvo::consume
