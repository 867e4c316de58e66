// SPDX-License-Identifier: MIT
// Consumers that share a loop stay apart. One table: what consumer A does from its callbacks,
// what its device does to it, or what fails inside libcurl on its behalf, against what the
// other consumers on the same loop see: B, the one A's calls may aim at, and C, which nobody
// touches. Each consumer has a device of its own; a consumer that A adds from a callback
// streams from C's device. This executable links the fault-injection layer, so that a
// socket action of A's connection can run out of memory.

#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "integration_support.h"

namespace wenvo::test {
namespace {

// How a consumer's life on the loop looks at the end of a row.
enum class Outcome {
  kUntouched,     // one transfer, one stream from frame 0; no report, no log line, and no
                  // state change but connecting and streaming; its connection never dropped
  kDestroyed,     // destroyed by the row's call: no callback after it, its connection closed
  kDisconnected,  // idle after the row's call: nothing more delivered, no transfer started
  kRestarted,     // connect() again: one more transfer, from frame 0, no attempt counted
  kReconnected,   // its transfer ended and its own policy set up another one, which streams
  kReported,      // the row's code went to its error callback; nothing armed afterwards
  // kUntouched, or its transfer ended like one that got no response (-12) and its own
  // policy set up another one, which streams: libcurl's out-of-memory may end every
  // transfer that shares the failed call.
  kUntouchedOrReconnected,
};
const char* const kOutcomeNames[] = {"untouched",
                                     "destroyed",
                                     "disconnected",
                                     "restarted",
                                     "reconnected",
                                     "reported",
                                     "untouched or reconnected"};

// The callback of A that makes the row's call.
enum class Hook { kNone, kData, kLog, kState, kError };

enum class Call {
  kNone,
  kDestroyB,
  kDisconnectB,
  kConnectB,
  kDestroyA,
  kDisconnectA,
  kConnectA,
  kDestroyBThenA,
  kAddConsumer,  // creates and connects a new consumer on the loop
  kThrow,        // the data callback throws
};

struct Row {
  const char* name;
  const char* a_scenario;  // A's device; B's and C's stream without end
  Hook hook;
  Call call;  // made once, on the hook's first occasion (the data callback: on frame 3)
  Outcome a;
  int a_code;  // kReported: the code; kReconnected: the FailureKind recorded (kAnyKind: any)
  Outcome b;
  Outcome c;
  // A's limits; its reconnection delay is 100 ms.
  unsigned a_attempts = 3;
  std::chrono::milliseconds a_frame_timeout = kDefaultFrameTimeout;
  // Not 0: the next socket action of A's connection runs out of memory, once A's transfer
  // number `oom_transfer` is under way and has delivered `oom_after_frames` frames.
  std::uint64_t oom_transfer = 0;
  std::size_t oom_after_frames = 0;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

constexpr int kAnyKind = -1;
constexpr int kind(FailureKind k) { return static_cast<int>(k); }

constexpr char kStream[] = "frames inf";
constexpr char kCloseAfter3[] = "frames 3; close\nframes inf";
constexpr char kInvalidAfter3[] = "frames 3; invalid; silence";
constexpr char kSilentAfter3[] = "frames 3; silence\nframes inf";
constexpr char kForbidden[] = "status 403";
constexpr char kNoAnswer[] = "abort";  // every request dropped before an answer
// A's one attempt goes to a device that drops the request, the next one is answered late.
constexpr char kDroppedThenLate[] = "abort\nstall 1; frames inf";

// Each row: its name, A's device, A's callback that calls and what it calls, then what A, B
// and C see (A's with its code).
using O = Outcome;
const Row kRows[] = {
    // From A's data callback, inside libcurl. There libcurl refuses to remove A's own handle
    // when A is torn down, so the removal waits for a later pass of the loop.
    {"DataCallbackDestroysB", kStream, Hook::kData, Call::kDestroyB,  //
     O::kUntouched, 0, O::kDestroyed, O::kUntouched},
    {"DataCallbackDisconnectsB", kStream, Hook::kData, Call::kDisconnectB,  //
     O::kUntouched, 0, O::kDisconnected, O::kUntouched},
    {"DataCallbackConnectsB", kStream, Hook::kData, Call::kConnectB,  //
     O::kUntouched, 0, O::kRestarted, O::kUntouched},
    {"DataCallbackDestroysA", kStream, Hook::kData, Call::kDestroyA,  //
     O::kDestroyed, 0, O::kUntouched, O::kUntouched},
    {"DataCallbackDestroysBThenA", kStream, Hook::kData, Call::kDestroyBThenA,  //
     O::kDestroyed, 0, O::kDestroyed, O::kUntouched},
    {"DataCallbackDisconnectsA", kStream, Hook::kData, Call::kDisconnectA,  //
     O::kDisconnected, 0, O::kUntouched, O::kUntouched},
    {"DataCallbackConnectsA", kStream, Hook::kData, Call::kConnectA,  //
     O::kRestarted, 0, O::kUntouched, O::kUntouched},
    {"DataCallbackThrows", kStream, Hook::kData, Call::kThrow,  //
     O::kReported, kErrorCallback, O::kUntouched, O::kUntouched},
    // From A's log callback: "Receiving data again ...", written inside libcurl.
    {"LogCallbackDestroysB", kCloseAfter3, Hook::kLog, Call::kDestroyB,  //
     O::kReconnected, kAnyKind, O::kDestroyed, O::kUntouched},
    {"LogCallbackAddsConsumer", kCloseAfter3, Hook::kLog, Call::kAddConsumer,  //
     O::kReconnected, kAnyKind, O::kUntouched, O::kUntouched},
    // From A's state callback, on its change to streaming.
    {"StateCallbackDestroysB", kStream, Hook::kState, Call::kDestroyB,  //
     O::kUntouched, 0, O::kDestroyed, O::kUntouched},
    {"StateCallbackAddsConsumer", kStream, Hook::kState, Call::kAddConsumer,  //
     O::kUntouched, 0, O::kUntouched, O::kUntouched},
    // From A's error callback: a report made inside libcurl (71) and one outside (403).
    {"ErrorCallbackInsideLibcurlDestroysB", kInvalidAfter3, Hook::kError, Call::kDestroyB,  //
     O::kReported, kErrorProtocol, O::kDestroyed, O::kUntouched},
    {"ErrorCallbackInsideLibcurlAddsConsumer", kInvalidAfter3, Hook::kError, Call::kAddConsumer,
     O::kReported, kErrorProtocol, O::kUntouched, O::kUntouched},
    {"ErrorCallbackDestroysB", kForbidden, Hook::kError, Call::kDestroyB,  //
     O::kReported, kErrorForbidden, O::kDestroyed, O::kUntouched},
    {"ErrorCallbackAddsConsumer", kForbidden, Hook::kError, Call::kAddConsumer,  //
     O::kReported, kErrorForbidden, O::kUntouched, O::kUntouched},
    // What A's device does.
    {"DeviceSendsAnInvalidFrame", kInvalidAfter3, Hook::kNone, Call::kNone,  //
     O::kReported, kErrorProtocol, O::kUntouched, O::kUntouched},
    {"DeviceAnswersNothing", kNoAnswer, Hook::kNone, Call::kNone,  //
     O::kReported, 0, O::kUntouched, O::kUntouched, /*a_attempts=*/2},
    {"DeviceClosesTheStream", kCloseAfter3, Hook::kNone, Call::kNone,  //
     O::kReconnected, kAnyKind, O::kUntouched, O::kUntouched},
    {"DeviceGoesSilent", kSilentAfter3, Hook::kNone, Call::kNone,  //
     O::kReconnected, kind(FailureKind::kNoFrames), O::kUntouched, O::kUntouched,
     /*a_attempts=*/3, /*a_frame_timeout=*/1000ms},
    // libcurl runs out of memory in a socket action of A's streaming connection, and in one
    // of the connection that A's last attempt made.
    {"SocketActionOutOfMemory", kStream, Hook::kNone, Call::kNone,  //
     O::kReconnected, kind(FailureKind::kNoMemory), O::kUntouchedOrReconnected,
     O::kUntouchedOrReconnected, /*a_attempts=*/3, kDefaultFrameTimeout, /*oom_transfer=*/1,
     /*oom_after_frames=*/2},
    {"SocketActionOutOfMemoryAttemptsUsedUp", kDroppedThenLate, Hook::kNone, Call::kNone,  //
     O::kReported, kErrorNoMemory, O::kUntouchedOrReconnected, O::kUntouchedOrReconnected,
     /*a_attempts=*/1, kDefaultFrameTimeout, /*oom_transfer=*/2},
};

// The sockets of this process connected to `port` on the loopback address.
std::vector<int> sockets_to(int port) {
  std::vector<int> found;
  DIR* const dir = opendir("/proc/self/fd");
  if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
  while (const dirent* const entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
      continue;
    }
    if (peer.ss_family == AF_INET &&
        ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) == port) {
      found.push_back(static_cast<int>(fd));
    }
  }
  closedir(dir);
  return found;
}

class IsolationTest : public IntegrationTest, public ::testing::WithParamInterface<Row> {
 protected:
  // A consumer with everything its callbacks were handed.
  struct Client {
    const char* name;
    DeviceSim* device;
    std::unique_ptr<Consumer> consumer;
    bool destroyed = false;
    std::vector<std::string> payloads;
    std::vector<std::uint64_t> payload_transfers;  // the transfer each payload came with
    std::vector<ErrorReport> errors;
    std::uint64_t transfers_at_report = 0;
    std::vector<std::string> lines;
    std::vector<ConnectionState> states;
    // Where it stood when the row's call was made (or the fault planned).
    std::size_t payloads_at_call = 0;
    // The row's call, made from the hook's callback.
    std::function<void()> on_payload, on_line, on_state, on_error;

    ConsumerStats stats() const { return consumer ? consumer->stats() : ConsumerStats{}; }
    // Frames of the latest transfer that delivered any.
    std::size_t last_stream_size() const {
      std::size_t n = 0;
      for (std::size_t i = payloads.size();
           i > 0 && payload_transfers[i - 1] == payload_transfers.back(); --i) {
        ++n;
      }
      return n;
    }
  };

  void TearDown() override {
    fault::reset();
    if (HasFailure()) {
      for (Client* client : clients()) {
        if (client == nullptr) continue;
        std::printf("---- %s: %zu payloads, %zu reports, log ----\n", client->name,
                    client->payloads.size(), client->errors.size());
        for (const std::string& line : client->lines) std::printf("%s\n", line.c_str());
      }
    }
    IntegrationTest::TearDown();
  }

  DeviceSim& start_device(const std::string& scenario) {
    DeviceSim::Options options;
    options.scenario = scenario;
    options.password = kPassword;
    options.args = {"--seed", std::to_string(kSeed), "--payload-size", "40", "--rate", "20"};
    devices_.push_back(std::make_unique<DeviceSim>(options));
    return *devices_.back();
  }

  std::unique_ptr<Client> make_client(const char* name, DeviceSim& device, unsigned attempts,
                                      std::chrono::milliseconds delay,
                                      std::chrono::milliseconds frame_timeout) {
    auto client = std::make_unique<Client>();
    Client& c = *client;
    c.name = name;
    c.device = &device;
    c.consumer = std::make_unique<Consumer>(loop_.get());
    c.consumer->set_host("127.0.0.1", device.port(), kUser, kPassword, "");
    c.consumer->set_reconnect_policy(attempts, delay);
    c.consumer->set_frame_timeout(frame_timeout);
    c.consumer->set_data_callback([&c](const unsigned char* data, size_t size) {
      if (!alive(c)) return;
      c.payloads.emplace_back(reinterpret_cast<const char*>(data), size);
      c.payload_transfers.push_back(c.consumer->stats().transfers_started);
      if (c.on_payload) c.on_payload();
    });
    c.consumer->set_error_callback([&c](int code, const char* text) {
      if (!alive(c)) return;
      c.errors.push_back({code, text});
      c.transfers_at_report = c.consumer->stats().transfers_started;
      if (c.on_error) c.on_error();
    });
    c.consumer->set_log_callback([&c](int, const char* line) {
      if (!alive(c)) return;
      c.lines.emplace_back(line);
      if (c.on_line) c.on_line();
    });
    c.consumer->set_state_callback([&c](ConnectionState state) {
      if (!alive(c)) return;
      c.states.push_back(state);
      if (c.on_state) c.on_state();
    });
    return client;
  }

  static bool alive(const Client& c) {
    EXPECT_FALSE(c.destroyed) << c.name << " called back after its destruction";
    return !c.destroyed;
  }

  std::vector<Client*> clients() const {
    std::vector<Client*> all{a_.get(), b_.get(), c_.get()};
    if (added_) all.push_back(added_.get());
    return all;
  }

  void note_call() {
    for (Client* client : clients()) {
      if (client != nullptr) client->payloads_at_call = client->payloads.size();
    }
  }

  static void destroy(Client& c) {
    c.destroyed = true;
    c.consumer.reset();
  }

  // The row's call, once.
  void call(Call what) {
    if (called_) return;
    called_ = true;
    note_call();
    switch (what) {
      case Call::kNone:
        break;
      case Call::kDestroyB:
        destroy(*b_);
        break;
      case Call::kDisconnectB:
        b_->consumer->disconnect();
        break;
      case Call::kConnectB:
        b_->consumer->connect();
        break;
      case Call::kDestroyA:
        destroy(*a_);
        break;
      case Call::kDestroyBThenA:
        destroy(*b_);
        destroy(*a_);
        break;
      case Call::kDisconnectA:
        a_->consumer->disconnect();
        break;
      case Call::kConnectA:
        a_->consumer->connect();
        break;
      case Call::kAddConsumer:
        added_ = make_client("added", *c_->device, 3, 200ms, kDefaultFrameTimeout);
        added_->consumer->connect();
        break;
      case Call::kThrow:
        throw std::runtime_error("application failure");
    }
  }

  void install_hook(const Row& row) {
    Client& a = *a_;
    switch (row.hook) {
      case Hook::kNone:
        break;
      case Hook::kData:
        a.on_payload = [this, &a, &row] {
          if (a.payloads.size() == 3) call(row.call);
        };
        break;
      case Hook::kLog:
        a.on_line = [this, &row] { call(row.call); };
        break;
      case Hook::kState:
        a.on_state = [this, &a, &row] {
          if (a.states.back() == ConnectionState::kStreaming) call(row.call);
        };
        break;
      case Hook::kError:
        a.on_error = [this, &row] { call(row.call); };
        break;
    }
  }

  // Whether `c` has got as far as its outcome asks.
  static bool reached(const Client& c, Outcome outcome) {
    const ConsumerStats stats = c.stats();
    switch (outcome) {
      case Outcome::kUntouched:
        return c.payloads.size() >= c.payloads_at_call + 10;
      case Outcome::kUntouchedOrReconnected:
        return c.payloads.size() >= c.payloads_at_call + 10 &&
               (stats.transfers_started == 1 || c.last_stream_size() >= 3);
      case Outcome::kRestarted:
      case Outcome::kReconnected:
        return stats.transfers_started >= 2 && !c.payloads.empty() &&
               c.payload_transfers.back() >= 2 && c.last_stream_size() >= 5;
      case Outcome::kReported:
        return !c.errors.empty();
      case Outcome::kDestroyed:
      case Outcome::kDisconnected:
        return true;
    }
    return false;
  }

  // Every transfer's payloads are frames 0, 1, 2, ... of one response, transfer after transfer.
  static void expect_streams(const Client& c) {
    std::size_t sequence = 0;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      if (i > 0 && c.payload_transfers[i] != c.payload_transfers[i - 1]) {
        EXPECT_GT(c.payload_transfers[i], c.payload_transfers[i - 1]) << "payload " << i;
        sequence = 0;
      }
      EXPECT_EQ(sim::verify_payload(kSeed, sequence++, c.payloads[i]), "") << "payload " << i;
    }
  }

  // The device's first request ended with the client going away.
  static void expect_closed_by_client(const Client& c) {
    const std::vector<SimRequest> requests = c.device->wait_for_requests(1, 5s);
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].end, "client_closed");
  }

  void expect_outcome(const Client& c, Outcome outcome, int code) {
    SCOPED_TRACE(std::string(c.name) + " " + kOutcomeNames[static_cast<int>(outcome)]);
    expect_streams(c);
    const ConsumerStats stats = c.stats();
    const auto untouched = [&] {
      EXPECT_EQ(stats.transfers_started, 1u);
      EXPECT_EQ(stats.reconnect_attempts, 0u);
      EXPECT_EQ(stats.state, ConnectionState::kStreaming);
      EXPECT_EQ(c.states, (std::vector{ConnectionState::kConnecting, ConnectionState::kStreaming}));
      EXPECT_TRUE(c.lines.empty()) << c.lines.front();
      EXPECT_GE(c.payloads.size(), c.payloads_at_call + 10);
      EXPECT_TRUE(c.device->requests().empty()) << "its connection dropped";
    };
    switch (outcome) {
      case Outcome::kUntouched:
        untouched();
        break;
      case Outcome::kUntouchedOrReconnected:
        if (stats.transfers_started == 1) {
          untouched();
          break;
        }
        EXPECT_EQ(stats.last_failure.kind, FailureKind::kNoMemory);
        EXPECT_EQ(stats.last_failure.code, kErrorNoMemory);
        EXPECT_GE(stats.reconnect_attempts, 1u);
        EXPECT_EQ(stats.state, ConnectionState::kStreaming);
        EXPECT_GE(c.last_stream_size(), 3u);
        break;
      case Outcome::kDestroyed:
        EXPECT_TRUE(c.destroyed);
        EXPECT_EQ(c.payloads.size(), c.payloads_at_call);
        expect_closed_by_client(c);
        EXPECT_TRUE(sockets_to(c.device->port()).empty());
        break;
      case Outcome::kDisconnected:
        EXPECT_EQ(stats.state, ConnectionState::kIdle);
        EXPECT_EQ(c.states, (std::vector{ConnectionState::kConnecting, ConnectionState::kStreaming,
                                         ConnectionState::kIdle}));
        EXPECT_EQ(c.payloads.size(), c.payloads_at_call);
        EXPECT_EQ(stats.transfers_started, 1u);
        EXPECT_TRUE(c.lines.empty()) << c.lines.front();
        expect_closed_by_client(c);
        EXPECT_TRUE(sockets_to(c.device->port()).empty());
        break;
      case Outcome::kRestarted:
        EXPECT_EQ(stats.transfers_started, 2u);
        EXPECT_EQ(stats.reconnect_attempts, 0u);
        EXPECT_EQ(c.states,
                  (std::vector{ConnectionState::kConnecting, ConnectionState::kStreaming,
                               ConnectionState::kConnecting, ConnectionState::kStreaming}));
        EXPECT_TRUE(c.lines.empty()) << c.lines.front();
        // Nothing of the first transfer after the call, the second from its first frame.
        for (std::size_t i = 0; i < c.payloads.size(); ++i) {
          EXPECT_EQ(c.payload_transfers[i], i < c.payloads_at_call ? 1u : 2u) << "payload " << i;
        }
        EXPECT_GE(c.last_stream_size(), 5u);
        expect_closed_by_client(c);
        break;
      case Outcome::kReconnected:
        EXPECT_GE(stats.transfers_started, 2u);
        EXPECT_GE(stats.reconnect_attempts, 1u);
        EXPECT_EQ(stats.state, ConnectionState::kStreaming);
        if (code != kAnyKind) {
          EXPECT_EQ(static_cast<int>(stats.last_failure.kind), code);
        }
        EXPECT_GE(c.last_stream_size(), 5u);
        EXPECT_GE(c.device->wait_for_requests(1, 5s).size(), 1u);
        break;
      case Outcome::kReported:
        ASSERT_EQ(c.errors.size(), 1u);
        EXPECT_EQ(c.errors[0].code, code) << c.errors[0].text;
        EXPECT_EQ(stats.state, ConnectionState::kFailed);
        EXPECT_EQ(stats.transfers_started, c.transfers_at_report) << "a transfer after the report";
        break;
    }
    if (outcome != Outcome::kReported) {
      EXPECT_TRUE(c.errors.empty()) << c.errors.front().text;
    }
  }

  fault::Reset reset_;
  std::vector<std::unique_ptr<DeviceSim>> devices_;
  std::unique_ptr<Client> a_, b_, c_, added_;
  bool called_ = false;
};

TEST_P(IsolationTest, EveryOtherConsumerSeesOnlyWhatWasAskedOfIt) {
  const Row& row = GetParam();
  DeviceSim& a_device = start_device(row.a_scenario);
  DeviceSim& b_device = start_device("frames inf");
  DeviceSim& c_device = start_device("frames inf");
  b_ = make_client("B", b_device, 3, 200ms, kDefaultFrameTimeout);
  c_ = make_client("C", c_device, 3, 200ms, kDefaultFrameTimeout);
  b_->consumer->connect();
  c_->consumer->connect();
  const auto streaming = [](const Client& c) {
    return c.payloads.size() >= 2 && !c.states.empty() &&
           c.states.back() == ConnectionState::kStreaming;
  };
  ASSERT_TRUE(run_until([&] { return streaming(*b_) && streaming(*c_); }, 10s));

  a_ = make_client("A", a_device, row.a_attempts, 100ms, row.a_frame_timeout);
  install_hook(row);
  note_call();
  if (row.hook == Hook::kNone && row.oom_transfer == 0) called_ = true;
  a_->consumer->connect();

  if (row.oom_transfer != 0) {
    std::vector<int> sockets;
    ASSERT_TRUE(run_until(
        [&] {
          if (a_->stats().transfers_started != row.oom_transfer ||
              a_->payloads.size() < row.oom_after_frames) {
            return false;
          }
          sockets = sockets_to(a_device.port());
          return sockets.size() == 1;
        },
        10s));
    fault::fail_next("curl_multi_socket_action", CURLM_OUT_OF_MEMORY, 0, 1, sockets[0]);
    call(Call::kNone);
  }

  ASSERT_TRUE(run_until(
      [&] {
        if (!called_) return false;
        if (row.oom_transfer != 0 && fault::failures("curl_multi_socket_action") == 0) {
          return false;
        }
        if (!reached(*a_, row.a) || !reached(*b_, row.b) || !reached(*c_, row.c)) return false;
        return !added_ || reached(*added_, Outcome::kUntouched);
      },
      20s))
      << "called: " << called_;
  // Long enough for a timer or a reconnection that should not be there to show.
  run_for(1000ms);

  expect_outcome(*a_, row.a, row.a_code);
  expect_outcome(*b_, row.b, 0);
  expect_outcome(*c_, row.c, 0);
  if (added_) expect_outcome(*added_, Outcome::kUntouched, 0);
  if (row.oom_transfer != 0) {
    EXPECT_EQ(fault::failures("curl_multi_socket_action"), 1);
  }

  // Nothing is left behind: no connection to any device, no source in the loop.
  for (Client* client : clients()) client->consumer.reset();
  for (const auto& device : devices_) {
    EXPECT_TRUE(sockets_to(device->port()).empty()) << "port " << device->port();
  }
  EXPECT_TRUE(freed_by_last_unref(std::move(loop_)));
}

INSTANTIATE_TEST_SUITE_P(Rows, IsolationTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wenvo::test
