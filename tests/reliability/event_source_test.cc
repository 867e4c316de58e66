// SPDX-License-Identifier: MIT
// Corner cases of the bridge between libcurl's socket and timer callbacks and sd-event that
// other integrations are known to get wrong, tried with crafted callback sequences and
// against the simulator. Under the sanitizer build these paths also prove free of
// use-after-free.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "consumer_impl.h"
#include "device_sim.h"
#include "device_url.h"
#include "payload.h"
#include "reference_codec.h"
#include "reliability_support.h"

namespace wenvo::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSeed = 9;

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// Gives `engine` the simulator's URL and callbacks that record into `recorder`.
void configure(ConsumerImpl& engine, const DeviceSim& sim, Recorder& recorder) {
  engine.replace_url(device_url("127.0.0.1", sim.port()));
  engine.replace_data_callback(recorder.data_callback());
  engine.replace_error_callback(recorder.error_callback());
}

void start_transfer(ConsumerImpl& engine) {
  engine.reset_connection();
  engine.connect();
}

// Socket callback calls as libcurl made them, recorded on the way to the engine's.
struct SocketCall {
  curl_socket_t fd;
  int what;
  std::uint64_t transfer;  // transfers_started when the call came
  bool destroying;
};
std::vector<SocketCall> socket_calls;
bool destroying = false;

const ConsumerImpl* recorded_engine = nullptr;

int recording_socket_callback(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp) {
  // Once the engine is being destroyed it may be gone: the loop's bridge, which it shared,
  // can outlive it and clean the multi handle up later.
  const ConsumerImpl* const engine = destroying ? nullptr : recorded_engine;
  socket_calls.push_back({fd, what, engine ? engine->stats().transfers_started : 0, destroying});
  return LoopBridge::socket_callback(easy, fd, what, userp, socketp);
}

void record_socket_calls(ConsumerImpl& engine) {
  recorded_engine = &engine;
  socket_calls.clear();
  destroying = false;
  ASSERT_EQ(curl_multi_setopt(engine.TEST_bridge().multi(), CURLMOPT_SOCKETFUNCTION,
                              &recording_socket_callback),
            CURLM_OK);
}

class EventSourceTest : public ::testing::Test {
 protected:
  // The loop opens its clock's timer descriptor with the first time source and keeps it;
  // an engine made and dropped here puts that into the baselines.
  EventSourceTest() { ConsumerImpl warm_up(loop_.get()); }

  LoopPtr loop_ = new_loop();
  Recorder recorder_;
};

TEST_F(EventSourceTest, RemovalOfADescriptorNeverAnnouncedChangesNothing) {
  DeviceSim sim({"--seed", std::to_string(kSeed), "--rate", "50"});
  ConsumerImpl engine(loop_.get());
  configure(engine, sim, recorder_);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const FdCloser a{pair[0]}, b{pair[1]};
  const int registrations = epoll_registrations(loop_.get());

  // An open descriptor, a number that is not open at all, and one removed twice.
  EXPECT_EQ(LoopBridge::socket_callback(nullptr, pair[0], CURL_POLL_REMOVE, &engine.TEST_bridge(),
                                        nullptr),
            0);
  EXPECT_EQ(
      LoopBridge::socket_callback(nullptr, 4000, CURL_POLL_REMOVE, &engine.TEST_bridge(), nullptr),
      0);
  ASSERT_EQ(
      LoopBridge::socket_callback(nullptr, pair[1], CURL_POLL_IN, &engine.TEST_bridge(), nullptr),
      0);
  EXPECT_EQ(LoopBridge::socket_callback(nullptr, pair[1], CURL_POLL_REMOVE, &engine.TEST_bridge(),
                                        nullptr),
            0);
  EXPECT_EQ(LoopBridge::socket_callback(nullptr, pair[1], CURL_POLL_REMOVE, &engine.TEST_bridge(),
                                        nullptr),
            0);
  EXPECT_TRUE(engine.TEST_bridge().sockets().empty());
  EXPECT_EQ(epoll_registrations(loop_.get()), registrations);

  // The engine still streams afterwards.
  start_transfer(engine);
  ASSERT_TRUE(run_until(
      loop_.get(), [&] { return recorder_.payloads.size() >= 3; }, 10s));
  EXPECT_EQ(sim::verify_payload(kSeed, 2, recorder_.payloads[2]), "");
}

// libcurl may hand out a descriptor number it has just closed to the next socket, and an
// integration that still holds a source for the old one never sees the new one's events.
struct ReuseCase {
  const char* name;
  int old_events;  // what the old socket waited for
};

class DescriptorReuseTest : public EventSourceTest,
                            public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(DescriptorReuseTest, NewSocketOnAReusedNumberGetsItsEvents) {
  ConsumerImpl engine(loop_.get());
  int first[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
  const FdCloser first_peer{first[1]};
  const int number = first[0];
  ASSERT_EQ(LoopBridge::socket_callback(nullptr, number, GetParam().old_events,
                                        &engine.TEST_bridge(), nullptr),
            0);
  ASSERT_EQ(LoopBridge::socket_callback(nullptr, number, CURL_POLL_REMOVE, &engine.TEST_bridge(),
                                        nullptr),
            0);
  close(number);

  int second[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
  const FdCloser second_socket{second[0]}, second_peer{second[1]};
  ASSERT_EQ(second[0], number) << "the kernel did not reuse the number";
  ASSERT_EQ(
      LoopBridge::socket_callback(nullptr, number, CURL_POLL_IN, &engine.TEST_bridge(), nullptr),
      0);

  ASSERT_EQ(write(second[1], "x", 1), 1);
  // The io source dispatches (level-triggered, nothing reads the byte): sd_event_run() > 0.
  EXPECT_GT(sd_event_run(loop_.get(), 200'000), 0) << "the new socket's event was lost";
  ASSERT_EQ(LoopBridge::socket_callback(nullptr, number, CURL_POLL_REMOVE, &engine.TEST_bridge(),
                                        nullptr),
            0);
  EXPECT_TRUE(engine.TEST_bridge().sockets().empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, DescriptorReuseTest,
                         ::testing::Values(ReuseCase{"SameEvents", CURL_POLL_IN},
                                           ReuseCase{"OtherEvents", CURL_POLL_OUT},
                                           ReuseCase{"BothBefore", CURL_POLL_INOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

// Against the simulator each reconnection opens a new socket, usually on the number the
// previous one had; every connection must still stream.
TEST_F(EventSourceTest, ReconnectionsOnReusedDescriptorNumbersKeepStreaming) {
  DeviceSim sim({"--seed", std::to_string(kSeed), "--rate", "0", "--frames", "2"});
  ConsumerImpl engine(loop_.get());
  configure(engine, sim, recorder_);
  ASSERT_NO_FATAL_FAILURE(record_socket_calls(engine));
  const auto reused = [&] {
    std::map<curl_socket_t, std::set<std::uint64_t>> transfers_by_fd;
    for (const SocketCall& call : socket_calls) {
      if (call.what != CURL_POLL_REMOVE) transfers_by_fd[call.fd].insert(call.transfer);
    }
    for (const auto& [fd, transfers] : transfers_by_fd) {
      if (transfers.size() > 1) return true;
    }
    return false;
  };
  // Which number a new socket gets depends on what else the process has open at that
  // moment, so the stream runs on until a number has served two connections (or for a
  // bounded number of reconnections).
  start_transfer(engine);
  ASSERT_TRUE(run_until(
      loop_.get(),
      [&] {
        return (recorder_.payloads.size() >= 8 && reused()) || recorder_.payloads.size() >= 32;
      },
      60s));
  for (std::size_t i = 0; i < recorder_.payloads.size(); ++i) {
    EXPECT_EQ(sim::verify_payload(kSeed, i % 2, recorder_.payloads[i]), "") << "payload " << i;
  }
  EXPECT_TRUE(recorder_.errors.empty());
  if (!reused()) {
    // The crafted DescriptorReuseTest cases cover the reuse itself deterministically.
    GTEST_SKIP() << "no descriptor number served two connections in 16 reconnections";
  }
}

// Teardowns made inside libcurl leave the transfer attached to the multi handle until the
// deferred cleanup; destroying the engine first makes curl_multi_cleanup close that
// connection and call the socket callback from inside the destructor.
struct CleanupCase {
  const char* name;
  bool destroy_in_error_callback;
};

class DestroyWithAttachedTransferTest : public EventSourceTest,
                                        public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(DestroyWithAttachedTransferTest, SocketCallbackDuringMultiCleanupIsHarmless) {
  DeviceSim::Options options;
  options.args = {"--seed", std::to_string(kSeed)};
  options.scenario = "frames 2 rate 0; invalid; silence";
  DeviceSim sim(options);
  const int fds = open_fd_count();
  const int registrations = epoll_registrations(loop_.get());

  auto engine = std::make_unique<ConsumerImpl>(loop_.get());
  configure(*engine, sim, recorder_);
  ASSERT_NO_FATAL_FAILURE(record_socket_calls(*engine));
  if (GetParam().destroy_in_error_callback) {
    engine->replace_error_callback(
        [&, record = recorder_.error_callback()](int code, const char* text) {
          record(code, text);
          destroying = true;
          ConsumerImpl::destroy(std::move(engine));
        });
  }
  start_transfer(*engine);
  ASSERT_TRUE(run_until(
      loop_.get(), [&] { return !recorder_.errors.empty(); }, 10s));
  ASSERT_EQ(recorder_.errors[0].text, expected::kInvalidFrameText);
  if (engine) {
    // The deferred cleanup has not run yet: the retired transfer is still attached.
    ASSERT_NE(engine->TEST_bridge().retired_count(), 0u);
    destroying = true;
    engine.reset();
  }

  bool called_while_destroying = false;
  for (const SocketCall& call : socket_calls) called_while_destroying |= call.destroying;
  EXPECT_TRUE(called_while_destroying);
  run_for(loop_.get(), 100ms);
  EXPECT_EQ(recorder_.payloads.size(), 2u);
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_EQ(epoll_registrations(loop_.get()), registrations);
  EXPECT_TRUE(freed_by_last_unref(std::move(loop_)));
}

INSTANTIATE_TEST_SUITE_P(Cases, DestroyWithAttachedTransferTest,
                         ::testing::Values(CleanupCase{"FromOutside", false},
                                           CleanupCase{"FromTheErrorCallback", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes libcurl still has for a transfer the frame loop tore down reach nobody, and do not
// count as data of a new connection.
TEST_F(EventSourceTest, WriteCallbackAfterTheFrameLoopToreTheTransferDown) {
  ConsumerImpl engine(loop_.get());
  engine.replace_data_callback(recorder_.data_callback());
  engine.replace_error_callback(recorder_.error_callback());
  engine.TEST_set_transfer(CurlEasyPtr(curl_easy_init()));
  const auto write = body_write_function();

  std::string bytes = test::encode_frame("before") + std::string("\x02\x00\x00\x00\x0a\x05", 6);
  ASSERT_EQ(write(bytes.data(), 1, bytes.size(), &engine), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(recorder_.errors.size(), 1u);
  EXPECT_EQ(recorder_.errors[0].text, expected::kInvalidFrameText);
  ASSERT_FALSE(engine.TEST_transfer());

  // As if reconnection attempts had been counted meanwhile: late bytes must not clear them.
  engine.TEST_set_reconnect_attempts(3);
  std::string late = test::encode_frame("late") + test::encode_frame("later");
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, late.size()}) {
    std::string piece = late.substr(0, cut);
    EXPECT_EQ(write(piece.data(), 1, piece.size(), &engine), static_cast<ssize_t>(piece.size()));
  }
  ASSERT_EQ(recorder_.payloads.size(), 1u);
  EXPECT_EQ(recorder_.payloads[0], "before");
  EXPECT_EQ(recorder_.errors.size(), 1u);
  EXPECT_EQ(engine.TEST_reconnect_attempts(), 3);
  EXPECT_TRUE(engine.TEST_receive_buffer().empty());
  EXPECT_FALSE(engine.TEST_first_data_time());
}

// The same through libcurl: several chunks of the response follow the invalid frame, so the
// write callback can be called again within the same socket action.
TEST_F(EventSourceTest, ChunksAfterAnInvalidFrameNeverReachTheApplication) {
  std::string tail;
  for (int i = 0; i < 3; ++i) tail += test::encode_frame("late");
  std::string hex_tail;
  for (const unsigned char c : tail) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex_tail += digits;
  }
  DeviceSim::Options options;
  options.args = {"--seed", std::to_string(kSeed)};
  options.scenario = "frames 1 rate 0; invalid; hex " + hex_tail + "; hex " + hex_tail +
                     "; frames 5 rate 0; silence";
  DeviceSim sim(options);
  ConsumerImpl engine(loop_.get());
  configure(engine, sim, recorder_);
  start_transfer(engine);
  ASSERT_TRUE(run_until(
      loop_.get(), [&] { return !recorder_.errors.empty(); }, 10s));
  run_for(loop_.get(), 300ms);
  ASSERT_EQ(recorder_.payloads.size(), 1u);
  EXPECT_EQ(sim::verify_payload(kSeed, 0, recorder_.payloads[0]), "");
  EXPECT_EQ(recorder_.errors.size(), 1u);
  EXPECT_EQ(engine.TEST_bridge().retired_count(), 0u) << "the deferred cleanup did not run";
  EXPECT_EQ(engine.stats().transfers_started, 1u);
}

// A Consumer destroyed before its loop ever dispatched leaves nothing behind: no request
// goes out and no source stays in the loop.
struct EarlyDestroyCase {
  const char* name;
  int connects;  // each later one retires the previous transfer
  bool disconnect;
};

class DestroyedBeforeTheLoopRanTest : public EventSourceTest,
                                      public ::testing::WithParamInterface<EarlyDestroyCase> {};

TEST_P(DestroyedBeforeTheLoopRanTest, LeavesNothingInTheLoop) {
  DeviceSim sim({"--seed", std::to_string(kSeed)});
  const int fds = open_fd_count();
  {
    Consumer consumer(loop_.get());
    consumer.set_host("127.0.0.1", sim.port(), "", "", "");
    recorder_.attach(consumer);
    for (int i = 0; i < GetParam().connects; ++i) consumer.connect();
    if (GetParam().disconnect) consumer.disconnect();
  }
  EXPECT_EQ(sd_event_run(loop_.get(), 0), 0) << "a source of the destroyed consumer ran";
  run_for(loop_.get(), 200ms);
  EXPECT_TRUE(recorder_.payloads.empty());
  EXPECT_TRUE(recorder_.errors.empty());
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_TRUE(freed_by_last_unref(std::move(loop_)));
}

INSTANTIATE_TEST_SUITE_P(Cases, DestroyedBeforeTheLoopRanTest,
                         ::testing::Values(EarlyDestroyCase{"Idle", 0, false},
                                           EarlyDestroyCase{"Connected", 1, false},
                                           EarlyDestroyCase{"ConnectedTwice", 2, false},
                                           EarlyDestroyCase{"ConnectedThenDisconnected", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wenvo::test
