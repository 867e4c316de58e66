// SPDX-License-Identifier: MIT
// Test-side handle on the device simulator (wenvo-device-sim): runs one instance per object on a
// free port, gives its address and the requests it logged, and always reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wenvo::test {

// A directory under $TMPDIR (or /tmp), removed with everything in it on destruction. Set
// WENVO_KEEP_TEST_FILES=1 to keep it for a post-mortem.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "wenvo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to path()/name and returns the full path.
  std::string write_file(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

struct CommandResult {
  int exit_code = -1;  // exit status, 128 + signal when killed by one, -1 when timed out
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (looked up in PATH) with no standard input; kills it after `timeout`.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// One line of the simulator's request log.
struct SimRequest {
  std::uint64_t number = 0;  // every HTTP request, from 1
  std::uint64_t line = 0;    // stream request number = scenario line used; 0 if rejected first
  std::string client;        // "ADDR:PORT" of the peer
  std::string method;
  std::string path;
  std::string query;  // raw, without '?'
  std::string user;   // authenticated user, empty if none
  std::string auth;   // scheme the client presented: none, basic, digest
  bool tls = false;
  int status = 0;  // 0 when no response was sent (abort before the headers)
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::string end;  // completed, client_closed, aborted, error, shutdown
};

class DeviceSim {
 public:
  struct Options {
    std::vector<std::string> args;        // extra command-line arguments
    std::string scenario;                 // if not empty: written to a file, passed as --scenario
    std::optional<std::string> password;  // written to a file and passed as --password-file
    std::chrono::milliseconds startup_timeout = std::chrono::seconds(20);
  };

  // Starts the simulator with --port 0 and --log in its own temporary directory and waits
  // for its "listening on" line. Throws std::runtime_error (with the simulator's standard
  // error) when it does not come up.
  explicit DeviceSim(const Options& options);
  explicit DeviceSim(std::vector<std::string> args = {});
  ~DeviceSim();  // SIGTERM, then SIGKILL after 10 s; always reaps
  DeviceSim(const DeviceSim&) = delete;
  DeviceSim& operator=(const DeviceSim&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_.path(); }
  // "http://127.0.0.1:PORT" (or https).
  std::string base_url(bool https = false) const;
  // The stream endpoint, with ?serno=SERIAL when a serial is given.
  std::string stream_url(const std::optional<std::string>& serial = std::nullopt,
                         bool https = false) const;

  // Requests logged so far, in the order they ended.
  std::vector<SimRequest> requests() const;
  // Polls the log until at least `count` requests have ended or `timeout` passes; returns what
  // it has either way.
  std::vector<SimRequest> wait_for_requests(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Sends SIGTERM and reaps; returns the exit code (128 + signal if killed, -1 if it had to be
  // killed with SIGKILL after `timeout`). Later calls return the first result.
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::string stderr_text() const;
  static std::string binary_path();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> exit_code_;
};

struct TestCertificates {
  std::string ca_cert;      // PEM of the private CA (CURLOPT_CAINFO, curl --cacert)
  std::string ca_dir;       // directory with the CA under its hash name (CURLOPT_CAPATH)
  std::string server_cert;  // PEM, signed by the CA, with the given names
  std::string server_key;   // PEM private key of server_cert
};

// Creates a private CA and a server certificate for the given DNS names and IP addresses in
// `dir` with the openssl command. Throws std::runtime_error when openssl fails.
TestCertificates make_test_certificates(const std::string& dir,
                                        const std::vector<std::string>& dns_names = {"localhost"},
                                        const std::vector<std::string>& ip_addresses = {"127.0.0.1",
                                                                                        "::1"});

}  // namespace wenvo::test
