// SPDX-License-Identifier: MIT
// wenvo-consume and wenvo-fleet publishing into real nats-server processes on loopback, the
// stream read back with the C client and compared with what the tools received.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_sim.h"
#include "nats_sink.h"
#include "nats_test_support.h"
#include "payload.h"
#include "shard.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;

constexpr char kStream[] = "WENVO_TEST";

// A missing header reads as 0, which cannot pass for a frame number because those start at 1. A
// value that is not a number makes stoull throw, which fails the test.
std::uint64_t header_number(const StoredMessage& message, const char* name) {
  const auto found = message.headers.find(name);
  return found == message.headers.end() ? 0 : std::stoull(found->second);
}

// A summary figure of the CLI's last "publishing: ..." line, e.g. "paused" in "paused 2x".
std::uint64_t summary_figure(const std::string& err, const std::string& name) {
  // Matches the name, one space and digits, so "paused 2x" gives 2. The loop keeps overwriting the
  // value, which leaves the last match in the log; without a match the result is 0.
  const std::regex figure(name + " ([0-9]+)");
  std::uint64_t value = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), figure); it != std::sregex_iterator();
       ++it) {
    value = std::stoull((*it)[1]);
  }
  return value;
}

// The messages of one device, checked: every sequence number from 1 to the count exactly once,
// the headers of version 1, each payload one the simulator made.
void expect_one_device(const std::vector<StoredMessage>& messages, const std::string& serial) {
  // Stops here on an empty list, because the checks after the loop dereference the first and last
  // element of the set. ASSERT leaves only this function, so the calling test carries on.
  ASSERT_FALSE(messages.empty()) << serial;
  std::set<std::uint64_t> seen;
  for (const StoredMessage& message : messages) {
    // at() throws when a header is absent, so a message lacking one of these fails the test
    // instead of being skipped.
    EXPECT_EQ(message.headers.at(sink::kHeaderVersion), "1");
    EXPECT_EQ(message.headers.at(sink::kHeaderSerial), serial);
    EXPECT_EQ(message.subject, "wenvo." + serial + ".frames");
    EXPECT_NE(header_number(message, sink::kHeaderReceived), 0u);
    const std::uint64_t seq = header_number(message, sink::kHeaderSeq);
    EXPECT_TRUE(seen.insert(seq).second) << serial << " frame " << seq << " stored twice";
    // The payload holds the simulator's own number, which is read from the bytes and passed back
    // for verification. This check therefore does not rely on the number in the header.
    const std::uint64_t sent = sim::load_u64_le(
        reinterpret_cast<const std::uint8_t*>(message.data.data()) + sim::kPayloadSeqOffset);
    EXPECT_EQ(sim::verify_payload(1, sent, message.data), "") << serial << " frame " << seq;
  }
  // Since the numbers are distinct, a smallest of 1 and a largest equal to their count leave no
  // room for a gap: 1, 2, 4 would have a largest of 4 but a count of 3.
  EXPECT_EQ(*seen.begin(), 1u) << serial;
  EXPECT_EQ(*seen.rbegin(), seen.size()) << serial << ": frames missing";
}

// Command line shared by the broker and cluster tests. The tool creates the stream itself and ends
// after `frames` frames, and its raw output is the reference the stored messages are compared
// with.
std::vector<std::string> consume_args(const DeviceSim& sim, const std::string& serial,
                                      const std::vector<std::string>& servers, int frames) {
  std::string urls;
  // Joins the servers with commas and no trailing one: two servers A and B become "A,B".
  for (const std::string& server : servers) urls += (urls.empty() ? "" : ",") + server;
  return {WENVO_CONSUME_PATH,
          "--host",
          "127.0.0.1",
          "--port",
          std::to_string(sim.port()),
          "--serial",
          serial,
          "--publish",
          urls,
          "--create-stream",
          kStream,
          "--frames",
          std::to_string(frames),
          "--output",
          "raw",
          "--publish-max-pending",
          "40",
          "--publish-ack-timeout",
          "1",
          "--publish-drain-timeout",
          "60"};
}

// Decides when the broker is away: not at all, until the tool has first paused, or in mid-stream
// after SIGKILL or SIGTERM respectively.
enum class Fault { kNone, kDownAtStart, kKilledAndRestarted, kRestarted };

struct BrokerCase {
  // Becomes the suffix of the test's name, so it has to be unique among the cases and made of
  // characters GoogleTest accepts there.
  const char* name;
  Fault fault;
};

class PublishToBroker : public ::testing::TestWithParam<BrokerCase> {};

// One device through one broker: everything the CLI received is in the stream once, byte for
// byte; with the broker away for a while, the device was paused meanwhile and nothing is
// lost or stored twice.
TEST_P(PublishToBroker, EveryFrameStoredOnce) {
  const BrokerCase& c = GetParam();
  // Declared first so that it is destroyed last, after the tool, the broker and the simulator,
  // whose files live in this directory.
  TempDir dir("wenvo-publish");
  DeviceSim sim({"--rate", "200", "--payload-size", "64-300"});
  NatsServer broker(dir.path(), "n1");
  if (c.fault != Fault::kDownAtStart) broker.start();

  constexpr int kFrames = 800;
  const std::string raw = dir.path() + "/raw";
  const std::string err = dir.path() + "/err";
  // In the down-at-start case the URL is taken before the broker has run, and a restart does not
  // pass a new one, so the address must stay the same throughout.
  Child cli(consume_args(sim, "DEV-1", {broker.url()}, kFrames), raw, err);
  // Rereads the log on each call and stays true once the line is there, even after the device has
  // been resumed.
  const auto paused = [&] {
    return read_text(err).find("pausing the device") != std::string::npos;
  };

  if (c.fault == Fault::kDownAtStart) {
    // The broker comes up only after the pause is logged; starting it earlier could let the run
    // finish without a pause.
    ASSERT_TRUE(wait_until(paused, 30s)) << read_text(err);
    broker.start();
  } else if (c.fault != Fault::kNone) {
    // Waits for 200 of the 800 frames so that the outage falls after publishing had a chance to
    // begin, not during startup.
    ASSERT_TRUE(wait_until([&] { return read_raw_frames(raw).size() >= 200; }, 30s))
        << read_text(err);
    broker.stop(c.fault == Fault::kKilledAndRestarted ? SIGKILL : SIGTERM);
    ASSERT_TRUE(wait_until(paused, 30s)) << read_text(err);
    broker.start();
  }
  ASSERT_EQ(cli.wait(120s), 0) << read_text(err);

  const std::vector<std::string> frames = read_raw_frames(raw);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  const std::vector<StoredMessage> stored = read_stream(broker.url(), kStream);
  ASSERT_EQ(stored.size(), frames.size()) << read_text(err);
  expect_one_device(stored, "DEV-1");
  for (const StoredMessage& message : stored) {
    // Retries may change the order in the stream, so messages are paired with frames by number: 1
    // belongs to frames[0]. The two bounds are fatal because a missing header gives 0, and 0 - 1
    // would index far outside the vector.
    const std::uint64_t seq = header_number(message, sink::kHeaderSeq);
    ASSERT_GE(seq, 1u);
    ASSERT_LE(seq, frames.size());
    EXPECT_EQ(message.data, frames[seq - 1]) << "frame " << seq;
  }
  const std::string log = read_text(err);
  EXPECT_EQ(summary_figure(log, "acknowledged"), static_cast<std::uint64_t>(kFrames)) << log;
  EXPECT_EQ(summary_figure(log, "waiting"), 0u) << log;
  if (c.fault == Fault::kNone) {
    // No failure, no retry: the stream holds the frames in the order they came.
    for (std::size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(header_number(stored[i], sink::kHeaderSeq), i + 1);
    }
    EXPECT_EQ(summary_figure(log, "retried"), 0u) << log;
  } else {
    // Only a lower bound, since the number of pauses during an outage depends on timing.
    EXPECT_GE(summary_figure(log, "paused"), 1u) << log;
    EXPECT_NE(log.find("resuming the device"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PublishToBroker,
                         ::testing::Values(BrokerCase{"Steady", Fault::kNone},
                                           BrokerCase{"DownAtStart", Fault::kDownAtStart},
                                           BrokerCase{"KilledAndRestarted",
                                                      Fault::kKilledAndRestarted},
                                           BrokerCase{"Restarted", Fault::kRestarted}),
                         [](const auto& test) { return std::string(test.param.name); });

// Three nodes, three replicas: one node killed mid-stream loses nothing.
TEST(PublishToCluster, NodeKilledMidStreamLosesNothing) {
  TempDir dir("wenvo-cluster");
  DeviceSim sim({"--rate", "200", "--payload-size", "200"});
  // All ports are chosen up front because each node's routes name the other two: the node at index
  // 0 gets the ports at 1 and 2.
  std::vector<int> cluster_ports = {free_port(), free_port(), free_port()};
  std::vector<std::unique_ptr<NatsServer>> nodes;
  for (int i = 0; i < 3; ++i) {
    std::vector<int> routes;
    for (int j = 0; j < 3; ++j) {
      if (j != i) routes.push_back(cluster_ports[j]);
    }
    nodes.push_back(std::make_unique<NatsServer>(
        NatsServer::Config{dir.path(), "n" + std::to_string(i + 1), 0, cluster_ports[i], routes}));
  }
  for (auto& node : nodes) node->start();
  std::vector<std::string> urls;
  for (auto& node : nodes) urls.push_back(node->url());

  constexpr int kFrames = 1000;
  const std::string raw = dir.path() + "/raw";
  const std::string err = dir.path() + "/err";
  // The tool gets all three URLs, so it still has servers to turn to when the first one is killed.
  std::vector<std::string> args = consume_args(sim, "DEV-2", urls, kFrames);
  args.insert(args.end(), {"--stream-replicas", "3"});
  Child cli(args, raw, err);
  ASSERT_TRUE(wait_until([&] { return read_raw_frames(raw).size() >= 300; }, 60s))
      << read_text(err);
  // This node stays down for the rest of the test. The two left are a majority of three replicas,
  // which the stream needs to go on accepting messages, and the stream is read back through one of
  // them.
  nodes[0]->stop(SIGKILL);
  ASSERT_EQ(cli.wait(120s), 0) << read_text(err);

  const std::vector<std::string> frames = read_raw_frames(raw);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  const std::vector<StoredMessage> stored = read_stream(nodes[1]->url(), kStream, 60s);
  ASSERT_EQ(stored.size(), frames.size()) << read_text(err);
  expect_one_device(stored, "DEV-2");
  for (const StoredMessage& message : stored) {
    EXPECT_EQ(message.data, frames[header_number(message, sink::kHeaderSeq) - 1]);
  }
}

// Two fleet instances, shares 0/2 and 1/2 of one list of ten devices: each device is published
// by exactly one of them, completely and in order.
TEST(PublishSharded, TwoSharesCoverEveryDeviceOnce) {
  TempDir dir("wenvo-shards");
  DeviceSim sim({"--rate", "50", "--payload-size", "100"});
  NatsServer broker(dir.path(), "n1");
  broker.start();
  std::string list;
  std::set<std::string> serials;
  for (int i = 0; i < 10; ++i) {
    const std::string serial = "SN" + std::to_string(1000 + i);
    serials.insert(serial);
    // All ten entries point at the same simulator and differ only in serial, from SN1000 to
    // SN1009.
    list += "127.0.0.1 " + std::to_string(sim.port()) + " " + serial + "\n";
  }
  const std::string list_path = dir.write_file("devices", list);
  std::vector<std::unique_ptr<Child>> instances;
  for (const char* share : {"0/2", "1/2"}) {
    const std::string name = dir.path() + "/share" + std::string(1, share[0]);
    instances.push_back(std::make_unique<Child>(
        std::vector<std::string>{WENVO_FLEET_PATH, "--device-list", list_path, "--shard", share,
                                 "--threads", "2", "--seconds", "3", "--publish", broker.url(),
                                 "--create-stream", kStream},
        name + ".out", name + ".err"));
  }
  // Waiting in a loop of its own, after both instances are created, lets them run side by side on
  // the same stream.
  for (auto& instance : instances) ASSERT_EQ(instance->wait(60s), 0);

  const std::vector<StoredMessage> stored = read_stream(broker.url(), kStream);
  std::map<std::string, std::vector<StoredMessage>> by_serial;
  std::map<std::string, std::set<std::string>> runs_of;
  for (const StoredMessage& message : stored) {
    const std::string serial = message.headers.at(sink::kHeaderSerial);
    by_serial[serial].push_back(message);
    // Collects the run values seen per device; a device published by both instances would show
    // two.
    runs_of[serial].insert(message.headers.at(sink::kHeaderRun));
  }
  std::set<std::string> got;
  for (const auto& [serial, messages] : by_serial) got.insert(serial);
  // Equality works both ways: no listed device is without messages, and no unlisted serial
  // appears.
  EXPECT_EQ(got, serials);
  std::map<std::string, std::set<std::string>> serials_of_run;
  for (const auto& [serial, runs] : runs_of) {
    ASSERT_EQ(runs.size(), 1u) << serial << " published by two instances";
    serials_of_run[*runs.begin()].insert(serial);
  }
  // Both instances must have published something. The serials are fixed, so if they are changed,
  // the new ones must still give each share at least one device.
  ASSERT_EQ(serials_of_run.size(), 2u);
  for (const auto& [serial, messages] : by_serial) {
    expect_one_device(messages, serial);
    // The run is limited by time, so the frame count per device is not known beforehand; position
    // i must simply hold number i + 1.
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(header_number(messages[i], sink::kHeaderSeq), i + 1) << serial;
    }
  }
  // Each instance took the share the documented hash gives.
  for (const auto& [run, run_serials] : serials_of_run) {
    // A run value does not say which share its instance was given, so the check is that all
    // serials of one run hash to a single share.
    std::set<std::uint64_t> shares;
    for (const std::string& serial : run_serials) shares.insert(sink::Shard{0, 2}.of(serial));
    EXPECT_EQ(shares.size(), 1u);
  }
}

}  // namespace
}  // namespace wenvo::test
