// SPDX-License-Identifier: MIT
// wenvo-fleet as a service runs it, against real simulators: reloads, devices that come late
// or fail for good, and the notify protocol.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device_sim.h"
#include "nats_test_support.h"
#include "recording.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;

std::string device(const std::string& serial, int port, const std::string& extra = "") {
  return "[[device]]\nserial = \"" + serial +
         "\"\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n" + extra + "\n";
}

bool contains(const std::string& path, const std::string& text) {
  return read_text(path).find(text) != std::string::npos;
}

// The recordings of device `name` in `dir`.
std::vector<std::string> recordings_of(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind(name + "-", 0) == 0) out.push_back(entry.path().string());
  }
  return out;
}

std::vector<SimRequest> requests_for(const DeviceSim& sim, const std::string& serial) {
  std::vector<SimRequest> out;
  for (const SimRequest& request : sim.requests()) {
    if (request.query == "serno=" + serial) out.push_back(request);
  }
  return out;
}

class FleetRun : public ::testing::Test {
 protected:
  std::unique_ptr<Child> start(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {WENVO_FLEET_PATH, "--inventory", inventory_, "--threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, out_, err_);
  }
  void write_inventory(const std::string& text) {
    // Replaced by a rename, as an editor or a deployment does.
    const std::string next = dir_.write_file("next.toml", text);
    std::filesystem::rename(next, inventory_);
  }
  bool logged(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return wait_until([&] { return contains(err_, text); }, timeout);
  }

  TempDir dir_{"wenvo-fleet-run"};
  std::string inventory_ = dir_.path() + "/devices.toml";
  std::string out_ = dir_.path() + "/fleet.out";
  std::string err_ = dir_.path() + "/fleet.err";
};

// Every stream request of the simulator sends 60 frames and ends. KEEP's first one is
// running when the inventory changes: it must arrive whole, in its one recording.
TEST_F(FleetRun, ReloadRestartsOnlyWhatChanged) {
  DeviceSim::Options sim_options;
  sim_options.args = {"--rate", "20"};
  sim_options.scenario = "frames 60; close";
  DeviceSim sim(sim_options);
  const std::string record_dir = dir_.path() + "/rec";
  std::filesystem::create_directory(record_dir);
  const std::string quick = "reconnect-delay = 0.1\n";
  write_inventory(device("KEEP", sim.port(), quick) + device("GONE", sim.port(), quick) +
                  device("CHANGE", sim.port(), quick));
  const auto fleet = start({"--record-dir", record_dir});
  for (const char* name : {"KEEP", "GONE", "CHANGE"}) {
    ASSERT_TRUE(logged(std::string("<6>") + name + ": streaming")) << read_text(err_);
  }
  write_inventory(device("KEEP", sim.port(), quick) +
                  device("CHANGE", sim.port(), quick + "frame-timeout = 4\n") +
                  device("NEW", sim.port(), quick));
  fleet->kill_now(SIGHUP);
  ASSERT_TRUE(logged("1 added, 1 removed, 1 restarted, 1 unchanged")) << read_text(err_);
  ASSERT_TRUE(logged("<6>NEW: streaming")) << read_text(err_);
  fleet->kill_now(SIGUSR1);
  ASSERT_TRUE(wait_until([&] { return contains(out_, "fleet: 3 devices on 2 threads"); }, 30s))
      << read_text(out_);
  // KEEP's first request ends after its 60 frames, and the next one streams.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string err = read_text(err_);
        std::size_t streams = 0;
        for (std::size_t at = 0; (at = err.find("<6>KEEP: streaming", at)) != std::string::npos;
             ++at) {
          ++streams;
        }
        return streams >= 2;
      },
      30s))
      << read_text(err_);
  fleet->kill_now(SIGTERM);
  ASSERT_EQ(fleet->wait(30s), 0) << read_text(err_);

  const std::vector<SimRequest> keep = requests_for(sim, "KEEP");
  ASSERT_GE(keep.size(), 1u);
  EXPECT_EQ(keep[0].end, "completed");
  EXPECT_EQ(keep[0].frames, 60u);
  const std::vector<std::string> keep_files = recordings_of(record_dir, "KEEP");
  ASSERT_EQ(keep_files.size(), 1u);
  const recording::LoadResult loaded = recording::load(keep_files[0]);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  const auto& records = loaded.recording->records;
  ASSERT_GE(records.size(), 60u);
  std::size_t first_transfer = 1;
  while (first_transfer < records.size() &&
         (records[first_transfer].flags & recording::kFlagTransferStart) == 0) {
    ++first_transfer;
  }
  EXPECT_EQ(first_transfer, 60u) << "frames of KEEP's first stream lost or doubled";

  // GONE stopped at the reload and never came back; CHANGE started over in a new recording.
  const std::vector<SimRequest> gone = requests_for(sim, "GONE");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_NE(gone[0].end, "completed");
  EXPECT_LT(gone[0].frames, 60u);
  EXPECT_EQ(recordings_of(record_dir, "CHANGE").size(), 2u);
  EXPECT_NE(requests_for(sim, "CHANGE")[0].end, "completed");
  EXPECT_FALSE(recordings_of(record_dir, "NEW").empty());
}

// A device whose simulator comes up late streams once it is there, however long the library's
// attempts were used up; one that refuses the login or fails TLS verification is tried once
// and left until a reload. The timed run then ends with status 1: devices are down.
TEST_F(FleetRun, LateDevicesStreamAndFinalFailuresWait) {
  std::filesystem::create_directory(dir_.path() + "/certs");
  std::filesystem::create_directory(dir_.path() + "/other");
  const TestCertificates certs = make_test_certificates(dir_.path() + "/certs");
  const TestCertificates other = make_test_certificates(dir_.path() + "/other");
  DeviceSim::Options guarded_options;
  guarded_options.args = {"--auth", "digest"};
  guarded_options.password = "right";
  DeviceSim guarded(guarded_options);
  DeviceSim tls({"--tls-cert", certs.server_cert, "--tls-key", certs.server_key});
  const int late_port = free_port();
  const std::string wrong = dir_.write_file("wrong", "wrong\n");
  const std::string quick =
      "reconnect-attempts = 1\nreconnect-delay = 0.1\n"
      "retry-delay = 1\nretry-max-delay = 1\n";
  write_inventory(
      device("LATE", late_port, quick) +
      device("LOGIN", guarded.port(),
             quick + "user = \"admin\"\npassword-file = \"" + wrong + "\"\n") +
      device("TLS", tls.port(), quick + "tls = true\nca-file = \"" + other.ca_cert + "\"\n"));
  const auto fleet = start({"--seconds", "60"});
  ASSERT_TRUE(logged("<4>LATE: down: the fleet connects again")) << read_text(err_);
  ASSERT_TRUE(logged("<3>LOGIN: failed for good: http status: HTTP status 401 (code 401)"));
  ASSERT_TRUE(logged("<3>TLS: failed for good: tls: "));
  std::this_thread::sleep_for(2s);  // the fleet's own schedule has tried LATE again meanwhile
  DeviceSim late({"--port", std::to_string(late_port)});
  ASSERT_TRUE(logged("<6>LATE: streaming")) << read_text(err_);
  fleet->kill_now(SIGTERM);
  EXPECT_EQ(fleet->wait(30s), 0);  // stopped by a signal: no failure

  // Each final failure was one attempt; the library's retry count did not apply.
  std::size_t logins = 0;
  for (const SimRequest& request : guarded.requests()) {
    if (request.query == "serno=LOGIN" && request.status == 401) ++logins;
  }
  EXPECT_LE(logins, 2u);  // Digest: the challenge and the refused answer
  const std::string err = read_text(err_);
  EXPECT_EQ(err.find("<4>LOGIN: down"), std::string::npos);
  EXPECT_EQ(err.find("<4>TLS: down"), std::string::npos);
  EXPECT_EQ(err.find("<4>TLS: Transfer failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("<4>LOGIN: Transfer failed"), std::string::npos) << err;

  // A timed run reports the devices still down at its end.
  const auto timed = start({"--seconds", "3"});
  EXPECT_EQ(timed->wait(60s), 1) << read_text(err_);
}

// Every stream of the simulator ends after three frames. FLAP takes its limit from [defaults]
// and is warned about once in the window, after its state line and with the cause; QUIET
// switches the warning off in its own table.
TEST_F(FleetRun, AFlappingDeviceIsOneWarningLineWithItsCause) {
  DeviceSim::Options sim_options;
  sim_options.args = {"--rate", "50"};
  sim_options.scenario = "frames 3; close\n";
  DeviceSim sim(sim_options);
  const std::string quick = "reconnect-delay = 0.2\n";
  write_inventory("[defaults]\nflap-limit = 3\nflap-window = 60\n\n" +
                  device("FLAP", sim.port(), quick) +
                  device("QUIET", sim.port(), quick + "flap-limit = 0\n"));
  const auto fleet = start({});
  const std::string warning =
      "<4>FLAP: the device is flapping: 3 streams ended within 60 s (flap-limit, flap-window), "
      "the last after closed: The device ended the stream";
  ASSERT_TRUE(logged(warning)) << read_text(err_);
  // Twice as many ends again: still within the window, so still the one line.
  ASSERT_TRUE(wait_until([&] { return requests_for(sim, "FLAP").size() >= 9; }, 30s));
  fleet->kill_now(SIGTERM);
  ASSERT_EQ(fleet->wait(30s), 0) << read_text(err_);
  const std::string err = read_text(err_);
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
  EXPECT_LT(err.find("<6>FLAP: waiting to reconnect: closed"), err.find(warning)) << err;
  EXPECT_EQ(err.find("QUIET: the device is flapping"), std::string::npos) << err;
  EXPECT_GE(requests_for(sim, "QUIET").size(), 3u);
}

// A unix datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() { close(fd_); }
  // Every message received so far, appended to `messages`.
  void drain(std::vector<std::string>& messages) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(FleetRun, TellsSystemdItsReadinessStatusAndLiveness) {
  DeviceSim sim({"--rate", "20"});
  write_inventory(device("N1", sim.port()) + device("N2", free_port(), "retry-delay = 1\n"));
  const std::string socket_path = dir_.path() + "/notify";
  NotifySocket notify(socket_path);
  setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
  setenv("WATCHDOG_USEC", "400000", 1);
  const auto fleet = start({});
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  std::vector<std::string> messages;
  const auto count = [&](const std::string& text) {
    notify.drain(messages);
    return std::count(messages.begin(), messages.end(), text);
  };
  ASSERT_TRUE(wait_until([&] { return count("READY=1") == 1; }, 30s));
  ASSERT_TRUE(wait_until(
      [&] { return count("STATUS=2 devices: 1 streaming, 1 waiting, 0 failed") == 1; }, 30s));
  // Pings every quarter interval, 100 ms: a few seconds give many.
  std::this_thread::sleep_for(2s);
  EXPECT_GE(count("WATCHDOG=1"), 5);
  fleet->kill_now(SIGHUP);
  ASSERT_TRUE(wait_until([&] { return count("READY=1") == 2; }, 30s));
  EXPECT_EQ(count("RELOADING=1"), 1);
  fleet->kill_now(SIGTERM);
  EXPECT_EQ(fleet->wait(30s), 0);
  EXPECT_EQ(count("STOPPING=1"), 1);
}

}  // namespace
}  // namespace wenvo::test
