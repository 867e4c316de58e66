// SPDX-License-Identifier: MIT
// Command line of wenvo-consume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "consumer_settings.h"
#include "publishing.h"
#include "wenvo/consumer.h"

namespace wenvo::consume {

using feed::kToolMaxFrameSize;

enum class OutputMode { kStats, kHex, kRaw, kJson };

struct Options {
  std::string host;
  std::optional<int> port;  // default: 443 with --tls, 80 without
  std::string user;         // empty: no authentication
  std::string password_file;
  std::string serial;
  bool tls = false;
  bool verify_tls = true;
  std::string ca_path;
  std::string ca_file;
  std::string cn;
  std::size_t max_frame_size = kToolMaxFrameSize;  // --max-frame-size raises it
  // The library's limits; unset: its defaults. Durations in seconds, 0 switches a timeout off.
  double first_frame_timeout = feed::kToolFirstFrameTimeout;  // on here, off in the library
  std::optional<std::size_t> flood_limit;                     // 0: no flood guard
  // A warning when this many streams end within flap_window seconds (0: never).
  std::uint64_t flap_limit = 5;
  double flap_window = 600;
  std::optional<double> frame_timeout;
  std::optional<double> connect_timeout;       // 0: libcurl's own limit
  std::optional<unsigned> reconnect_attempts;  // 0: without end
  std::optional<double> reconnect_delay;
  // The backoff; unset: the library's fixed delay.
  std::optional<double> reconnect_max_delay;  // 0: no cap
  std::optional<double> reconnect_growth;
  std::optional<double> reconnect_jitter;
  // HTTP statuses reported at once; the library's default is 403 only.
  std::vector<int> final_statuses = feed::kToolFinalStatuses;
  wenvo::AuthMethods auth = wenvo::AuthMethods::kAny;
  OutputMode output = OutputMode::kStats;
  bool stats = false;                   // --stats: statistics objects as well (--output json)
  double stats_interval = 1;            // seconds between statistics lines
  std::optional<std::uint64_t> frames;  // stop after this many frames
  std::optional<double> seconds;        // stop after this long
  std::optional<double> retry_after_error;
  std::string record_file;       // --record: every frame with its receive times
  std::string metrics_file;      // --metrics-file: counters in the Prometheus text format
  double metrics_interval = 15;  // seconds between rewrites of the metrics file
  PublishOptions publish;        // --publish and the options that go with it
  bool help = false;
  bool version = false;

  int effective_port() const { return port.value_or(tls ? 443 : 80); }
};

// Exit statuses, also listed by --help. A service restarts on kExitFailed and not on
// kExitUsage or kExitFinal, which a restart cannot mend.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;  // also a bad --config or --password-file
inline constexpr int kExitFinal = 3;  // a final status or a TLS failure was reported

struct ParsedOptions {
  Options options;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// `origins`, when given, holds for each argument where it came from: "FILE:LINE" for one
// that a config file gave, empty for the command line. An option from a file takes its value
// only from its own line, and an error about it starts with its origin.
ParsedOptions parse_options(const std::vector<std::string>& args,
                            const std::vector<std::string>& origins = {});

// Replaces each "--config FILE" (or "--config=FILE") in `args` by the options in FILE: one per
// line, its name without the leading dashes, then its value after blanks or '=' ("host
// 192.0.2.10", "tls"); blank lines and lines starting with '#' are skipped. Each line becomes
// one argument ("--host=192.0.2.10", "--tls"), and `origins` gets "FILE:LINE" for it (empty for
// the command line's own arguments). Options after --config on the command line override the
// file's. Returns false with `error` set.
bool expand_config_files(std::vector<std::string>& args, std::vector<std::string>& origins,
                         std::string& error);

// The first CA file or directory of `options` that cannot be used: "--ca-file PATH: ..."
// with the reason; empty when all can. A service then stops at its start with the path named
// instead of failing every TLS handshake.
std::string check_ca_files(const Options& options);

std::string usage_text();

}  // namespace wenvo::consume
