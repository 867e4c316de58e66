// SPDX-License-Identifier: MIT
// Runs many Consumers through their whole life on one loop against the simulator, for a
// memory checker to watch: construct, connect, stream, reconnect after ended responses,
// refuse invalid frames, disconnect, and destroy from outside and from inside callbacks,
// the data and the log callback; connect and disconnect from the log callback; and calls
// on other consumers of the loop (destroy, disconnect, restart, create, destroy itself too)
// from the data, state, error and log callback.
//
//   wenvo-reliability-churn [ROUNDS]
//
// Exits 0 when every consumer saw what its device sent, 1 otherwise.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device_sim.h"
#include "payload.h"
#include "reliability_support.h"
#include "wenvo/consumer.h"

namespace {

using namespace std::chrono_literals;
using wenvo::Consumer;
using wenvo::test::DeviceSim;
using wenvo::test::Recorder;

constexpr std::uint64_t kSeed = 3;
int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "churn: FAILED: %s\n", what.c_str());
  ++failures;
}

struct Client {
  std::unique_ptr<Consumer> consumer;
  Recorder recorder;
  // A call made from the log callback: the payloads and transfers seen when it was made.
  bool called = false;
  std::size_t payloads_at_call = 0;
  std::uint64_t transfers_at_call = 0;
};

enum class LogCall { kDisconnect, kConnect, kDestroy };

// Makes `call` from the log callback on the first line that starts with `prefix`.
void call_from_log(Client& client, const std::string& prefix, LogCall call) {
  client.consumer->set_log_callback([&client, prefix, call](int, const char* line) {
    if (client.called || std::string(line).rfind(prefix, 0) != 0) return;
    client.called = true;
    client.payloads_at_call = client.recorder.payloads.size();
    client.transfers_at_call = client.consumer->stats().transfers_started;
    switch (call) {
      case LogCall::kDisconnect:
        client.consumer->disconnect();
        break;
      case LogCall::kConnect:
        client.consumer->connect();
        break;
      case LogCall::kDestroy:
        client.consumer.reset();
        break;
    }
  });
}

std::unique_ptr<Client> make_client(sd_event* loop, const DeviceSim& sim, bool tls = false) {
  auto client = std::make_unique<Client>();
  client->consumer = std::make_unique<Consumer>(loop);
  client->consumer->set_host("127.0.0.1", sim.port(), "admin", "secret", "");
  if (tls) {
    client->consumer->set_use_tls(true);
    client->consumer->set_verify_tls(false);
  }
  client->recorder.attach(*client->consumer);
  client->consumer->connect();
  return client;
}

bool payloads_at_least(const std::vector<std::unique_ptr<Client>>& clients, std::size_t n) {
  for (const auto& client : clients) {
    if (client->recorder.payloads.size() < n) return false;
  }
  return true;
}

void verify_stream(const Client& client, std::uint64_t frames_per_response, const char* what) {
  const auto& payloads = client.recorder.payloads;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::string error =
        wenvo::sim::verify_payload(kSeed, i % frames_per_response, payloads[i]);
    check(error.empty(), std::string(what) + ": " + error);
  }
}

// Calls from the log callback on the lines written before a delivery ("Receiving data
// again ...", on the ending device) and before a reconnection ("No frames received ...", on
// the silent one): the application's call wins.
void log_callback_calls(sd_event* loop, const DeviceSim& ending, const DeviceSim& silent) {
  struct Line {
    const DeviceSim& sim;
    const char* prefix;
    std::uint64_t frames_per_response;
  };
  const Line lines[] = {{ending, "Receiving data again", 3}, {silent, "No frames received", 2}};
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<LogCall> calls;
  for (const Line& line : lines) {
    for (const LogCall call : {LogCall::kDisconnect, LogCall::kConnect, LogCall::kDestroy}) {
      auto client = std::make_unique<Client>();
      client->consumer = std::make_unique<Consumer>(loop);
      client->consumer->set_host("127.0.0.1", line.sim.port(), "admin", "secret", "");
      client->consumer->set_reconnect_policy(3, 100ms);
      client->consumer->set_frame_timeout(300ms);
      client->recorder.attach(*client->consumer);
      call_from_log(*client, line.prefix, call);
      client->consumer->connect();
      clients.push_back(std::move(client));
      calls.push_back(call);
    }
  }
  auto all_called = [&] {
    for (const auto& client : clients) {
      if (!client->called) return false;
    }
    return true;
  };
  check(wenvo::test::run_until(loop, all_called, 60s), "every log callback made its call");
  // The reconnected ones stream again; the others stay as their call left them.
  auto reconnected_streams = [&] {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (calls[i] != LogCall::kConnect) continue;
      if (clients[i]->recorder.payloads.size() < clients[i]->payloads_at_call + 2) return false;
    }
    return true;
  };
  check(wenvo::test::run_until(loop, reconnected_streams, 60s),
        "connected from the log callback, streaming again");
  wenvo::test::run_for(loop, 200ms);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const Client& client = *clients[i];
    const std::string what = "log call " + std::to_string(i);
    verify_stream(client, lines[i / 3].frames_per_response, what.c_str());
    check(client.recorder.errors.empty(), what + ": no error reported");
    switch (calls[i]) {
      case LogCall::kDisconnect:
        check(client.recorder.payloads.size() == client.payloads_at_call,
              what + ": nothing delivered after disconnect()");
        check(client.consumer->stats().transfers_started == client.transfers_at_call,
              what + ": no transfer after disconnect()");
        check(client.consumer->stats().state == wenvo::ConnectionState::kIdle,
              what + ": idle after disconnect()");
        break;
      case LogCall::kConnect:
        check(client.consumer->stats().transfers_started > client.transfers_at_call,
              what + ": a new transfer after connect()");
        break;
      case LogCall::kDestroy:
        check(client.consumer == nullptr, what + ": destroyed from its log callback");
        check(client.recorder.payloads.size() == client.payloads_at_call,
              what + ": nothing delivered after the destruction");
        break;
    }
  }
}

// Consumers that share the loop and call each other from their callbacks. Every peer checks
// its own stream on every callback: no callback once destroyed, each payload the device's
// and in order, a restart at sequence 0 only with a new transfer.
struct Peer {
  std::unique_ptr<Consumer> consumer;
  std::string name;
  std::size_t payloads = 0;
  std::uint64_t next_seq = 0;
  std::uint64_t transfers_at_last_payload = 0;
  std::vector<int> errors;
  // The first sequence number delivered after `mark` was set (UINT64_MAX: none yet).
  bool marked = false;
  std::size_t payloads_at_mark = 0;
  std::uint64_t transfers_at_mark = 0;
  std::uint64_t first_seq_after_mark = UINT64_MAX;
  std::function<void()> on_payload;

  void mark() {
    marked = true;
    payloads_at_mark = payloads;
    transfers_at_mark = consumer ? consumer->stats().transfers_started : 0;
  }
  // Run first in every callback.
  bool alive(const char* callback) {
    check(consumer != nullptr, name + ": " + callback + " callback after the destruction");
    return consumer != nullptr;
  }
};

using Peers = std::vector<std::unique_ptr<Peer>>;

Peer& add_peer(Peers& peers, sd_event* loop, const DeviceSim& sim, std::string name) {
  peers.push_back(std::make_unique<Peer>());
  Peer& peer = *peers.back();
  peer.name = std::move(name);
  peer.consumer = std::make_unique<Consumer>(loop);
  peer.consumer->set_host("127.0.0.1", sim.port(), "admin", "secret", "");
  peer.consumer->set_reconnect_policy(3, 100ms);
  peer.consumer->set_frame_timeout(300ms);
  peer.consumer->set_data_callback([&peer](const unsigned char* data, size_t size) {
    if (!peer.alive("data")) return;
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const std::uint64_t transfers = peer.consumer->stats().transfers_started;
    const std::uint64_t seq =
        size >= wenvo::sim::kPayloadHeaderSize
            ? wenvo::sim::load_u64_le(reinterpret_cast<const std::uint8_t*>(data))
            : UINT64_MAX;
    const bool restarted = seq == 0 && transfers > peer.transfers_at_last_payload;
    check(seq == peer.next_seq || restarted, peer.name + ": payload " + std::to_string(seq) +
                                                 " after " + std::to_string(peer.next_seq) +
                                                 " in transfer " + std::to_string(transfers));
    const std::string error = wenvo::sim::verify_payload(kSeed, seq, payload);
    check(error.empty(), peer.name + ": " + error);
    if (peer.marked && peer.first_seq_after_mark == UINT64_MAX) peer.first_seq_after_mark = seq;
    peer.next_seq = seq + 1;
    peer.transfers_at_last_payload = transfers;
    ++peer.payloads;
    if (peer.on_payload) peer.on_payload();
  });
  peer.consumer->set_error_callback([&peer](int code, const char*) {
    if (peer.alive("error")) peer.errors.push_back(code);
  });
  peer.consumer->set_log_callback([&peer](int, const char*) { peer.alive("log"); });
  peer.consumer->set_state_callback([&peer](wenvo::ConnectionState) { peer.alive("state"); });
  return peer;
}

enum class Trigger { kData, kState, kError, kLog };
enum class CrossCall {
  kDestroyOthers,
  kDisconnectOthers,
  kRestartOthers,  // disconnect() and connect()
  kConnectOthers,  // connect() alone, which replaces the running transfer
  kCreate,
  kDestroyAll,
};

struct CrossCase {
  Trigger trigger = Trigger::kData;
  CrossCall call = CrossCall::kDestroyOthers;
  Peer* caller = nullptr;
  std::vector<Peer*> others;  // two streaming peers the caller acts on
  std::vector<Peer*> created;
  bool called = false;
  std::size_t caller_payloads_at_call = 0;
  std::string name;
};

// The caller's call on the others, made once from the callback its trigger names.
void make_cross_call(CrossCase& c, Peers& peers, sd_event* loop, const DeviceSim& streaming) {
  if (c.called) return;
  c.called = true;
  c.caller_payloads_at_call = c.caller->payloads;
  for (Peer* other : c.others) other->mark();
  switch (c.call) {
    case CrossCall::kDestroyOthers:
      for (Peer* other : c.others) other->consumer.reset();
      break;
    case CrossCall::kDisconnectOthers:
      for (Peer* other : c.others) other->consumer->disconnect();
      break;
    case CrossCall::kRestartOthers:
      for (Peer* other : c.others) {
        other->consumer->disconnect();
        other->consumer->connect();
      }
      break;
    case CrossCall::kConnectOthers:
      for (Peer* other : c.others) other->consumer->connect();
      break;
    case CrossCall::kCreate:
      for (int i = 0; i < 2; ++i) {
        Peer& created = add_peer(peers, loop, streaming, c.name + " created " + std::to_string(i));
        created.consumer->connect();
        c.created.push_back(&created);
      }
      break;
    case CrossCall::kDestroyAll:
      for (Peer* other : c.others) other->consumer.reset();
      c.caller->consumer.reset();
      break;
  }
}

// Every trigger times every call.
std::vector<CrossCase> cross_cases() {
  std::vector<CrossCase> cases;
  for (const Trigger trigger : {Trigger::kData, Trigger::kState, Trigger::kError, Trigger::kLog}) {
    for (const CrossCall call :
         {CrossCall::kDestroyOthers, CrossCall::kDisconnectOthers, CrossCall::kRestartOthers,
          CrossCall::kConnectOthers, CrossCall::kCreate, CrossCall::kDestroyAll}) {
      CrossCase c;
      c.trigger = trigger;
      c.call = call;
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

// Makes the case's call from the caller's callback that its trigger names.
void arm_trigger(CrossCase& c, Peers& peers, sd_event* loop, const DeviceSim& streaming) {
  Peer& caller = *c.caller;
  auto call = [&c, &peers, loop, &streaming] { make_cross_call(c, peers, loop, streaming); };
  switch (c.trigger) {
    case Trigger::kData:
      caller.on_payload = [&caller, call] {
        if (caller.payloads == 5) call();
      };
      break;
    case Trigger::kState:
      caller.consumer->set_state_callback([&caller, call](wenvo::ConnectionState state) {
        if (caller.alive("state") && state == wenvo::ConnectionState::kStreaming) call();
      });
      break;
    case Trigger::kError:
      caller.consumer->set_error_callback([&caller, call](int code, const char*) {
        if (!caller.alive("error")) return;
        caller.errors.push_back(code);
        call();
      });
      break;
    case Trigger::kLog:
      caller.consumer->set_log_callback([&caller, call](int, const char* line) {
        if (caller.alive("log") && std::string_view(line).rfind("No frames received", 0) == 0)
          call();
      });
      break;
  }
}

bool streams_on(const Peer* peer) { return peer->payloads >= peer->payloads_at_mark + 3; }

// What streams after the case's call streams on: restarted and created peers, the others of
// the cases that left them alone and the caller on the streaming device.
bool streams_on_after_call(const CrossCase& c) {
  const bool others_go_on = c.call == CrossCall::kRestartOthers ||
                            c.call == CrossCall::kConnectOthers || c.call == CrossCall::kCreate;
  if (others_go_on && !std::all_of(c.others.begin(), c.others.end(), streams_on)) return false;
  for (const Peer* created : c.created) {
    if (created->payloads < 3) return false;
  }
  const bool caller_streams =
      c.caller->consumer && c.trigger != Trigger::kError && c.trigger != Trigger::kLog;
  return !caller_streams || c.caller->payloads >= c.caller_payloads_at_call + 3;
}

// One of the others after the case's call.
void check_other(const CrossCase& c, const Peer* other) {
  const std::string what = other->name + ": ";
  check(other->errors.empty(), what + "no error reported");
  switch (c.call) {
    case CrossCall::kDestroyOthers:
    case CrossCall::kDestroyAll:
      check(other->consumer == nullptr, what + "destroyed");
      check(other->payloads == other->payloads_at_mark, what + "nothing after the destruction");
      break;
    case CrossCall::kDisconnectOthers:
      check(other->payloads == other->payloads_at_mark, what + "nothing after disconnect()");
      check(other->consumer->stats().state == wenvo::ConnectionState::kIdle, what + "idle");
      check(other->consumer->stats().transfers_started == other->transfers_at_mark,
            what + "no transfer after disconnect()");
      break;
    case CrossCall::kRestartOthers:
    case CrossCall::kConnectOthers:
      check(other->first_seq_after_mark == 0, what + "a new stream after connect()");
      check(other->consumer->stats().transfers_started == other->transfers_at_mark + 1,
            what + "one transfer after connect()");
      break;
    case CrossCall::kCreate:
      check(streams_on(other), what + "streams on beside the created ones");
      break;
  }
}

void check_cross_case(const CrossCase& c) {
  const Peer& caller = *c.caller;
  check(c.trigger == Trigger::kError
            ? caller.errors == std::vector<int>{wenvo::test::expected::kProtocolCode}
            : caller.errors.empty(),
        c.name + ": the caller's reports");
  check((caller.consumer == nullptr) == (c.call == CrossCall::kDestroyAll),
        c.name + ": the caller destroyed only by its own call");
  for (const Peer* other : c.others) check_other(c, other);
  for (const Peer* created : c.created) {
    check(created->payloads >= 3 && created->errors.empty(), created->name + ": streams");
  }
}

// Every trigger (the caller's data, state, error and log callback) times every call on two
// other consumers of the loop, all at once: destroy them, disconnect them, restart them
// (disconnect() and connect(), or connect() alone), create and connect new ones, destroy them
// and the caller itself.
void cross_consumer_calls(sd_event* loop, const DeviceSim& streaming, const DeviceSim& invalid,
                          const DeviceSim& silent) {
  Peers peers;
  std::vector<CrossCase> cases = cross_cases();
  // Complete before any callback points into it.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    CrossCase& c = cases[i];
    c.name = "cross case " + std::to_string(i);
    const DeviceSim& device = c.trigger == Trigger::kError ? invalid
                              : c.trigger == Trigger::kLog ? silent
                                                           : streaming;
    c.caller = &add_peer(peers, loop, device, c.name + " caller");
    for (int k = 0; k < 2; ++k) {
      c.others.push_back(&add_peer(peers, loop, streaming, c.name + " other " + std::to_string(k)));
    }
    arm_trigger(c, peers, loop, streaming);
  }
  for (CrossCase& c : cases) {
    for (Peer* other : c.others) other->consumer->connect();
  }
  // The calls land on streams that run.
  auto others_stream = [&] {
    return std::all_of(cases.begin(), cases.end(), [](const CrossCase& c) {
      return std::all_of(c.others.begin(), c.others.end(),
                         [](const Peer* other) { return other->payloads > 0; });
    });
  };
  check(wenvo::test::run_until(loop, others_stream, 60s), "the others stream");
  for (CrossCase& c : cases) c.caller->consumer->connect();

  auto all_called = [&] {
    return std::all_of(cases.begin(), cases.end(), [](const CrossCase& c) { return c.called; });
  };
  check(wenvo::test::run_until(loop, all_called, 60s), "every cross call was made");
  auto streaming_again = [&] {
    return std::all_of(cases.begin(), cases.end(), streams_on_after_call);
  };
  check(wenvo::test::run_until(loop, streaming_again, 60s), "streams on after the cross calls");
  wenvo::test::run_for(loop, 200ms);

  for (const CrossCase& c : cases) check_cross_case(c);
  // Everything left goes at once, with transfers running.
  peers.clear();
  wenvo::test::run_for(loop, 50ms);
}

void round(sd_event* loop, const DeviceSim& streaming, const DeviceSim& steady,
           const DeviceSim& ending, const DeviceSim& invalid, const DeviceSim& tls,
           const DeviceSim& silent) {
  // Long streams, ended by disconnect() or by destruction.
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < 4; ++i) streams.push_back(make_client(loop, streaming));
  check(wenvo::test::run_until(
            loop, [&] { return payloads_at_least(streams, 5); }, 60s),
        "streaming clients got their frames");
  for (const auto& client : streams) {
    verify_stream(*client, UINT64_MAX, "stream");
    check(client->recorder.errors.empty(), "stream reported no error");
  }
  streams[0]->consumer->disconnect();
  streams[1]->consumer.reset();
  // From inside the data callback: disconnect, then destroy.
  streams[2]->recorder.on_payload = [c = streams[2].get()](const std::string&) {
    c->consumer->disconnect();
  };
  streams[3]->recorder.on_payload = [c = streams[3].get()](const std::string&) {
    c->consumer.reset();
  };
  wenvo::test::run_until(
      loop, [&] { return streams[3]->consumer == nullptr; }, 30s);
  check(streams[3]->consumer == nullptr, "destroyed from its data callback");

  // Responses that end after three frames: every consumer reconnects a second later.
  std::vector<std::unique_ptr<Client>> reconnecting;
  for (int i = 0; i < 3; ++i) reconnecting.push_back(make_client(loop, ending));
  check(wenvo::test::run_until(
            loop, [&] { return payloads_at_least(reconnecting, 6); }, 60s),
        "reconnecting clients streamed twice");
  for (const auto& client : reconnecting) verify_stream(*client, 3, "reconnect");

  // Invalid frames: reported, then reconnected by hand from outside the callbacks.
  std::vector<std::unique_ptr<Client>> refused;
  for (int i = 0; i < 2; ++i) refused.push_back(make_client(loop, invalid));
  auto all_refused = [&](std::size_t n) {
    for (const auto& client : refused) {
      if (client->recorder.errors.size() < n) return false;
    }
    return true;
  };
  check(wenvo::test::run_until(
            loop, [&] { return all_refused(1); }, 30s),
        "invalid frame reported");
  for (const auto& client : refused) client->consumer->connect();
  check(wenvo::test::run_until(
            loop, [&] { return all_refused(2); }, 30s),
        "invalid frame reported again");
  for (const auto& client : refused) {
    const Recorder& r = client->recorder;
    check(r.errors.size() == 2 && r.errors[0].code == wenvo::test::expected::kProtocolCode &&
              r.errors[1].code == wenvo::test::expected::kProtocolCode,
          "invalid frames reported: " + std::to_string(r.errors.size()) + " reports, first code " +
              std::to_string(r.errors.empty() ? 0 : r.errors[0].code));
    check(r.payloads.size() == 4,
          "frames before the invalid ones: " + std::to_string(r.payloads.size()) + ", expected 4");
  }

  // TLS: the handshake and its teardown.
  std::vector<std::unique_ptr<Client>> secure;
  secure.push_back(make_client(loop, tls, true));
  check(wenvo::test::run_until(
            loop, [&] { return payloads_at_least(secure, 3); }, 60s),
        "TLS client got its frames");
  verify_stream(*secure[0], UINT64_MAX, "tls");

  log_callback_calls(loop, ending, silent);
  cross_consumer_calls(loop, steady, invalid, silent);

  // Everything left goes at once, with transfers running and reconnections pending.
  streams.clear();
  reconnecting.clear();
  refused.clear();
  secure.clear();
  wenvo::test::run_for(loop, 50ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  try {
    const wenvo::test::TempDir dir("wenvo-churn");
    const wenvo::test::TestCertificates certs = wenvo::test::make_test_certificates(dir.path());
    const std::vector<std::string> common = {"--seed", std::to_string(kSeed), "--payload-size",
                                             "100-300"};
    auto with = [&](std::vector<std::string> extra) {
      extra.insert(extra.begin(), common.begin(), common.end());
      return extra;
    };
    const DeviceSim streaming(with({"--rate", "100"}));
    // Slower, for the many consumers of the cross calls (the memory checker runs them too).
    const DeviceSim steady(with({"--rate", "20"}));
    const DeviceSim ending(with({"--rate", "0", "--frames", "3"}));
    DeviceSim::Options invalid_options;
    invalid_options.args = with({});
    invalid_options.scenario = "frames 2 rate 0; invalid; silence";
    const DeviceSim invalid(invalid_options);
    DeviceSim::Options silent_options;
    silent_options.args = with({"--rate", "100"});
    silent_options.scenario = "frames 2; silence";
    const DeviceSim silent(silent_options);
    const DeviceSim tls(
        with({"--rate", "100", "--tls-cert", certs.server_cert, "--tls-key", certs.server_key}));

    wenvo::test::LoopPtr loop = wenvo::test::new_loop();
    for (int i = 0; i < rounds; ++i) {
      round(loop.get(), streaming, steady, ending, invalid, tls, silent);
      std::printf("churn: round %d of %d done, %d failure(s)\n", i + 1, rounds, failures);
      std::fflush(stdout);
    }
    check(wenvo::test::freed_by_last_unref(std::move(loop)), "no source left in the loop");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "churn: %s\n", e.what());
    return 1;
  }
  std::printf("churn: %s\n", failures == 0 ? "all checks passed" : "FAILED");
  return failures == 0 ? 0 : 1;
}
