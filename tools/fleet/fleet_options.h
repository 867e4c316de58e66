// SPDX-License-Identifier: MIT
// The command line of wenvo-fleet: one table of options, each with its value, its help line
// and what it sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inventory.h"
#include "publish_options.h"

namespace wenvo::fleet {

struct FleetOptions {
  std::string inventory;  // --inventory FILE
  // Load tests: N connections to one address, instead of an inventory.
  std::string host;
  int port = 0;
  std::size_t devices = 0;
  std::string serial;
  std::optional<std::size_t> max_frame_size;
  std::optional<std::size_t> flood_limit;
  std::size_t threads = 1;
  double seconds = 0;  // 0: until SIGINT or SIGTERM
  double spread = 0;
  std::string record_dir;
  std::string metrics_file;
  double metrics_interval = 15;
  feed::PublishOptions publish;  // --publish and what goes with it, --shard among them
  // --group: the hosts of one group share the inventory's devices through leases.
  std::string group;
  std::optional<double> lease_ttl;            // default 6
  std::optional<std::size_t> group_replicas;  // default: the stream's replicas
  std::string host_id;
  bool help = false;
  bool version = false;
};

struct ParsedFleetOptions {
  FleetOptions options;
  std::string error;
  bool ok() const { return error.empty(); }
};

ParsedFleetOptions parse_fleet_options(const std::vector<std::string>& args);

// The devices of --host, --port, --devices and --serial, named SERIAL/0, SERIAL/1, ...
std::vector<DeviceConfig> synthetic_devices(const FleetOptions& options);

std::string fleet_usage();
std::string fleet_help();

}  // namespace wenvo::fleet
