// SPDX-License-Identifier: MIT
#include "stream_watch.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace wenvo::feed {
namespace {

// HTTP statuses and errno values come without text.
std::string describe_code(std::int64_t code) {
  // The sign picks the meaning: 404 gives "HTTP status 404", while a negative code is a negated
  // errno value, turned positive again for strerror().
  if (code > 0) return "HTTP status " + std::to_string(code);
  if (code < 0) return std::strerror(static_cast<int>(-code));
  return "no error number recorded";
}

// "closed: transfer closed with outstanding read data remaining": the failure's kind and
// what the library said, or the code's meaning when it said nothing.
std::string cause(const Failure& failure) {
  const std::string text = failure.text[0] != '\0' ? failure.text : describe_code(failure.code);
  return std::string(failure_kind_name(failure.kind)) + ": " + text;
}

std::string seconds_text(double seconds) {
  char text[32];
  // %g drops trailing zeros, so a window of 60.0 reads "60" and one of 0.5 reads "0.5".
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

WatchNames option_names() { return {"--flap-limit", "--flap-window", "--flood-limit", " "}; }

StreamWatch::StreamWatch(std::uint64_t flap_limit, double flap_window, std::size_t flood_limit,
                         WatchNames names)
    : flap_limit_(flap_limit),
      flap_window_usec_(static_cast<std::uint64_t>(std::llround(flap_window * 1e6))),
      flood_limit_(flood_limit),
      names_(std::move(names)) {}

void StreamWatch::note_flood(const ConsumerStats& stats, std::vector<std::string>& lines) {
  // The counter only has to exceed the last one noted, so a flood told through reported() is not
  // told again by changed(), and several new floods at once give one line.
  if (stats.floods_detected <= floods_noted_) return;
  floods_noted_ = stats.floods_detected;
  const std::string limit = std::to_string(flood_limit_);
  lines.push_back("the stream was cut as a frame flood: a frame found " + limit +
                  " frames within one second, the flood limit (" + names_.flood_limit +
                  names_.assign + limit + "); a device that sends " + limit +
                  " frames a second or more needs a higher " + names_.flood_limit +
                  " (0: no guard)");
}

std::vector<std::string> StreamWatch::changed(const StateChange& change, std::uint64_t now_usec) {
  std::vector<std::string> lines;
  // Comes before the early return below, so floods are noted even with flap warnings off.
  note_flood(change.stats, lines);
  // Compares with the state of the previous call, so it must run before state_ is overwritten.
  // Leaving kStreaming without a failure is no end.
  const bool ended = state_ == ConnectionState::kStreaming &&
                     change.state != ConnectionState::kStreaming &&
                     change.failure.kind != FailureKind::kNone;
  state_ = change.state;
  if (!ended || flap_limit_ == 0) return lines;
  // Times must not run backwards: the ages are unsigned differences. An end exactly one window old
  // still counts.
  ends_.push_back(now_usec);
  while (!ends_.empty() && now_usec - ends_.front() > flap_window_usec_) ends_.pop_front();
  // Once a window: a device that goes on flapping is not warned about at every end.
  const bool quiet = warned_usec_ != 0 && now_usec - warned_usec_ < flap_window_usec_;
  // A warning does not clear ends_. With limit 3 and 60 s, ends at 0, 10 and 20 s warn at 20; 79
  // is quiet, and 81 warns again for 30, 79 and 81.
  if (ends_.size() >= flap_limit_ && !quiet) {
    warned_usec_ = now_usec;
    lines.push_back(
        "the device is flapping: " + std::to_string(ends_.size()) + " streams ended within " +
        seconds_text(static_cast<double>(flap_window_usec_) / 1e6) + " s (" + names_.flap_limit +
        ", " + names_.flap_window + "), the last after " + cause(change.failure));
  }
  return lines;
}

// Leaves state_ and ends_ alone: flapping is judged from state changes only.
std::vector<std::string> StreamWatch::reported(const ConsumerStats& stats) {
  std::vector<std::string> lines;
  note_flood(stats, lines);
  return lines;
}

}  // namespace wenvo::feed
