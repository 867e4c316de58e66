// SPDX-License-Identifier: MIT
// Test-side helpers for publishing: nats-server processes on free loopback ports, the tools as
// child processes, and a reader that gets a stream's messages back with the C client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wenvo::test {

// A free TCP port on 127.0.0.1 (bound to port 0, then released).
int free_port();

// A child process with its standard output and error in files; killed (SIGKILL) and reaped
// on destruction if it is still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& out_path,
        const std::string& err_path);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status (128 + signal), or -1 when it did not end within `timeout`.
  int wait(std::chrono::milliseconds timeout);
  void kill_now(int signal_number);
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// One nats-server with JetStream, its store under `dir`; optionally one node of a cluster.
class NatsServer {
 public:
  struct Config {
    std::string dir;   // store and logs
    std::string name;  // server_name
    int port = 0;      // 0: one from pick_port
    int cluster_port = 0;
    std::vector<int> routes;        // cluster ports of the other nodes
    std::vector<std::string> args;  // more of nats-server's options (TLS, users)
    std::function<int()> pick_port = free_port;
  };
  explicit NatsServer(Config config);
  // A single server.
  NatsServer(const std::string& dir, const std::string& name,
             const std::vector<std::string>& args = {})
      : NatsServer(Config{dir, name, 0, 0, {}, args}) {}
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts it (again, on the same ports and store) and waits until it listens on its ports;
  // throws std::runtime_error with what it logged when it does not. A single server whose
  // picked port was taken meanwhile starts on another one, at most three times in all, as long
  // as nothing has read its port yet.
  void start();
  // Ends it with `signal_number` and reaps it.
  void stop(int signal_number);
  // Sends `signal_number` (SIGSTOP, SIGCONT) and leaves it be.
  void signal(int signal_number);
  bool running() const { return process_ != nullptr; }
  // Removes the store of a stopped server: it starts again with no streams.
  void wipe_store();
  int port() const;
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port()); }
  std::string log_text() const;

 private:
  // One start on the ports as they are; on failure the process is gone.
  void launch();
  std::string log_path() const { return config_.dir + "/" + config_.name + ".log"; }

  Config config_;
  std::unique_ptr<Child> process_;
  int starts_ = 0;
  bool port_movable_ = false;             // picked here, and never listened on yet
  mutable bool port_handed_out_ = false;  // port() or url() was read: it must not move
};

// True when a failed start's text says a port was in use.
bool port_taken(const std::exception& start_failure);

// `size` nats-server nodes routed to one another, named "n0", "n1", ..., with their stores
// and logs under `dir` and `args` given to each; started on construction, each one listening
// for clients and routes. The ports are picked before the nodes bind them, and a test beside
// this one may take one meanwhile: the nodes are then stopped, their stores wiped, and the
// cluster made again on other ports, at most `max_attempts` times in all (three unless a test
// asks for more). Any other failure throws.
class NatsCluster {
 public:
  struct Config {
    std::string dir;
    std::size_t size = 3;
    std::vector<std::string> args;
    std::function<int()> pick_port = free_port;
    int max_attempts = 3;
  };
  explicit NatsCluster(Config config);
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  NatsServer& node(std::size_t index) { return *nodes_.at(index); }
  std::size_t size() const { return nodes_.size(); }
  // The nodes' client URLs, in order.
  std::vector<std::string> urls() const;
  // How many times the cluster was made before it started.
  int attempts() const { return attempts_; }

 private:
  void start_once();

  Config config_;
  std::vector<std::unique_ptr<NatsServer>> nodes_;
  int attempts_ = 0;
};

struct StoredMessage {
  std::uint64_t stream_sequence = 0;
  std::string subject;
  std::map<std::string, std::string> headers;  // the Wenvo-* headers and Nats-Msg-Id
  std::string data;
};

// Every message of `stream`, in the stream's order, read through `url`. Retries for up to
// `timeout` while the stream or its leader is not there; throws std::runtime_error after.
std::vector<StoredMessage> read_stream(
    const std::string& url, const std::string& stream,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Adds the stream `name` for `subjects` through `url`, with `max_age` (0: none); throws
// std::runtime_error when the broker refuses.
void add_stream(const std::string& url, const std::string& name,
                const std::vector<std::string>& subjects, std::chrono::seconds max_age);
// The subjects of the stream `name`, sorted, and its max age in seconds.
std::pair<std::vector<std::string>, std::int64_t> stream_settings(const std::string& url,
                                                                  const std::string& name);

// The frames of a --output raw file (4-byte little-endian length, then the payload).
std::vector<std::string> read_raw_frames(const std::string& path);

std::string read_text(const std::string& path);

// Polls until `predicate` holds or `timeout` passes; returns the predicate's last value.
template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds timeout);

}  // namespace wenvo::test

#include <thread>

template <typename Predicate>
bool wenvo::test::wait_until(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= end) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}
