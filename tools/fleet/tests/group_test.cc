// SPDX-License-Identifier: MIT
// Fleet hosts of one group against a real three-node nats-server cluster and 210 simulated
// devices: a host killed, a host added, a host cut off from the broker, a broker node
// killed. In every case no serial is ever streamed twice at once (the simulator counts each
// serial's open streams), and the time each takes to recover is printed.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "device_sim.h"
#include "nats_test_support.h"

namespace {

using namespace std::chrono_literals;
using wenvo::test::Child;
using wenvo::test::DeviceSim;
using wenvo::test::NatsCluster;
using wenvo::test::TempDir;
using wenvo::test::wait_until;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 210;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A TCP relay to one broker on loopback; cut() closes it and every connection through it, as
// a network that drops a host would.
class Relay {
 public:
  explicit Relay(int target) : target_(target) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() { cut(); }
  int port() const { return port_; }
  void cut() {
    if (stop_.exchange(true)) return;
    thread_.join();
    close(listener_);
    for (const auto& [a, b] : pairs_) {
      close(a);
      close(b);
    }
    pairs_.clear();
  }

 private:
  int connect_target() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(target_));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // Copies what one side sent to the other; false when either end is gone.
  static bool pump(int from, int to) {
    char buffer[65536];
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }
  // Relays what the polled connections sent; drops the pairs with an end gone. A pair
  // accepted after the poll was not polled yet: it is kept for the next round.
  void pump_pairs(const std::vector<pollfd>& fds) {
    const std::size_t polled = (fds.size() - 1) / 2;
    std::vector<std::pair<int, int>> kept(pairs_.begin() + static_cast<std::ptrdiff_t>(polled),
                                          pairs_.end());
    for (std::size_t i = 0; i < polled; ++i) {
      const auto [a, b] = pairs_[i];
      bool alive = true;
      if (fds[1 + 2 * i].revents != 0) alive = pump(a, b);
      if (alive && fds[2 + 2 * i].revents != 0) alive = pump(b, a);
      if (alive) {
        kept.emplace_back(a, b);
      } else {
        close(a);
        close(b);
      }
    }
    pairs_ = kept;
  }
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int upstream = client >= 0 ? connect_target() : -1;
        if (upstream >= 0) pairs_.emplace_back(client, upstream);
        if (upstream < 0 && client >= 0) close(client);
      }
      pump_pairs(fds);
    }
  }

  const int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::pair<int, int>> pairs_;  // relay thread only, until cut()
  std::thread thread_;
};

// What one host's metrics file says.
struct HostView {
  std::set<std::string> streaming;
  std::map<std::string, std::uint64_t> group;  // wenvo_group_* by name
  std::uint64_t get(const std::string& name) const {
    const auto found = group.find(name);
    return found == group.end() ? 0 : found->second;
  }
};

HostView read_view(const std::string& path) {
  HostView view;
  const std::string text = wenvo::test::read_text(path);
  static const std::regex state(R"re(wenvo_state\{device="([^"]+)"[^}]*state="streaming"\} 1)re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), state);
       it != std::sregex_iterator(); ++it) {
    view.streaming.insert((*it)[1]);
  }
  static const std::regex counter(R"((wenvo_group_[a-z_]+)\{[^}]*\} (\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), counter);
       it != std::sregex_iterator(); ++it) {
    view.group[(*it)[1]] = std::stoull((*it)[2]);
  }
  return view;
}

// The server name of `stream`'s leader, asked through `url`; empty when there is none.
std::string stream_leader(const std::string& url, const std::string& stream) {
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) return {};
  jsCtx* js = nullptr;
  jsStreamInfo* info = nullptr;
  std::string leader;
  if (natsConnection_JetStream(&js, connection, nullptr) == NATS_OK &&
      js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) == NATS_OK &&
      info->Cluster != nullptr && info->Cluster->Leader != nullptr) {
    leader = info->Cluster->Leader;
  }
  if (info != nullptr) jsStreamInfo_Destroy(info);
  if (js != nullptr) jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  return leader;
}

class Group : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clients keep to the servers they were given, so a relay can cut one off.
    cluster_ =
        std::make_unique<NatsCluster>(NatsCluster::Config{dir_.path(), 3, {"--no_advertise"}});
    std::string inventory;
    for (int i = 0; i < kDevices; ++i) {
      char serial[16];
      std::snprintf(serial, sizeof serial, "G%03d", i);
      inventory += std::string("[[device]]\nserial = \"") + serial +
                   "\"\nhost = \"127.0.0.1\"\nport = " + std::to_string(sim_.port()) + "\n";
    }
    inventory_ = dir_.write_file("devices.toml", inventory);
  }

  void TearDown() override { finish(); }

  std::string all_servers() const {
    const std::vector<std::string> urls = cluster_->urls();
    return urls[0] + "," + urls[1] + "," + urls[2];
  }

  void start_host(std::size_t index, const std::string& servers) {
    const std::string name = "h" + std::to_string(index);
    metrics_.resize(std::max(metrics_.size(), index + 1));
    hosts_.resize(std::max(hosts_.size(), index + 1));
    metrics_[index] = dir_.path() + "/" + name + ".prom";
    hosts_[index] = std::make_unique<Child>(std::vector<std::string>{WENVO_FLEET_PATH,
                                                                     "--inventory",
                                                                     inventory_,
                                                                     "--threads",
                                                                     "2",
                                                                     "--group",
                                                                     "test",
                                                                     "--group-replicas",
                                                                     "3",
                                                                     "--host-id",
                                                                     name,
                                                                     "--publish",
                                                                     servers,
                                                                     "--create-stream",
                                                                     "GROUPFRAMES",
                                                                     "--stream-replicas",
                                                                     "3",
                                                                     "--stream-max-age",
                                                                     "600",
                                                                     "--metrics-file",
                                                                     metrics_[index],
                                                                     "--metrics-interval",
                                                                     "0.25",
                                                                     "--lease-ttl",
                                                                     lease_ttl_},
                                            dir_.path() + "/" + name + ".out",
                                            dir_.path() + "/" + name + ".err");
  }
  // The hosts' lease TTL, seconds; the tool's default unless a case needs longer.
  std::string lease_ttl_ = "6";
  void start_hosts(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) start_host(i, all_servers());
  }

  std::vector<HostView> views(const std::set<std::size_t>& skip = {}) const {
    std::vector<HostView> out;
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      if (skip.count(i) == 0 && hosts_[i]) out.push_back(read_view(metrics_[i]));
    }
    return out;
  }
  // Every device streams on exactly one of the hosts not in `skip`.
  bool each_device_once(const std::set<std::size_t>& skip = {}) const {
    std::set<std::string> all;
    std::size_t sum = 0;
    for (const HostView& view : views(skip)) {
      all.insert(view.streaming.begin(), view.streaming.end());
      sum += view.streaming.size();
    }
    return all.size() == static_cast<std::size_t>(kDevices) && sum == all.size();
  }
  // Each device once, and each host within one of its fair share.
  bool balanced(const std::set<std::size_t>& skip = {}) const {
    if (!each_device_once(skip)) return false;
    const std::vector<HostView> now = views(skip);
    const std::size_t low = kDevices / now.size();
    for (const HostView& view : now) {
      if (view.streaming.size() + 1 < low || view.streaming.size() > low + 2) return false;
    }
    return true;
  }
  void wait_settled() {
    ASSERT_TRUE(wait_until([this] { return balanced(); }, 90s)) << describe();
  }
  std::string describe() const {
    std::string text;
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      if (!hosts_[i]) continue;
      const HostView view = read_view(metrics_[i]);
      text += "h" + std::to_string(i) + ": " + std::to_string(view.streaming.size()) +
              " streaming, " + std::to_string(view.get("wenvo_group_devices_held")) + " held; ";
    }
    return text;
  }

  // The hosts stop, then the simulator; no serial may have had two streams open at once.
  void finish() {
    for (auto& host : hosts_) {
      if (host && host->running()) host->kill_now(SIGTERM);
    }
    for (auto& host : hosts_) {
      if (host && host->wait(30s) < 0) host->kill_now(SIGKILL);
    }
    sim_.stop();
    const std::string log = wenvo::test::read_text(sim_.dir() + "/requests.log");
    static const std::regex concurrent(R"re("serno":"([^"]*)","concurrent":(\d+))re");
    std::size_t streams = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), concurrent);
         it != std::sregex_iterator(); ++it) {
      ++streams;
      EXPECT_EQ((*it)[2], "1") << (*it)[1] << " was streamed twice at once";
    }
    EXPECT_GE(streams, static_cast<std::size_t>(kDevices));
  }

  std::map<std::string, std::uint64_t> taken_counts() const {
    std::map<std::string, std::uint64_t> taken;
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      taken["h" + std::to_string(i)] = read_view(metrics_[i]).get("wenvo_group_leases_taken_total");
    }
    return taken;
  }
  // Lets the start's handovers finish: returns the leases each host took, once no host
  // takes any more.
  std::map<std::string, std::uint64_t> wait_quiet() const {
    std::map<std::string, std::uint64_t> taken;
    EXPECT_TRUE(wait_until(
        [&] {
          const std::map<std::string, std::uint64_t> now = taken_counts();
          const bool still = now == taken;
          taken = now;
          if (!still) std::this_thread::sleep_for(3s);
          return still;
        },
        90s));
    return taken;
  }
  std::vector<std::set<std::string>> streaming_now() const {
    std::vector<std::set<std::string>> out;
    for (const HostView& view : views()) out.push_back(view.streaming);
    return out;
  }
  // For `seconds` from `from`, no host loses or takes a lease; then, within `settle`, every
  // host streams what it streamed `before`.
  void hold_still(Clock::time_point from, double seconds,
                  const std::map<std::string, std::uint64_t>& taken,
                  const std::vector<std::set<std::string>>& before,
                  std::chrono::seconds settle = 0s) {
    while (since(from) < seconds) {
      const std::vector<HostView> now = views();
      for (std::size_t i = 0; i < now.size(); ++i) {
        ASSERT_EQ(now[i].get("wenvo_group_leases_lost_total"), 0u)
            << "h" << i << " lost leases:\n"
            << wenvo::test::read_text(dir_.path() + "/h" + std::to_string(i) + ".err");
        ASSERT_EQ(now[i].get("wenvo_group_leases_taken_total"), taken.at("h" + std::to_string(i)))
            << "h" << i << " took leases";
      }
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(wait_until([&] { return each_device_once() && streaming_now() == before; }, settle))
        << describe();
  }

  void report(const char* what, double seconds) {
    std::printf("time to recover, %s: %.2f s\n", what, seconds);
    RecordProperty(what, std::to_string(seconds));
  }

  TempDir dir_{"wenvo-group"};
  DeviceSim sim_{std::vector<std::string>{"--rate", "2", "--threads", "2"}};
  std::unique_ptr<NatsCluster> cluster_;
  std::string inventory_;
  std::vector<std::unique_ptr<Child>> hosts_;
  std::vector<std::string> metrics_;
};

TEST_F(Group, KilledHostsDevicesStreamOnTheOthersWithinTtlAndARenewal) {
  start_hosts(3);
  wait_settled();
  const std::set<std::string> orphans = read_view(metrics_[0]).streaming;
  ASSERT_FALSE(orphans.empty());
  const std::string serial = *orphans.begin();
  const std::string subject = "wenvo." + serial + ".frames";
  // The run of the last frame of `serial` published so far.
  const auto last_run = [&] {
    std::string run;
    for (const auto& message :
         wenvo::test::read_stream(cluster_->node(1).url(), "GROUPFRAMES", 60s)) {
      if (message.subject == subject && message.headers.count("Wenvo-Run") != 0) {
        run = message.headers.at("Wenvo-Run");
      }
    }
    return run;
  };
  std::this_thread::sleep_for(1s);
  const std::string killed_run = last_run();
  ASSERT_FALSE(killed_run.empty());
  hosts_[0]->kill_now(SIGKILL);
  hosts_[0]->wait(10s);
  const auto killed = Clock::now();
  ASSERT_TRUE(wait_until([this] { return each_device_once({0}); }, 30s)) << describe();
  const double recovered = since(killed);
  report("host killed with -9", recovered);
  // A 6 s lease, renewed every 2 s, and the time the devices take to connect.
  EXPECT_LT(recovered, 12.0);

  // Frames of a moved device published after the takeover carry the new host's run id.
  std::this_thread::sleep_for(2s);
  const std::string new_run = last_run();
  EXPECT_FALSE(new_run.empty());
  EXPECT_NE(new_run, killed_run);
}

TEST_F(Group, FourthHostTakesItsFairShare) {
  start_hosts(3);
  wait_settled();
  start_host(3, all_servers());
  const auto added = Clock::now();
  ASSERT_TRUE(wait_until([this] { return balanced(); }, 30s)) << describe();
  report("fourth host started", since(added));
}

TEST_F(Group, HostCutOffFromTheBrokerStopsAndTheOthersTakeOver) {
  start_hosts(2);
  Relay relay(cluster_->node(2).port());
  start_host(2, "nats://127.0.0.1:" + std::to_string(relay.port()));
  wait_settled();
  relay.cut();
  const auto cut = Clock::now();
  // Within the fencing deadline (half the TTL) and a bucket call's timeout.
  ASSERT_TRUE(wait_until([this] { return read_view(metrics_[2]).streaming.empty(); }, 20s))
      << describe();
  const double stopped = since(cut);
  ASSERT_TRUE(wait_until([this] { return each_device_once({2}); }, 30s)) << describe();
  report("cut-off host stopped its devices", stopped);
  report("host cut off from the broker", since(cut));
  EXPECT_LT(stopped, 6.0);
  EXPECT_GT(read_view(metrics_[2]).get("wenvo_group_leases_lost_total"), 0u);
}

TEST_F(Group, HostWithAStalledLoopEndsItselfBeforeItsLeasesLapse) {
  // h0's first loop sleeps in a callback while the file exists (a hook of builds with tests):
  // its streams stay open, the loop never closes them, and its thread never returns.
  const std::string stall = dir_.path() + "/stall";
  setenv("WENVO_FLEET_TEST_STALL", ("0:" + stall).c_str(), 1);
  start_host(0, all_servers());
  unsetenv("WENVO_FLEET_TEST_STALL");
  start_host(1, all_servers());
  start_host(2, all_servers());
  wait_settled();
  dir_.write_file("stall", "");
  const auto stalled = Clock::now();
  // Seen stalled ttl/3 after its last heartbeat, renewed no more, ended at 5/6 of the TTL
  // after its last renewal: by about 8 s with a 6 s lease.
  const int status = hosts_[0]->wait(30s);
  const double ended = since(stalled);
  const std::string err = wenvo::test::read_text(dir_.path() + "/h0.err");
  EXPECT_EQ(status, 3) << err;
  EXPECT_NE(err.find("loop 0 is stalled: no lease is renewed"), std::string::npos) << err;
  EXPECT_NE(err.find("loop 0 has not run for"), std::string::npos) << err;
  EXPECT_NE(err.find("ending the process"), std::string::npos) << err;
  ASSERT_TRUE(wait_until([this] { return each_device_once({0}); }, 30s)) << describe();
  report("stalled loop: host ended itself", ended);
  report("stalled loop: its devices stream on the others", since(stalled));
  // Not before 5/6 of the TTL after its last renewal, which came at most ttl/3 before the
  // stall: renewals go on until the stall has lasted ttl/3.
  EXPECT_GT(ended, 2.5);
  EXPECT_LT(ended, 12.0);
}

TEST_F(Group, LoopStalledBrieflyLeavesEveryLeaseWhereItIs) {
  // 30 s leases: renewals stop once the loop is 10 s silent, after a last one made within
  // those 10 s, so that no device is fenced before 20 s into the stall nor the host ended
  // before 25 s. A 15 s stall is seen, then ends: the host renews again, nothing moves.
  lease_ttl_ = "30";
  const std::string stall = dir_.path() + "/stall";
  setenv("WENVO_FLEET_TEST_STALL", ("0:" + stall).c_str(), 1);
  start_host(0, all_servers());
  unsetenv("WENVO_FLEET_TEST_STALL");
  start_host(1, all_servers());
  start_host(2, all_servers());
  wait_settled();
  const std::map<std::string, std::uint64_t> taken = wait_quiet();
  const std::vector<std::set<std::string>> before = streaming_now();
  dir_.write_file("stall", "");
  const auto stalled = Clock::now();
  hold_still(stalled, 15, taken, before);
  unlink(stall.c_str());
  if (HasFatalFailure()) return;
  // Two renewal rounds after the stall.
  hold_still(stalled, 35, taken, before);
  const std::string err = wenvo::test::read_text(dir_.path() + "/h0.err");
  EXPECT_TRUE(hosts_[0]->running()) << err;
  EXPECT_NE(err.find("loop 0 is stalled: no lease is renewed"), std::string::npos) << err;
  EXPECT_NE(err.find("every loop runs again: renewing the leases"), std::string::npos) << err;
}

TEST_F(Group, BrokerNodeKilledLeavesEveryLeaseWhereItIs) {
  // A killed node may be the cluster's JetStream meta leader, whose successor takes the
  // election timeout (several seconds) to be chosen; until then a host's rounds that need it
  // fail. Leases that outlast that election (the manual's trade-off of a longer TTL) must
  // survive it untouched.
  lease_ttl_ = "15";
  start_hosts(3);
  wait_settled();
  const std::map<std::string, std::uint64_t> taken = wait_quiet();
  const std::vector<std::set<std::string>> before = streaming_now();
  // A node that leads neither the bucket nor the frames' stream: a leader's successor takes
  // nats-server's election timeout (several seconds) to be chosen, longer than a 6 s lease
  // can wait.
  const std::set<std::string> leaders = {
      stream_leader(cluster_->node(0).url(), "KV_wenvo-group-test"),
      stream_leader(cluster_->node(0).url(), "GROUPFRAMES")};
  std::size_t victim = 0;
  while (victim < 2 && leaders.count("n" + std::to_string(victim)) != 0) ++victim;
  std::printf("killing n%zu; the streams' leaders: %s %s\n", victim, leaders.begin()->c_str(),
              leaders.rbegin()->c_str());
  cluster_->node(victim).stop(SIGKILL);
  hold_still(Clock::now(), 15, taken, before);
  report("broker node killed (nothing moves)", 0);
}

TEST_F(Group, BucketLeaderKilledLeavesEveryLeaseWhereItIsWhenLeasesOutlastTheElection) {
  // The bucket's own leader: no renewal goes through until the other two nodes elect a
  // successor (nats-server's election timeout, 4 to 9 s). With 45 s leases a host fences at
  // 30 s after its last renewal, at least 15 s after the kill: beyond the election.
  lease_ttl_ = "45";
  start_hosts(3);
  wait_settled();
  const std::map<std::string, std::uint64_t> taken = wait_quiet();
  const std::vector<std::set<std::string>> before = streaming_now();
  const std::string leader = stream_leader(cluster_->node(0).url(), "KV_wenvo-group-test");
  std::size_t victim = 0;
  while (victim < cluster_->size() && "n" + std::to_string(victim) != leader) ++victim;
  ASSERT_LT(victim, cluster_->size()) << "no leader of the bucket: '" << leader << "'";
  std::printf("killing n%zu, the bucket's leader; the frames' stream's: %s\n", victim,
              stream_leader(cluster_->node(0).url(), "GROUPFRAMES").c_str());
  cluster_->node(victim).stop(SIGKILL);
  const auto killed = Clock::now();
  // The election, then a renewal round (15 s) through the new leader. Where the node led the
  // frames' stream too, the devices pause until its successor takes the frames.
  hold_still(killed, 30, taken, before, 30s);
  const std::string successor =
      stream_leader(cluster_->node((victim + 1) % cluster_->size()).url(), "KV_wenvo-group-test");
  EXPECT_FALSE(successor.empty());
  EXPECT_NE(successor, leader);
  report("bucket leader killed (nothing moves)", 0);
}

}  // namespace
