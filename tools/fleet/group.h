// SPDX-License-Identifier: MIT
// Hosts that share an inventory and a group name split its devices through leases in one
// JetStream key-value bucket: a key per device whose value names its holder, and a heartbeat
// key per host. The coordinator runs on its own thread, since every call into the bucket may
// wait on the broker; it tells the supervisor which devices to run and stops them before their
// leases can expire when it can no longer renew them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inventory.h"
#include "lease_fence.h"
#include "nats_sink.h"
#include "supervisor.h"

namespace wenvo::fleet {

struct GroupOptions {
  std::string name;      // --group: the bucket is "wenvo-group-" + name
  double lease_ttl = 6;  // --lease-ttl: seconds a lease lives without renewal
  int replicas = 1;      // --group-replicas: of the bucket
  std::string host_id;   // --host-id; empty: HOSTNAME-PID
  std::string epoch;     // written beside the host id into each lease (the run id)
};

// The timings a TTL gives. Leases are renewed every ttl/3, and sooner again after a round the
// broker did not answer. A host stops a device once 2/3 of the TTL have passed since it sent
// the last renewal the broker confirmed: the broker stamped that renewal after it was sent,
// so the lease lives at least ttl/3 longer, the margin for one bucket call to time out
// (call_timeout, ttl/12) and for the loops to close the streams. One renewal round may fail
// outright (a broker node gone, the client moving to another) without a device stopping.
// A device still running at 5/6 of the TTL ends the process (see LeaseFence): halfway
// between the fence and the lease's lapse, late enough for a slow stop to finish and early
// enough for the exit to close the streams first.
struct LeaseTimings {
  double renew = 2;
  double fence = 4;
  double call_timeout = 0.5;
  double retry = 0.25;
  double exit = 5;
  static LeaseTimings from_ttl(double ttl) {
    return {ttl / 3, ttl * 2 / 3, ttl / 12, ttl / 24, ttl * 5 / 6};
  }
};

// The exit status of a host that ended itself because a device's lease was about to lapse
// while it still streamed; restarting it is safe.
inline constexpr int kExitFenced = 3;

// What the coordinator has done, for the metrics file and the summary.
struct GroupCounts {
  std::uint64_t held = 0;
  std::uint64_t live_hosts = 0;
  std::uint64_t share = 0;
  std::uint64_t taken = 0;     // leases won with create-if-absent
  std::uint64_t lost = 0;      // leases that could not be renewed in time, or were taken over
  std::uint64_t released = 0;  // handed back to balance the group
  std::uint64_t rebalances = 0;
  bool connected = false;
};

// The keys: "d." or "hosts." and the name with every character a key may not hold (and '=')
// written as =XX.
std::string lease_key(const std::string& device_key);
std::string host_key(const std::string& host_id);
// Devices this host should hold: `devices` over `hosts` live hosts, the first ones in sorted
// order taking one more when it does not divide evenly.
std::size_t fair_share(std::size_t devices, const std::vector<std::string>& hosts,
                       const std::string& self);

class GroupCoordinator {
 public:
  // Starts the thread; it connects (and goes on trying) in the background.
  GroupCoordinator(GroupOptions options, sink::NatsConfig nats, std::vector<DeviceConfig> devices,
                   Supervisor& supervisor, LogLine log);
  // Stops the devices it holds, hands their leases back and removes the host's heartbeat.
  ~GroupCoordinator();
  GroupCoordinator(const GroupCoordinator&) = delete;
  GroupCoordinator& operator=(const GroupCoordinator&) = delete;

  // A reloaded inventory: held devices that are gone are stopped and released.
  void set_devices(std::vector<DeviceConfig> devices);
  GroupCounts counts() const;
  const std::string& host_id() const { return options_.host_id; }

 private:
  struct Held {
    std::uint64_t revision = 0;
    double confirmed_at = 0;  // monotonic seconds at which the confirmed write was sent
    // Whether a compare-and-set after the create went through: only then does the device
    // run (see take()).
    bool confirmed = false;
  };
  struct Kv;
  std::unique_ptr<Kv> connect(const std::string& bucket, std::int64_t call_ms,
                              std::string& error) const;
  void run();
  bool round(Kv& kv);
  bool heartbeat(Kv& kv);
  bool renew(Kv& kv, bool pending_only);
  bool balance(Kv& kv);
  bool watch_hosts(Kv& kv);
  std::vector<std::string> live_hosts() const;
  std::size_t count_hosts(std::vector<std::string> hosts);
  bool reach_share(Kv& kv, std::size_t share, const std::set<std::string>& taken);
  void fence_overdue();
  void release(Kv& kv, std::size_t count);
  bool loops_stalled();
  [[noreturn]] void end_fenced(const std::string& device, double late) const;
  void apply_held();
  void release_all(Kv* kv);
  bool wait(double seconds);
  bool wait_round(double until);

  const GroupOptions options_;
  const sink::NatsConfig nats_;
  const LeaseTimings timings_;
  const std::string value_;
  Supervisor& supervisor_;
  const LogLine log_;
  // A loop silent this long (ttl/3, four of its heartbeats at least) counts as stalled:
  // the host renews nothing until it runs again.
  const double stall_seconds_;
  LeaseFence fence_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<DeviceConfig> devices_;  // under mutex_
  bool devices_changed_ = true;        // under mutex_
  GroupCounts counts_;                 // under mutex_

  // The coordinator's thread only.
  std::map<std::string, Held> held_;  // by device key
  // The heartbeat keys the bucket's watcher showed, with the monotonic time each was written
  // (as far as the broker's clock tells).
  std::map<std::string, double> hosts_seen_;
  std::map<std::string, DeviceConfig> by_key_;
  static constexpr const char* kNotApplied = "\n";
  std::string applied_ = kNotApplied;  // the held set last given to the supervisor
  bool stalled_logged_ = false;
  std::thread thread_;
};

}  // namespace wenvo::fleet
