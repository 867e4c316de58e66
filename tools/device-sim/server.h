// SPDX-License-Identifier: MIT
// The simulated device: a libmicrohttpd daemon serving the frame stream.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "recording.h"
#include "scenario.h"

namespace wenvo::sim {

struct ServerConfig {
  Options options;
  std::string password;
  std::vector<Script> scenario;  // empty: every request streams per the options
  std::string tls_cert_pem;
  std::string tls_key_pem;
  std::FILE* log = stderr;  // not owned; one JSON line per finished request
  // With --replay: the recording, with at least one record; the default stream plays it.
  std::shared_ptr<const recording::Recording> replay;
};

class Server {
 public:
  // Binds and starts serving; on failure the error says why.
  static Parsed<std::unique_ptr<Server>> start(ServerConfig config);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "ADDR:PORT" (IPv6 in brackets) of the bound socket.
  std::string endpoint() const;

  // Ends every response and stops the daemon. Idempotent.
  void stop();

  struct Impl;  // defined in server.cc; only start() can make one
  explicit Server(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wenvo::sim
