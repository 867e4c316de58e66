// SPDX-License-Identifier: MIT
// Reads a whole JetStream stream back through an ordered consumer (fast enough for millions
// of messages, unlike one request per message) and checks it against what the simulator's
// devices sent: per run and device, every Wenvo-Seq from 1 to the last exactly once, each
// payload the one the simulator makes for its sequence number (byte for byte), the payloads'
// numbers without a gap (so no frame the device sent is missing), and no Nats-Msg-Id twice.
#pragma once

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "payload.h"

namespace wenvo::bench {

struct StreamCheck {
  std::uint64_t messages = 0;    // read back
  std::uint64_t duplicates = 0;  // a Nats-Msg-Id, or a run's device's Wenvo-Seq, again
  std::uint64_t corrupt = 0;     // a payload that is not the simulator's for its number
  std::uint64_t missing = 0;     // Wenvo-Seq numbers, or the devices' numbers, not stored
  std::uint64_t devices = 0;     // run and device pairs
  bool clean() const { return duplicates == 0 && corrupt == 0 && missing == 0; }
};

// A connection and its JetStream context, for reading a stream back.
class StreamReader {
 public:
  explicit StreamReader(const std::string& url) {
    if (natsConnection_ConnectTo(&connection_, url.c_str()) != NATS_OK) {
      throw std::runtime_error("cannot connect to " + url);
    }
    if (natsConnection_JetStream(&context_, connection_, nullptr) != NATS_OK) {
      natsConnection_Destroy(connection_);
      throw std::runtime_error("no JetStream at " + url);
    }
  }
  ~StreamReader() {
    jsCtx_Destroy(context_);
    natsConnection_Destroy(connection_);
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  jsCtx* context() const { return context_; }

  struct State {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t messages = 0;
  };
  State state(const std::string& stream) const {
    jsStreamInfo* info = nullptr;
    if (js_GetStreamInfo(&info, context_, stream.c_str(), nullptr, nullptr) != NATS_OK) {
      throw std::runtime_error("no stream " + stream);
    }
    const State out{info->State.FirstSeq, info->State.LastSeq, info->State.Msgs};
    jsStreamInfo_Destroy(info);
    return out;
  }

 private:
  natsConnection* connection_ = nullptr;
  jsCtx* context_ = nullptr;
};

// `seed`: the simulator's payload seed.
inline StreamCheck check_stream(const std::string& url, const std::string& stream,
                                std::uint64_t seed) {
  const StreamReader reader(url);
  const StreamReader::State state = reader.state(stream);
  const std::uint64_t last = state.last;
  const std::uint64_t count = state.messages;

  struct Device {
    std::vector<bool> seen;  // by Wenvo-Seq
    std::uint64_t max_seq = 0;
    std::uint64_t first_payload = ~0ULL;  // the payload number of Wenvo-Seq 1 onwards
    std::uint64_t last_payload = 0;
  };
  std::map<std::pair<std::string, std::string>, Device> devices;  // run, device number
  std::unordered_set<std::string> ids;
  ids.reserve(count);
  StreamCheck out;

  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = stream.c_str();
  options.Ordered = true;
  natsSubscription* subscription = nullptr;
  if (js_SubscribeSync(&subscription, reader.context(), ">", nullptr, &options, nullptr) !=
      NATS_OK) {
    throw std::runtime_error(std::string("cannot read the stream: ") + nats_GetLastError(nullptr));
  }
  const std::unique_ptr<natsSubscription, void (*)(natsSubscription*)> subscription_guard(
      subscription, &natsSubscription_Destroy);
  natsSubscription_SetPendingLimits(subscription, -1, -1);
  std::uint64_t at = 0;
  while (at < last && out.messages < count) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, subscription, 10000) != NATS_OK) {
      throw std::runtime_error("the stream's read-back stalled after " +
                               std::to_string(out.messages) + " of " + std::to_string(count));
    }
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
      at = meta->Sequence.Stream;
      jsMsgMetaData_Destroy(meta);
    }
    ++out.messages;
    const auto header = [msg](const char* name) {
      const char* value = nullptr;
      return natsMsgHeader_Get(msg, name, &value) == NATS_OK && value ? std::string(value)
                                                                      : std::string();
    };
    const std::string id = header("Nats-Msg-Id");
    if (!ids.insert(id).second) ++out.duplicates;
    // "RUN.DEVICE.SEQ"
    const std::size_t dot = id.find('.');
    const std::size_t last_dot = id.rfind('.');
    Device& device = devices[{header("Wenvo-Run"), id.substr(dot + 1, last_dot - dot - 1)}];
    const std::uint64_t seq = std::strtoull(header("Wenvo-Seq").c_str(), nullptr, 10);
    const std::string_view data(natsMsg_GetData(msg),
                                static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    const std::uint64_t number =
        data.size() >= 8 ? sim::load_u64_le(reinterpret_cast<const std::uint8_t*>(data.data())) : 0;
    if (!sim::verify_payload(seed, number, data).empty()) ++out.corrupt;
    if (device.seen.size() <= seq) device.seen.resize(seq + 1024);
    if (device.seen[seq]) {
      ++out.duplicates;
    } else {
      device.seen[seq] = true;
    }
    device.max_seq = std::max(device.max_seq, seq);
    device.first_payload = std::min(device.first_payload, number);
    device.last_payload = std::max(device.last_payload, number);
    natsMsg_Destroy(msg);
  }

  out.devices = devices.size();
  for (const auto& [key, device] : devices) {
    std::uint64_t stored = 0;
    for (std::uint64_t seq = 1; seq <= device.max_seq; ++seq) stored += device.seen[seq];
    // One stream per device, so its payloads are numbered without a gap from the first.
    const std::uint64_t sent = device.last_payload - device.first_payload + 1;
    out.missing += std::max(device.max_seq, sent) - stored;
  }
  return out;
}

}  // namespace wenvo::bench
