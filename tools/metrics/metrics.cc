// SPDX-License-Identifier: MIT
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "clock.h"

namespace wenvo::metrics {
namespace {

// Renders snapshots of consumers as Prometheus text and puts such text on disk. format() makes one
// pass over the samples per metric family, since a family's lines have to stay together under one
// header, and appends everything to a single string through family() and line(). labels() builds
// the identity labels the same way for each family, so the lines of one consumer can be matched
// across families. now() supplies the clock readings that last_frame_lines() combines.
// write_atomically() knows nothing of metrics: it takes the finished text and swaps it in for the
// old file.
constexpr ConnectionState kStates[] = {
    ConnectionState::kIdle, ConnectionState::kConnecting, ConnectionState::kStreaming,
    ConnectionState::kWaitingToReconnect, ConnectionState::kFailed};

// Label values escape backslash, double quote and line feed.
void append_label_value(std::string& out, const std::string& value) {
  // Works byte by byte; the bytes of a multi-byte UTF-8 character match none of the three cases
  // and pass unchanged. A value a"b comes out as a\"b.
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

void append_label(std::string& out, const char* name, const std::string& value) {
  // An empty `out` marks the first label, which opens the brace; later ones get a comma. The
  // closing brace is left to the caller, so `out` must hold nothing but labels.
  out += out.empty() ? "{" : ",";
  out += name;
  out += "=\"";
  append_label_value(out, value);
  out.push_back('"');
}

// "{device="X",serial="S",host="H:P",state="idle"}": the sample's identity, then the
// family's own label; nothing when there is no label at all.
std::string labels(const Sample& sample, const char* name = nullptr,
                   const std::string& value = {}) {
  std::string out;
  if (!sample.device.empty()) append_label(out, "device", sample.device);
  if (!sample.serial.empty() || !sample.host.empty()) {
    append_label(out, "serial", sample.serial);
    append_label(out, "host", sample.host);
  }
  if (name != nullptr) append_label(out, name, value);
  // Still empty means no brace was opened, and the sample line then has the bare metric name.
  if (!out.empty()) out.push_back('}');
  return out;
}

// "waiting to reconnect" as a label value: "waiting_to_reconnect".
std::string label_value(const char* name) {
  std::string value = name;
  for (char& c : value) {
    if (c == ' ') c = '_';
  }
  return value;
}

// Goes out once per family, before its first line(). The help text is written unescaped, so it
// must hold no line feed or backslash.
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

// `label_text` is either empty or a whole set with both braces, as labels() returns it, and
// `value` is already formatted.
void line(std::string& out, const char* name, const std::string& label_text, const char* value) {
  out += name;
  out += label_text;
  out.push_back(' ');
  out += value;
  out.push_back('\n');
}

using Field = std::uint64_t ConsumerStats::*;
// The member pointer lets the one loop in format() read any of these counters, so a new
// std::uint64_t counter needs only another row in kCounters.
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

// Microseconds as seconds with six decimals.
std::string seconds(std::uint64_t usec) {
  // The largest 64-bit count gives 14 digits, a point and 6 decimals, 22 bytes with the
  // terminator, so 32 is enough.
  char value[32];
  // The remainder is padded to six digits, or small fractions would grow: 2,000,050 becomes
  // 2.000050, not 2.50.
  std::snprintf(value, sizeof value, "%" PRIu64 ".%06" PRIu64, usec / 1'000'000u,
                usec % 1'000'000u);
  return value;
}

// Every kind but kNone, as wenvo_failures_total counts them.
constexpr FailureKind kFailureKinds[] = {FailureKind::kConnect,  FailureKind::kResolve,
                                         FailureKind::kTls,      FailureKind::kHttpStatus,
                                         FailureKind::kClosed,   FailureKind::kProtocol,
                                         FailureKind::kNoFrames, FailureKind::kSetup,
                                         FailureKind::kNoMemory, FailureKind::kCallback};

void failure_lines(std::string& out, const std::vector<Sample>& samples) {
  family(out, "wenvo_failures_total", "counter",
         "Failed attempts (transfers that ended or never started) by the kind of failure.");
  for (const Sample& s : samples) {
    // Kinds with a zero count are written too, so each series exists before its first failure.
    for (const FailureKind kind : kFailureKinds) {
      line(out, "wenvo_failures_total", labels(s, "kind", label_value(failure_kind_name(kind))),
           number(s.failures.of(kind)).c_str());
    }
  }
}

void build_lines(std::string& out, const std::vector<Sample>& samples, const BuildInfo& build) {
  family(out, "wenvo_build_info", "gauge",
         "1, with the program, its version and the consumer library's version as labels.");
  for (const Sample& s : samples) {
    // Passing a label name guarantees a non-empty text that ends in a brace, which the pop_back()
    // relies on.
    std::string label_text = labels(s, "program", build.program);
    label_text.pop_back();  // the closing brace: two more labels follow
    std::string more;
    append_label(more, "version", build.version);
    append_label(more, "library", build.library);
    // `more` was started as a set of its own, {version="1",library="2", so its opening brace is
    // cut off before the two sets are joined.
    label_text += "," + more.substr(1) + "}";
    line(out, "wenvo_build_info", label_text, "1");
  }
}

using PublishField = std::uint64_t PublishCounts::*;
// Unlike Counter, a row carries its type, because some of these values can fall. The member
// pointer reaches only std::uint64_t fields, so the bool broker_connected is written separately in
// publish_lines().
struct PublishFamily {
  const char* name;
  const char* type;
  PublishField field;
  const char* help;
};

constexpr PublishFamily kPublishFamilies[] = {
    {"wenvo_publish_handed_over_total", "counter", &PublishCounts::handed_over,
     "Frames taken for publishing to the broker."},
    {"wenvo_publish_acknowledged_total", "counter", &PublishCounts::acknowledged,
     "Frames the broker acknowledged storing."},
    {"wenvo_publish_waiting", "gauge", &PublishCounts::waiting,
     "Frames taken and not acknowledged yet."},
    {"wenvo_publish_retried_total", "counter", &PublishCounts::retried,
     "Publish attempts after a failed or unanswered one."},
    {"wenvo_publish_dropped_total", "counter", &PublishCounts::dropped,
     "Frames given up: dropped at the bound, or too large for the broker."},
    {"wenvo_publish_oversized_total", "counter", &PublishCounts::oversized,
     "Frames larger than the broker's max_payload, never published."},
    {"wenvo_publish_buffered", "gauge", &PublishCounts::buffered,
     "Frames in the disk buffer, waiting for the broker."},
    {"wenvo_publish_buffered_bytes", "gauge", &PublishCounts::buffered_bytes,
     "Bytes the disk buffer's segments take."},
};

void publish_lines(std::string& out, const std::vector<Sample>& samples) {
  // When no sample publishes, the headers are left out as well, not just the lines. An empty list
  // takes this exit too.
  if (std::none_of(samples.begin(), samples.end(),
                   [](const Sample& s) { return s.publishing.has_value(); })) {
    return;
  }
  for (const PublishFamily& f : kPublishFamilies) {
    family(out, f.name, f.type, f.help);
    for (const Sample& s : samples) {
      // Publishing and non-publishing consumers may be mixed in one list; the latter simply have
      // no line here.
      if (s.publishing) line(out, f.name, labels(s), number((*s.publishing).*f.field).c_str());
    }
  }
  family(out, "wenvo_publish_broker_connected", "gauge",
         "1 while the broker connection is up, 0 otherwise.");
  for (const Sample& s : samples) {
    if (s.publishing) {
      line(out, "wenvo_publish_broker_connected", labels(s),
           s.publishing->broker_connected ? "1" : "0");
    }
  }
}

}  // namespace

// The kind's numeric value is the index into an array that ends at kCallback, so kCallback has to
// remain the highest enumerator. Changes that carry no failure are not counted.
void FailureTally::count(const StateChange& change) {
  if (change.failure.kind != FailureKind::kNone) {
    ++counts_[static_cast<std::size_t>(change.failure.kind)];
  }
}

// Only the pointer to `build` is kept, so the BuildInfo must outlive the use of the returned
// Context.
Context now(const BuildInfo* build) {
  Context context;
  context.monotonic_usec = tools::monotonic_usec();
  context.realtime_usec = tools::realtime_usec();
  context.build = build;
  return context;
}

std::string address_label(const std::string& host, int port) {
  // A colon in the host is taken as the sign of an IPv6 address, unless it is already bracketed:
  // ::1 with port 80 gives [::1]:80, and [::1] is not wrapped again. front() is reached only after
  // a colon was found, so an empty host is no problem.
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string format(const std::vector<Sample>& samples, std::uint64_t now_usec) {
  Context context;
  context.monotonic_usec = now_usec;
  return format(samples, context);
}

namespace {

// How long ago, at `now_usec`, the sample's last frame came; only for a sample with one.
std::uint64_t frame_age(const Sample& s, std::uint64_t now_usec) {
  // A frame stamped later than `now_usec` counts as age 0; the unsigned subtraction would
  // otherwise wrap to an enormous age.
  return now_usec > s.stats.last_frame_usec ? now_usec - s.stats.last_frame_usec : 0;
}

void last_frame_lines(std::string& out, const std::vector<Sample>& samples,
                      const Context& context) {
  family(out, "wenvo_last_frame_age_seconds", "gauge",
         "Seconds since the last frame was received; absent before the first.");
  for (const Sample& s : samples) {
    // A zero stamp means no frame yet; an age taken from it would be the whole monotonic clock
    // reading.
    if (s.stats.last_frame_usec == 0) continue;
    line(out, "wenvo_last_frame_age_seconds", labels(s),
         seconds(frame_age(s, context.monotonic_usec)).c_str());
  }
  // Leaves before family(), so that no header stands without a wall clock to fill it.
  if (context.realtime_usec == 0) return;
  family(out, "wenvo_last_frame_timestamp_seconds", "gauge",
         "Wall-clock time (Unix seconds) the last frame was received; absent before the first.");
  for (const Sample& s : samples) {
    if (s.stats.last_frame_usec == 0) continue;
    // The frame's stamp is on the monotonic clock, so its wall time is found by going back from
    // now by its age. With realtime 1,000,000,000, monotonic 50,000,000 and a frame at 47,500,000,
    // the age is 2,500,000 and the result 997.500000. Setting the wall clock shifts the result of
    // the next call.
    const std::uint64_t age = frame_age(s, context.monotonic_usec);
    const std::uint64_t at = context.realtime_usec > age ? context.realtime_usec - age : 0;
    line(out, "wenvo_last_frame_timestamp_seconds", labels(s), seconds(at).c_str());
  }
}

void state_lines(std::string& out, const std::vector<Sample>& samples) {
  family(out, "wenvo_state", "gauge", "1 for the consumer's connection state, 0 for the others.");
  for (const Sample& s : samples) {
    // One line per state, with 1 on the matching one. A state missing from kStates would show as 0
    // on all the lines.
    for (const ConnectionState state : kStates) {
      line(out, "wenvo_state", labels(s, "state", label_value(connection_state_name(state))),
           s.stats.state == state ? "1" : "0");
    }
  }
  family(out, "wenvo_paused", "gauge", "1 while the consumer is paused, 0 otherwise.");
  for (const Sample& s : samples) line(out, "wenvo_paused", labels(s), s.stats.paused ? "1" : "0");
}

}  // namespace

// Samples must differ in device, serial or host: equal ones are not merged and would yield
// repeated series.
std::string format(const std::vector<Sample>& samples, const Context& context) {
  std::string out;
  for (const Counter& counter : kCounters) {
    family(out, counter.name, "counter", counter.help);
    for (const Sample& s : samples) {
      line(out, counter.name, labels(s), number(s.stats.*counter.field).c_str());
    }
  }
  failure_lines(out, samples);
  state_lines(out, samples);
  last_frame_lines(out, samples, context);
  family(out, "wenvo_last_completion_code", "gauge",
         "Code of the most recently finished transfer: an HTTP status, or a negated OS error "
         "number.");
  for (const Sample& s : samples) {
    // number() takes an unsigned value and would turn a negated error number into a huge one, so
    // std::to_string() is called on the code directly.
    line(out, "wenvo_last_completion_code", labels(s),
         std::to_string(s.stats.last_completion_code).c_str());
  }
  publish_lines(out, samples);
  if (context.build != nullptr) build_lines(out, samples, *context.build);
  return out;
}

std::string write_atomically(const std::string& path, const std::string& text) {
  const std::size_t slash = path.rfind('/');
  // The directory keeps its slash: /x/m.prom splits into /x/ and m.prom, and the temporary file
  // becomes /x/.m.prom.XXXXXX. Staying in that directory keeps both names on one file system,
  // which rename() needs.
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A leading dot and no .prom ending: the textfile collector never reads a half-written
  // temporary file.
  std::string temp = dir + "." + base + ".XXXXXX";
  // mkostemp() fills in the X's inside `temp` itself, so the later rename and unlink use the real
  // name.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return path + ": cannot create a temporary file beside it: " + std::strerror(errno);
  const auto fail = [&](const char* what) {
    // The message is built first, because close() and unlink() may change errno.
    const std::string error = path + ": " + what + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return error;
  };
  // mkostemp makes the file private; a metrics file is for every reader, like any other.
  if (fchmod(fd, 0644) != 0) return fail("cannot set the temporary file's mode");
  std::size_t done = 0;
  while (done < text.size()) {
    // write() may take only part: of 10,000 bytes it may accept 4,096, and the next round offers
    // the remaining 5,904.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted before anything was written, so `done` stands and the same bytes are offered
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write");
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only here, so the result is checked before the old
  // file is replaced. fail() is not used from here on, since it would close the descriptor a
  // second time.
  if (::close(fd) != 0) {
    const std::string error = path + ": cannot write: " + std::strerror(errno);
    ::unlink(temp.c_str());
    return error;
  }
  // Until this succeeds the old file is untouched, so each error return leaves readers with the
  // previous metrics.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string error = path + ": cannot replace: " + std::strerror(errno);
    ::unlink(temp.c_str());
    return error;
  }
  return {};
}

}  // namespace wenvo::metrics
