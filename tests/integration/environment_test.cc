// SPDX-License-Identifier: MIT
// The process environment does not redirect the library: with a proxy variable pointing at a
// listener, the stream still comes from the device and the listener sees no connection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration_support.h"

namespace wenvo::test {
namespace {

// Sets and unsets environment variables for its lifetime and restores them afterwards.
class ScopedEnvironment {
 public:
  // Saves each old value just before changing that variable. The map holds a name once, so a saved
  // value is never one written here.
  explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
    for (const auto& [name, value] : changes) {
      const char* const old = getenv(name.c_str());
      // Copies the text before apply() runs, since setenv() may invalidate the pointer getenv()
      // returned. nullopt marks a variable that was unset, which differs from one set to an empty
      // string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      apply(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }
  // A copy would restore the same variables a second time when it is destroyed.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      // The 1 makes setenv() replace a value that is already there.
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A listening TCP socket on 127.0.0.1 that never accepts: the kernel completes a client's
// handshake into its backlog, where connections() finds it.
class Listener {
 public:
  // Non-blocking, so that connections() returns once the backlog is empty instead of waiting for a
  // client.
  Listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // The port stays 0, so bind() picks a free one, and getsockname() writes it back into this
    // structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // The destructor does not run when the constructor throws, so the descriptor is closed here.
      close(fd_);
      throw std::runtime_error("bind or listen failed");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }

  // Connections made to it so far.
  int connections() {
    // Drains the backlog until accept4() fails, as it does when nothing is pending. The total is
    // kept between calls: two clients, then one more, give 2 and then 3.
    while (true) {
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return accepted_;
      close(client);
      ++accepted_;
    }
  }

 private:
  int fd_;
  int port_ = 0;
  int accepted_ = 0;
};

struct ProxyCase {
  const char* name;
  const char* variable;
  bool tls;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyEnvironmentTest : public IntegrationTest,
                             public ::testing::WithParamInterface<ProxyCase> {
 protected:
  TempDir certs_dir_{"wenvo-integration-certs"};
};

TEST_P(ProxyEnvironmentTest, IsIgnored) {
  const ProxyCase& c = GetParam();
  // Declared before the environment guard, so the variables are restored before this port closes.
  Listener proxy;
  std::vector<std::string> args = {"--auth", "basic"};
  TestCertificates certs;
  if (c.tls) {
    certs = make_test_certificates(certs_dir_.path());
    args.insert(args.end(), {"--tls-cert", certs.server_cert, "--tls-key", certs.server_key});
  }
  start_sim("frames inf", args);
  // libcurl reads the variables when a transfer starts; no_proxy would hide the fault.
  const ScopedEnvironment environment(
      {{c.variable, "http://127.0.0.1:" + std::to_string(proxy.port())},
       {"no_proxy", std::nullopt},
       {"NO_PROXY", std::nullopt}});
  Consumer& consumer = make_consumer(sim_->port());
  // Matches the simulator's side: the consumer trusts the CA that make_test_certificates()
  // produced for it.
  if (c.tls) {
    consumer.set_use_tls(true);
    consumer.set_ca_path(certs.ca_dir);
  }
  consumer.connect();

  // Does not end the test on failure, so the proxy count below is still checked. A transfer sent
  // to the listener would get no answer and no payloads.
  EXPECT_TRUE(run_until([&] { return payload_count() >= 3; }, 10s));
  expect_stream(0, 3);
  EXPECT_EQ(error_count(), 0u);
  EXPECT_EQ(proxy.connections(), 0) << "the credentials went to the proxy";
}

// Each name becomes the test's suffix, so it must be unique and alphanumeric. libcurl reads
// http_proxy in lower case only, hence no upper-case case for it.
INSTANTIATE_TEST_SUITE_P(Variables, ProxyEnvironmentTest,
                         ::testing::Values(ProxyCase{"HttpProxyOverHttp", "http_proxy", false},
                                           ProxyCase{"AllProxyOverHttp", "all_proxy", false},
                                           ProxyCase{"AllProxyUpperOverHttp", "ALL_PROXY", false},
                                           ProxyCase{"HttpsProxyOverHttps", "https_proxy", true},
                                           ProxyCase{"HttpsProxyUpperOverHttps", "HTTPS_PROXY",
                                                     true},
                                           ProxyCase{"AllProxyOverHttps", "all_proxy", true},
                                           ProxyCase{"AllProxyUpperOverHttps", "ALL_PROXY", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wenvo::test
