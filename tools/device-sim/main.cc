// SPDX-License-Identifier: MIT
// wenvo-device-sim: a stand-in for a radar device's frame stream, for tests and benchmarks.
#include <microhttpd.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "recording.h"
#include "safe_file.h"
#include "server.h"

namespace {

using wenvo::files::kConfigLimit;
using wenvo::files::kCredentialLimit;
using wenvo::files::read_regular_file;
using wenvo::sim::kExitOk;
using wenvo::sim::kExitRuntime;
using wenvo::sim::kExitUsage;

// Turns the command line into a running server and keeps the process alive until SIGINT or
// SIGTERM. main() parses the options, answers help and version requests at once, and lets
// load_inputs() fill a ServerConfig, so an unusable input file ends the program before
// Server::start() is called. The loaders return an empty optional to carry on, or an exit status
// that main() passes on. The stop signals must be blocked before the server starts, because main()
// later collects them with sigwait().
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Returns the code it was given, so callers can report and leave in one statement.
int fail(int code, const std::string& message) {
  std::fprintf(stderr, "wenvo-device-sim: %s\n", message.c_str());
  if (code == kExitUsage) std::fprintf(stderr, "try 'wenvo-device-sim --help'\n");
  return code;
}

// Gaps between frames longer than replay waits at this speed, said once.
void warn_of_long_gaps(const wenvo::recording::Recording& recording, const wenvo::sim::Options& o) {
  if (o.speed <= 0) return;
  const auto gaps = wenvo::recording::long_gaps(recording, o.speed);
  if (!gaps.count) return;
  // Printed twice, as the threshold and as the wait used instead; the cast drops fractions of a
  // second.
  const auto longest =
      std::chrono::duration_cast<std::chrono::seconds>(wenvo::recording::kMaxReplayGap);
  std::fprintf(stderr,
               "wenvo-device-sim: warning: %s: %zu gap%s between frames longer than %lld s "
               "at this speed (the first before offset %llu) replayed as %lld s\n",
               o.replay_file.c_str(), gaps.count, gaps.count == 1 ? "" : "s",
               static_cast<long long>(longest.count()),
               static_cast<unsigned long long>(gaps.first_offset),
               static_cast<long long>(longest.count()));
}

// The recording of --replay; an exit status when it cannot be replayed.
std::optional<int> load_replay(wenvo::sim::ServerConfig& config) {
  const std::string& path = config.options.replay_file;
  wenvo::recording::LoadResult loaded = wenvo::recording::load(path);
  if (!loaded.ok()) return fail(kExitRuntime, "cannot replay " + loaded.error);
  // A recording that was cut short is still replayed up to the cut; only one without records is
  // refused below.
  if (!loaded.recording->cut_note.empty()) {
    std::fprintf(stderr,
                 "wenvo-device-sim: warning: %s; replaying the %zu whole records before it\n",
                 loaded.recording->cut_note.c_str(), loaded.recording->records.size());
  }
  warn_of_long_gaps(*loaded.recording, config.options);
  if (loaded.recording->records.empty()) {
    return fail(kExitRuntime, "cannot replay " + path + ": it holds no frames");
  }
  // The move comes last, since the warnings and the empty test still read the recording.
  config.replay = std::move(loaded.recording);
  return std::nullopt;
}

// Reads what the options name into `config`: the password, the scenario, the recording and
// the TLS files. Returns the exit status when one cannot be used.
std::optional<int> load_inputs(wenvo::sim::ServerConfig& config) {
  // Refers into `config` itself, so filling its other members below leaves this reference valid.
  const wenvo::sim::Options& o = config.options;
  std::string error;
  if (!o.password_file.empty()) {
    if (!read_regular_file(o.password_file, kCredentialLimit, config.password, error)) {
      return fail(kExitRuntime, error);
    }
    // Only the first line counts, without its line ending: "pw\r\nnote" is cut to "pw\r", then to
    // "pw". Without a newline, find() returns npos and the whole text stays.
    config.password = config.password.substr(0, config.password.find('\n'));
    if (!config.password.empty() && config.password.back() == '\r') config.password.pop_back();
  }
  if (!o.scenario_file.empty()) {
    std::string text;
    if (!read_regular_file(o.scenario_file, kConfigLimit, text, error)) {
      return fail(kExitRuntime, error);
    }
    auto scenario = wenvo::sim::parse_scenario(text);
    // A file that cannot be read is a runtime failure; one that is read but does not parse is a
    // usage error.
    if (!scenario.ok()) return fail(kExitUsage, o.scenario_file + ": " + scenario.error);
    config.scenario = std::move(scenario.value);
  }
  if (!o.replay_file.empty()) {
    if (const std::optional<int> failed = load_replay(config)) return failed;
  } else if (wenvo::sim::uses_replay(config.scenario)) {
    // Can be decided only after the scenario is parsed, hence the order of these blocks.
    return fail(kExitUsage, o.scenario_file + ": the replay step needs --replay FILE");
  }
  if (!o.tls_cert.empty()) {
    // When the certificate fails the key is not tried, so the message is about the first file that
    // failed.
    if (!read_regular_file(o.tls_cert, kConfigLimit, config.tls_cert_pem, error) ||
        !read_regular_file(o.tls_key, kConfigLimit, config.tls_key_pem, error)) {
      return fail(kExitRuntime, error);
    }
  }
  return std::nullopt;
}

// Many concurrent clients need more descriptors than the usual soft limit.
void raise_fd_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    // Not fatal: the server still starts, with the old limit.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::fprintf(stderr, "wenvo-device-sim: cannot raise the descriptor limit: %s\n",
                   std::strerror(errno));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  wenvo::sim::Parsed<wenvo::sim::Options> parsed = wenvo::sim::parse_options(args);
  if (!parsed.ok()) return fail(kExitUsage, parsed.error);
  // Tested before the version, so help wins when both are given.
  if (parsed.value.help) {
    std::fputs(wenvo::sim::usage_text().c_str(), stdout);
    return kExitOk;
  }
  if (parsed.value.version) {
    // The libraries' versions as loaded at run time.
    std::printf("wenvo-device-sim %s\nlibmicrohttpd %s\nOpenSSL %s\n", WENVO_VERSION,
                MHD_get_version(), OpenSSL_version(OPENSSL_VERSION_STRING));
    return kExitOk;
  }

  wenvo::sim::ServerConfig config;
  config.options = parsed.value;
  const wenvo::sim::Options& o = config.options;
  if (const std::optional<int> failed = load_inputs(config)) return *failed;
  std::unique_ptr<std::FILE, FileCloser> log_file;
  if (!o.log_file.empty()) {
    // "a" keeps earlier log lines, and "e" closes the descriptor in any program this process might
    // execute.
    log_file.reset(std::fopen(o.log_file.c_str(), "ae"));
    if (!log_file) {
      return fail(kExitRuntime, "cannot open log " + o.log_file + ": " + std::strerror(errno));
    }
    // The config only borrows the file. log_file is declared before the server, so it is destroyed
    // after it.
    config.log = log_file.get();
  }

  // Signals are taken synchronously by this thread; every thread started later inherits the
  // mask, so none of them is interrupted.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A blocked signal stays pending, so a SIGTERM that arrives while the server is starting is not
  // lost: sigwait() returns it afterwards.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the client has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();

  // `o` refers into `config`, which is moved from here, so neither should be read after this line.
  auto server = wenvo::sim::Server::start(std::move(config));
  if (!server.ok()) return fail(kExitRuntime, server.error);
  std::printf("listening on %s\n", server.value->endpoint().c_str());
  // stdout is fully buffered when it is a pipe; without the flush a program waiting for this line
  // would not see it.
  std::fflush(stdout);

  int signal_number = 0;
  // A nonzero return is an error, not a signal, so the wait is repeated. Either signal leads to
  // the same orderly stop.
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  server.value->stop();
  return kExitOk;
}
