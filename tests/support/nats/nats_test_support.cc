// SPDX-License-Identifier: MIT
#include "nats_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "nats_sink.h"

namespace wenvo::test {
namespace {

// True when something listens on loopback `port`. It cannot tell who answers, so launch() also
// looks for the server's own log lines.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// True when `port` (0: any) can be bound on loopback now; the port bound goes to `bound`.
bool bindable(int port, int& bound) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // For port 0 the kernel chooses at bind, and getsockname then writes the real port into
  // `address`.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  // The port is released again here, so the caller learns only that it was free a moment ago;
  // another process can still take it before the server binds it.
  close(fd);
  if (ok) bound = ntohs(address.sin_port);
  return ok;
}

}  // namespace

// A port a server started later can listen on. The servers here are given their port before
// they start (a restarted broker, cluster routes), so it is chosen below the kernel's range of
// ephemeral ports: the client sockets of the tests running beside this one, and the servers
// that let the kernel pick, never take it meanwhile.
int free_port() {
  // The fallback when the file cannot be opened; otherwise the file's first number, the low end of
  // the range, replaces it.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  constexpr int kLowest = 10000;
  // Asks for more than 1000 ports to choose from. With 32768 the pick is from 10000 to 32767; with
  // a range starting at 1024 the kernel picks instead.
  if (low > kLowest + 1000) {
    // Seeded from the system, so that test processes running side by side do not walk through the
    // same ports.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      int bound = 0;
      if (bindable(pick(random), bound)) return bound;
    }
  }
  int bound = 0;
  if (!bindable(0, bound)) {
    throw std::runtime_error(std::string("free_port: ") + std::strerror(errno));
  }
  return bound;
}

Child::Child(const std::vector<std::string>& argv, const std::string& out_path,
             const std::string& err_path) {
  // execvp wants an array ended by a null pointer. It is built before the fork, so the child
  // allocates nothing, and it points into the strings of `argv`, which outlive the call.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    const int in = open("/dev/null", O_RDONLY);
    // O_APPEND keeps what earlier runs wrote, which lets a restarted server continue the same log.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise be run or flushed a second time.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // A signal mask survives both fork and exec. Without clearing it, a signal blocked in the test
    // would stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Returns only on failure, so reaching the next line means the program could not be run; the
    // parent sees exit status 127.
    execvp(args[0], args.data());
    _exit(127);
  }
}

Child::~Child() {
  // running() reaps a child that has already ended, so SIGKILL goes only to one not yet reaped.
  // The blocking waitpid then leaves no zombie behind.
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

bool Child::running() {
  // -1 marks a child not reaped yet. Once it is reaped the kernel may give its pid to another
  // process, so the stored status answers from then on and waitpid is not asked again.
  if (status_ != -1) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (!wait_until([this] { return !running(); }, timeout)) return -1;
  // status_ was filled in by running() during the polling. An exit with 3 gives 3 and a death by
  // SIGKILL gives 128 + 9 = 137. A timeout returned -1 above and left the child running.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

void Child::kill_now(int signal_number) {
  // Sends without waiting: the child is reaped by a later running(), wait() or the destructor.
  if (running()) kill(pid_, signal_number);
}

namespace {

// Starts of a server, or makes of a cluster, before a port taken meanwhile is given up on.
constexpr int kStartAttempts = 3;

}  // namespace

NatsServer::NatsServer(Config config) : config_(std::move(config)) {
  if (config_.port == 0) {
    config_.port = config_.pick_port();
    // A node's ports are in its peers' routes: only its cluster can move them.
    port_movable_ = config_.cluster_port == 0;
  }
}

NatsServer::~NatsServer() {
  if (process_) stop(SIGKILL);
}

int NatsServer::port() const {
  // Set even in this const method, and so also by url(): once a caller knows the port, start() may
  // no longer move it. Code in this class that must not pin the port reads config_.port directly.
  port_handed_out_ = true;
  return config_.port;
}

void NatsServer::start() {
  if (process_) return;
  for (int attempt = 1;; ++attempt) {
    try {
      launch();
      // From the first successful start the port is fixed, so a restart finds clients and store
      // where they were.
      port_movable_ = false;
      return;
    } catch (const std::runtime_error& e) {
      // Another port is tried only if it was picked here, nobody has read it and the failure was a
      // port in use. With three attempts the port is picked anew at most twice; the third failure
      // is thrown.
      if (attempt == kStartAttempts || !port_movable_ || port_handed_out_ || !port_taken(e)) {
        throw;
      }
      std::fprintf(stderr, "nats-server %s: port %d was taken meanwhile, trying another\n",
                   config_.name.c_str(), config_.port);
      config_.port = config_.pick_port();
    }
  }
}

void NatsServer::launch() {
  std::vector<std::string> argv = {WENVO_NATS_SERVER,
                                   "-js",
                                   "-a",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(config_.port),
                                   "-sd",
                                   config_.dir + "/store-" + config_.name,
                                   "-n",
                                   config_.name};
  if (config_.cluster_port != 0) {
    argv.insert(argv.end(), {"--cluster_name", "wenvo-test", "--cluster",
                             "nats://127.0.0.1:" + std::to_string(config_.cluster_port)});
    std::string routes;
    for (const int route : config_.routes) {
      routes +=
          (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(route);
    }
    argv.insert(argv.end(), {"--routes", routes});
  }
  argv.insert(argv.end(), config_.args.begin(), config_.args.end());
  // Numbers the standard output file, so each start has its own, while standard error goes to the
  // shared log.
  ++starts_;
  const std::string log = log_path();
  // Every start appends to the one log; this start's lines are those after its end now.
  const std::size_t logged_before = read_text(log).size();
  const auto this_start = [&] {
    const std::string text = read_text(log);
    return text.size() > logged_before ? text.substr(logged_before) : std::string();
  };
  // Something else on the port would answer the probe too, and the route listener opens
  // after "Server is ready": the server's own lines tell that it holds both ports.
  const auto listening = [&] {
    const std::string text = this_start();
    return text.find("Server is ready") != std::string::npos &&
           (config_.cluster_port == 0 ||
            text.find("Listening for route connections on") != std::string::npos) &&
           accepts(config_.port);
  };
  process_ = std::make_unique<Child>(argv, log + "." + std::to_string(starts_), log);
  // Ends as soon as the process exits or listens, so a server that dies at once does not cost the
  // full 20 seconds. The second running() check catches both that early exit and a death just
  // after listening.
  if (!wait_until([&] { return !process_->running() || listening(); }, std::chrono::seconds(20)) ||
      !process_->running()) {
    // Clears process_, so that start() can launch again. The log file remains, and its lines go
    // into the exception, where port_taken() looks for the reason.
    stop(SIGKILL);
    throw std::runtime_error("nats-server " + config_.name + " did not start: " + this_start());
  }
}

bool port_taken(const std::exception& start_failure) {
  // Depends on launch() putting the server's log lines into the message; a failure that logged no
  // such text counts as something else and is not retried.
  return std::string(start_failure.what()).find("address already in use") != std::string::npos;
}

NatsCluster::NatsCluster(Config config) : config_(std::move(config)) {
  for (attempts_ = 1;; ++attempts_) {
    try {
      start_once();
      return;
    } catch (const std::runtime_error& e) {
      // Nodes never started are passed over by stop(), but the others must be stopped first
      // because wipe_store() throws on a running server. The next round uses the same names and
      // directories, so stores left behind would be picked up by the new nodes.
      for (auto& node : nodes_) {
        node->stop(SIGKILL);
        node->wipe_store();
      }
      nodes_.clear();
      // attempts_ starts at 1, so with max_attempts 3 the third failure is thrown. After a success
      // it keeps the number of the round that worked.
      if (attempts_ >= config_.max_attempts || !port_taken(e)) throw;
      std::fprintf(stderr, "nats cluster: a port was taken meanwhile, making it again\n");
    }
  }
}

void NatsCluster::start_once() {
  // Each pick is released before the next, so two may be the same port.
  std::set<int> picked;
  const auto pick = [&] {
    int port = config_.pick_port();
    // Client and route ports share one set, so no two roles get the same port. After 100 repeats
    // the duplicate is accepted, which keeps a pick_port that returns one value from looping
    // forever.
    for (int again = 0; picked.count(port) != 0 && again < 100; ++again) {
      port = config_.pick_port();
    }
    picked.insert(port);
    return port;
  };
  std::vector<int> client_ports;
  std::vector<int> cluster_ports;
  // All ports are chosen before any node is built, because each node's routes name the route ports
  // of the others: of three nodes, n1 gets those of n0 and n2.
  for (std::size_t i = 0; i < config_.size; ++i) {
    client_ports.push_back(pick());
    cluster_ports.push_back(pick());
  }
  for (std::size_t i = 0; i < config_.size; ++i) {
    std::vector<int> routes;
    for (std::size_t j = 0; j < config_.size; ++j) {
      if (j != i) routes.push_back(cluster_ports[j]);
    }
    // The client port is already set, so the node does not treat it as movable. A taken port makes
    // its start() throw at once, and the constructor remakes the whole cluster.
    nodes_.push_back(std::make_unique<NatsServer>(
        NatsServer::Config{config_.dir, "n" + std::to_string(i), client_ports[i], cluster_ports[i],
                           routes, config_.args, config_.pick_port}));
  }
  // Each start() waits for that node's own listeners, not for the cluster to elect leaders;
  // read_stream() retries to cover that time.
  for (auto& node : nodes_) node->start();
}

std::vector<std::string> NatsCluster::urls() const {
  std::vector<std::string> out;
  for (const auto& node : nodes_) out.push_back(node->url());
  return out;
}

void NatsServer::stop(int signal_number) {
  if (!process_) return;
  process_->kill_now(signal_number);
  // A server that ignores the signal, or is suspended by SIGSTOP, is killed after 20 seconds. The
  // reset below then runs ~Child(), which reaps it.
  if (process_->wait(std::chrono::seconds(20)) < 0) process_->kill_now(SIGKILL);
  process_.reset();
}

void NatsServer::wipe_store() {
  if (process_) throw std::logic_error("wipe_store() on a running server");
  // Only the store goes; the log stays. A store that does not exist is not an error.
  std::filesystem::remove_all(config_.dir + "/store-" + config_.name);
}

void NatsServer::signal(int signal_number) {
  if (process_) process_->kill_now(signal_number);
}

std::string NatsServer::log_text() const { return read_text(log_path()); }

std::vector<StoredMessage> read_stream(const std::string& url, const std::string& stream,
                                       std::chrono::milliseconds timeout) {
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) {
    throw std::runtime_error("cannot connect to " + url);
  }
  const std::unique_ptr<natsConnection, void (*)(natsConnection*)> connection_guard(
      connection, &natsConnection_Destroy);
  jsCtx* context = nullptr;
  if (natsConnection_JetStream(&context, connection, nullptr) != NATS_OK) {
    throw std::runtime_error("natsConnection_JetStream failed");
  }
  // Declared after connection_guard and so destroyed before it: the context goes before the
  // connection it was made from.
  const std::unique_ptr<jsCtx, void (*)(jsCtx*)> context_guard(context, &jsCtx_Destroy);
  // One deadline for the whole read: time spent waiting for the stream is no longer there for its
  // messages.
  const auto end = std::chrono::steady_clock::now() + timeout;
  const auto again = [&](const std::string& what) {
    if (std::chrono::steady_clock::now() >= end) throw std::runtime_error(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  while (true) {
    jsStreamInfo* info = nullptr;
    // The bounds are taken once, so messages stored after this point are not returned.
    if (js_GetStreamInfo(&info, context, stream.c_str(), nullptr, nullptr) == NATS_OK) {
      first = info->State.FirstSeq;
      last = info->State.LastSeq;
      jsStreamInfo_Destroy(info);
      break;
    }
    again("no stream " + stream + " at " + url);
  }
  std::vector<StoredMessage> out;
  // A stream that never held a message reports 0 for both, and the test on `last` keeps sequence 0
  // from being requested. An emptied one has first above last, such as 6 and 5, and skips the
  // loop.
  for (std::uint64_t sequence = first; last != 0 && sequence <= last;) {
    natsMsg* msg = nullptr;
    if (js_GetMsg(&msg, context, stream.c_str(), sequence, nullptr, nullptr) != NATS_OK) {
      // Tries the same sequence again, since only a success advances it. The stream must therefore
      // have no gaps: a message deleted in between is asked for until the deadline and then
      // throws.
      again("cannot get message " + std::to_string(sequence) + " of " + stream);
      continue;
    }
    StoredMessage stored;
    stored.stream_sequence = sequence;
    stored.subject = natsMsg_GetSubject(msg);
    // Copied with its length, as the payload may hold zero bytes, and before natsMsg_Destroy frees
    // the memory behind these pointers.
    stored.data.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    for (const char* key :
         {sink::kHeaderVersion, sink::kHeaderSerial, sink::kHeaderHost, sink::kHeaderRun,
          sink::kHeaderSeq, sink::kHeaderReceived, sink::kHeaderMsgId}) {
      const char* value = nullptr;
      // A header the message lacks gets no entry, so tests can tell a missing header from an empty
      // one.
      if (natsMsgHeader_Get(msg, key, &value) == NATS_OK) stored.headers[key] = value;
    }
    natsMsg_Destroy(msg);
    out.push_back(std::move(stored));
    ++sequence;
  }
  return out;
}

namespace {

struct JetStream {
  explicit JetStream(const std::string& url) {
    if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) {
      throw std::runtime_error("cannot connect to " + url);
    }
    if (natsConnection_JetStream(&context, connection, nullptr) != NATS_OK) {
      // A constructor that throws does not get its destructor run, so the connection has to be
      // released by hand.
      natsConnection_Destroy(connection);
      throw std::runtime_error("natsConnection_JetStream failed");
    }
  }
  ~JetStream() {
    jsCtx_Destroy(context);
    natsConnection_Destroy(connection);
  }
  JetStream(const JetStream&) = delete;
  JetStream& operator=(const JetStream&) = delete;
  natsConnection* connection = nullptr;
  jsCtx* context = nullptr;
};

}  // namespace

void add_stream(const std::string& url, const std::string& name,
                const std::vector<std::string>& subjects, std::chrono::seconds max_age) {
  const JetStream js(url);
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = name.c_str();
  // The config holds bare pointers to `name`, to this list and to the subjects' text, so all of
  // them must live until js_AddStream returns.
  std::vector<const char*> list;
  for (const std::string& subject : subjects) list.push_back(subject.c_str());
  config.Subjects = list.data();
  config.SubjectsLen = static_cast<int>(list.size());
  config.Storage = js_FileStorage;
  // The broker counts the age in nanoseconds: 60 seconds become 60,000,000,000, and 0 stays 0 for
  // no limit.
  config.MaxAge = std::chrono::nanoseconds(max_age).count();
  jsStreamInfo* info = nullptr;
  if (js_AddStream(&info, js.context, &config, nullptr, nullptr) != NATS_OK) {
    throw std::runtime_error("cannot add the stream " + name);
  }
  jsStreamInfo_Destroy(info);
}

std::pair<std::vector<std::string>, std::int64_t> stream_settings(const std::string& url,
                                                                  const std::string& name) {
  const JetStream js(url);
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, js.context, name.c_str(), nullptr, nullptr) != NATS_OK) {
    throw std::runtime_error("no stream " + name);
  }
  std::vector<std::string> subjects;
  for (int i = 0; i < info->Config->SubjectsLen; ++i) {
    subjects.emplace_back(info->Config->Subjects[i]);
  }
  // Back to whole seconds; the division drops any fraction, so 1.5 seconds reads as 1. Like the
  // subjects, it is taken before `info` is destroyed.
  const std::int64_t max_age = info->Config->MaxAge / 1'000'000'000;
  jsStreamInfo_Destroy(info);
  // Sorted so that a comparison does not depend on the order in which the broker lists them.
  std::sort(subjects.begin(), subjects.end());
  return {subjects, max_age};
}

std::vector<std::string> read_raw_frames(const std::string& path) {
  const std::string raw = read_text(path);
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + 4 <= raw.size();) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data() + at);
    // The lowest byte comes first: 05 01 00 00 is 5 + 256 = 261. The last byte is widened before
    // its shift, because 128 or more shifted by 24 does not fit in an int.
    const std::size_t size =
        bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::size_t>(bytes[3]) << 24;
    // A last frame cut short, as when its writer was killed midway, is left out; the complete
    // frames before it are still returned.
    if (at + 4 + size > raw.size()) break;
    frames.push_back(raw.substr(at + 4, size));
    at += 4 + size;
  }
  return frames;
}

std::string read_text(const std::string& path) {
  // A file that cannot be opened reads as empty text. launch() relies on this before a server's
  // first start, when there is no log yet.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace wenvo::test
