// SPDX-License-Identifier: MIT
// A fleet of consumers spread over several sd-event loops, one thread each: the way past what
// one loop thread can carry. Each loop owns the consumers of its shard, created, connected
// and destroyed on its own thread, so the library's one-thread rule holds per shard and no
// consumer is ever touched from two threads.
#pragma once

#include <systemd/sd-event.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wenvo/consumer.h"

namespace wenvo::fleet {

struct Device {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  std::string serial;
};

struct Callbacks {
  DataCallback on_data;
  ErrorCallback on_error;
};

class Fleet {
 public:
  // The callbacks of device `device` in shard `shard`; called on that shard's thread, and
  // the callbacks run there too, so state kept per shard needs no lock.
  using MakeCallbacks = std::function<Callbacks(std::size_t shard, std::size_t device)>;
  // Called on each shard's thread once its loop and its consumers exist, before they connect:
  // where per-shard helpers that need the loop (or pause the consumers) are made.
  using ShardReady = std::function<void(std::size_t shard, sd_event* loop,
                                        const std::vector<Consumer*>& consumers)>;

  // Starts `threads` loops and connects device i on loop i % threads, all at once or, with
  // `connect_spread_seconds`, spread evenly over that time within each shard. Returns once
  // every shard has connected its devices. curl_global_init must have run.
  Fleet(const std::vector<Device>& devices, std::size_t threads, MakeCallbacks make_callbacks,
        double connect_spread_seconds = 0, ShardReady on_ready = {});
  // Destroys every consumer on its own thread, then stops and joins the threads.
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  std::size_t shard_count() const { return shards_.size(); }

  // Runs `task` on the thread of every shard, between two of its loop's dispatches, and
  // returns when all have run.
  void on_each_shard(const std::function<void(std::size_t shard)>& task);

  // The stats of every consumer, read on their threads, in the order of `devices`.
  std::vector<ConsumerStats> stats();

 private:
  class Shard;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace wenvo::fleet
