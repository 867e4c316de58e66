// SPDX-License-Identifier: MIT
// The nats-server harness against ports that something else holds, as a test running beside
// another may take a port between its pick and the server's bind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "device_sim.h"
#include "nats_test_support.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;

// A loopback port held by a listener that accepts and never answers.
class HeldPort {
 public:
  HeldPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      close(fd_);
      throw std::runtime_error("cannot hold a port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// True when a NATS client connects to `url`: a server runs there, not only a listener.
bool takes_clients(const std::string& url) {
  natsConnection* connection = nullptr;
  const bool ok = natsConnection_ConnectTo(&connection, url.c_str()) == NATS_OK;
  natsConnection_Destroy(connection);
  return ok;
}

// Hands out the held port at the picks numbered in `taken` (from 0), otherwise free ports
// never handed out before, so the cluster takes every pick as it comes.
struct Picker {
  const HeldPort& held;
  std::set<std::size_t> taken;
  std::size_t picks = 0;
  std::set<int> given{};
  int operator()() {
    if (taken.count(picks++) != 0) return held.port();
    int port = free_port();
    while (!given.insert(port).second) port = free_port();
    return port;
  }
};

// Each node's picks are its client port, then its route port.
struct TakenCase {
  const char* name;
  std::set<std::size_t> taken;
  int attempts;
};

void PrintTo(const TakenCase& c, std::ostream* out) { *out << c.name; }

class ClusterPortTaken : public ::testing::TestWithParam<TakenCase> {};

// A port the node could not bind, whether for clients or routes, on any node: the nodes
// that started are stopped and the cluster is made again on other ports. A free port that a
// test beside this one takes meanwhile costs one attempt more, which the room for six
// attempts absorbs.
TEST_P(ClusterPortTaken, IsMadeAgainOnOtherPorts) {
  const TakenCase& c = GetParam();
  const HeldPort held;
  TempDir dir("wenvo-harness");
  Picker picker{held, c.taken};
  NatsCluster cluster({dir.path(), 3, {}, std::ref(picker), 6});
  EXPECT_GE(cluster.attempts(), c.attempts);
  EXPECT_EQ(picker.picks, static_cast<std::size_t>(6 * cluster.attempts()));
  ASSERT_EQ(cluster.size(), 3u);
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    EXPECT_NE(cluster.node(i).port(), held.port());
    EXPECT_TRUE(takes_clients(cluster.node(i).url())) << cluster.node(i).log_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClusterPortTaken,
                         ::testing::Values(TakenCase{"None", {}, 1},
                                           TakenCase{"FirstClientPort", {0}, 2},
                                           TakenCase{"FirstRoutePort", {1}, 2},
                                           TakenCase{"LastRoutePort", {5}, 2},
                                           TakenCase{"TwiceOver", {3, 6 + 1}, 3}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ClusterStart, GivesUpAfterThreeTakenPortsOrAnyOtherFailure) {
  const HeldPort held;
  TempDir dir("wenvo-harness");
  {
    Picker picker{held, {0, 6, 12}};
    try {
      NatsCluster cluster({dir.path(), 3, {}, std::ref(picker)});
      ADD_FAILURE() << "started on a taken port";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(port_taken(e)) << e.what();
    }
    EXPECT_EQ(picker.picks, 18u);
  }
  {
    Picker picker{held, {}};
    try {
      NatsCluster cluster({dir.path(), 3, {"--no-such-option"}, std::ref(picker)});
      ADD_FAILURE() << "started with an unknown option";
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(port_taken(e)) << e.what();
    }
    EXPECT_EQ(picker.picks, 6u);
  }
}

// A single server moves off a taken port only while nobody has read its port.
TEST(ServerPortTaken, MovesUnlessThePortWasHandedOut) {
  const HeldPort held;
  TempDir dir("wenvo-harness");
  {
    Picker picker{held, {0}};
    NatsServer server({dir.path(), "moved", 0, 0, {}, {}, std::ref(picker)});
    server.start();
    const int port = server.port();
    EXPECT_NE(port, held.port());
    EXPECT_NO_THROW(add_stream(server.url(), "S", {"s.>"}, 0s));
    // A restart keeps the port its clients were given.
    server.stop(SIGTERM);
    server.start();
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(stream_settings(server.url(), "S").first, std::vector<std::string>{"s.>"});
  }
  {
    Picker picker{held, {0}};
    NatsServer server({dir.path(), "kept", 0, 0, {}, {}, std::ref(picker)});
    EXPECT_EQ(server.port(), held.port());
    try {
      server.start();
      ADD_FAILURE() << "started on a taken port";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(port_taken(e)) << e.what();
    }
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.port(), held.port());
  }
}

}  // namespace
}  // namespace wenvo::test
