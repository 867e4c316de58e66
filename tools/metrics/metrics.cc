// SPDX-License-Identifier: MIT
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace wenvo::metrics {
namespace {

constexpr ConnectionState kStates[] = {
    ConnectionState::kIdle, ConnectionState::kConnecting, ConnectionState::kStreaming,
    ConnectionState::kWaitingToReconnect, ConnectionState::kFailed};

// Label values escape backslash, double quote and line feed.
void append_label_value(std::string& out, const std::string& value) {
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

// "{device="X",state="idle"}", or nothing when there is no label.
std::string labels(const Sample& sample, const char* state = nullptr) {
  std::string out;
  if (sample.device.empty() && state == nullptr) return out;
  out.push_back('{');
  if (!sample.device.empty()) {
    out += "device=\"";
    append_label_value(out, sample.device);
    out.push_back('"');
  }
  if (state != nullptr) {
    if (!sample.device.empty()) out.push_back(',');
    out += "state=\"";
    out += state;
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

// "waiting to reconnect" as a label value: "waiting_to_reconnect".
std::string state_label(ConnectionState state) {
  std::string name = connection_state_name(state);
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name;
}

void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out.push_back(' ');
  out += help;
  out += "\n# TYPE ";
  out += name;
  out.push_back(' ');
  out += type;
  out.push_back('\n');
}

void line(std::string& out, const char* name, const std::string& label_text, const char* value) {
  out += name;
  out += label_text;
  out.push_back(' ');
  out += value;
  out.push_back('\n');
}

using Field = std::uint64_t ConsumerStats::*;
struct Counter {
  const char* name;
  Field field;
  const char* help;
};

constexpr Counter kCounters[] = {
    {"wenvo_frames_total", &ConsumerStats::frames_delivered,
     "Frames whose payload was handed to the application."},
    {"wenvo_payload_bytes_total", &ConsumerStats::payload_bytes,
     "Payload bytes handed to the application."},
    {"wenvo_transfers_started_total", &ConsumerStats::transfers_started,
     "Transfers set up by connect() or a reconnection."},
    {"wenvo_reconnect_attempts_total", &ConsumerStats::reconnect_attempts,
     "Automatic reconnection attempts."},
    {"wenvo_floods_detected_total", &ConsumerStats::floods_detected,
     "Connections closed for a frame flood."},
    {"wenvo_invalid_frames_total", &ConsumerStats::invalid_frames,
     "Connections closed for an invalid frame."},
    {"wenvo_error_reports_total", &ConsumerStats::error_reports,
     "Failures reported to the application's error callback."},
    {"wenvo_error_body_bytes_total", &ConsumerStats::error_body_bytes,
     "Body bytes of non-2xx responses, discarded."},
};

std::string number(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::string format(const std::vector<Sample>& samples, std::uint64_t now_usec) {
  std::string out;
  for (const Counter& counter : kCounters) {
    family(out, counter.name, "counter", counter.help);
    for (const Sample& s : samples) {
      line(out, counter.name, labels(s), number(s.stats.*counter.field).c_str());
    }
  }
  family(out, "wenvo_state", "gauge", "1 for the consumer's connection state, 0 for the others.");
  for (const Sample& s : samples) {
    for (const ConnectionState state : kStates) {
      line(out, "wenvo_state", labels(s, state_label(state).c_str()),
           s.stats.state == state ? "1" : "0");
    }
  }
  family(out, "wenvo_paused", "gauge", "1 while the consumer is paused, 0 otherwise.");
  for (const Sample& s : samples) line(out, "wenvo_paused", labels(s), s.stats.paused ? "1" : "0");
  family(out, "wenvo_last_frame_age_seconds", "gauge",
         "Seconds since the last frame was received; absent before the first.");
  for (const Sample& s : samples) {
    if (s.stats.last_frame_usec == 0) continue;
    const std::uint64_t age =
        now_usec > s.stats.last_frame_usec ? now_usec - s.stats.last_frame_usec : 0;
    char value[32];
    std::snprintf(value, sizeof value, "%" PRIu64 ".%06" PRIu64, age / 1'000'000u,
                  age % 1'000'000u);
    line(out, "wenvo_last_frame_age_seconds", labels(s), value);
  }
  family(out, "wenvo_last_completion_code", "gauge",
         "Code of the most recently finished transfer: an HTTP status, or a negated OS error "
         "number.");
  for (const Sample& s : samples) {
    line(out, "wenvo_last_completion_code", labels(s),
         std::to_string(s.stats.last_completion_code).c_str());
  }
  return out;
}

std::string write_atomically(const std::string& path, const std::string& text) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A leading dot and no .prom ending: the textfile collector never reads a half-written
  // temporary file.
  std::string temp = dir + "." + base + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return path + ": cannot create a temporary file beside it: " + std::strerror(errno);
  const auto fail = [&](const char* what) {
    const std::string error = path + ": " + what + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return error;
  };
  // mkostemp makes the file private; a metrics file is for every reader, like any other.
  if (fchmod(fd, 0644) != 0) return fail("cannot set the temporary file's mode");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write");
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const std::string error = path + ": cannot write: " + std::strerror(errno);
    ::unlink(temp.c_str());
    return error;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string error = path + ": cannot replace: " + std::strerror(errno);
    ::unlink(temp.c_str());
    return error;
  }
  return {};
}

}  // namespace wenvo::metrics
