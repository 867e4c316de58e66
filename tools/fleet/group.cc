// SPDX-License-Identifier: MIT
#include "group.h"

#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "clock.h"

namespace wenvo::fleet {
namespace {

using tools::monotonic_seconds;

bool key_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string encode(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    if (key_safe(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '=';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out.empty() ? "=" : out;
}

// A status the broker did not answer with: the connection is away or the call timed out. The
// round stops there and the fencing deadline decides.
bool unanswered(natsStatus status) { return status != NATS_OK && status != NATS_ERR; }

std::string why(natsStatus status) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = natsStatus_GetText(status);
  if (last != nullptr && *last != '\0') text += std::string(" (") + last + ")";
  return text;
}

std::string default_host_id() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) std::snprintf(name, sizeof name, "host");
  return std::string(name) + "-" + std::to_string(getpid());
}

// user/password/token lines, as the sink reads them; a JWT credentials file is handed over.
std::string apply_credentials(natsOptions* options, const std::string& path) {
  std::ifstream in(path);
  if (!in) return "cannot open " + path;
  std::ostringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  if (text.find("-----BEGIN NATS USER JWT-----") != std::string::npos) {
    return natsOptions_SetUserCredentialsFromFiles(options, path.c_str(), nullptr) == NATS_OK
               ? ""
               : "the credentials file is refused";
  }
  std::istringstream lines(text);
  std::string name, value, user, password, token;
  while (lines >> name >> value) {
    if (name == "user") user = value;
    if (name == "password") password = value;
    if (name == "token") token = value;
  }
  if (!token.empty()) natsOptions_SetToken(options, token.c_str());
  if (!user.empty()) natsOptions_SetUserInfo(options, user.c_str(), password.c_str());
  return {};
}

}  // namespace

std::string lease_key(const std::string& device_key) { return "d." + encode(device_key); }
std::string host_key(const std::string& host_id) { return "hosts." + encode(host_id); }

std::size_t fair_share(std::size_t devices, const std::vector<std::string>& hosts,
                       const std::string& self) {
  std::vector<std::string> sorted = hosts;
  if (std::find(sorted.begin(), sorted.end(), self) == sorted.end()) sorted.push_back(self);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const auto rank =
      static_cast<std::size_t>(std::find(sorted.begin(), sorted.end(), self) - sorted.begin());
  return devices / sorted.size() + (rank < devices % sorted.size() ? 1 : 0);
}

// The connection, its JetStream context and the bucket; made and used on the coordinator's
// thread only.
struct GroupCoordinator::Kv {
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  kvStore* store = nullptr;
  // The heartbeat keys as they change: one consumer for the connection's life, where listing
  // the bucket's keys each round would make and drop one every round.
  kvWatcher* hosts = nullptr;
  bool hosts_ready = false;  // the watcher has shown every key there was when it began
  double hosts_since = 0;    // monotonic seconds at which it began
  natsStatus watch_hosts() {
    if (hosts != nullptr) kvWatcher_Destroy(hosts);
    hosts = nullptr;
    hosts_ready = false;
    hosts_since = monotonic_seconds();
    kvWatchOptions watch;
    kvWatchOptions_Init(&watch);
    watch.MetaOnly = true;  // who wrote when; the values are not needed
    return kvStore_Watch(&hosts, store, "hosts.>", &watch);
  }
  ~Kv() {
    if (hosts != nullptr) kvWatcher_Destroy(hosts);
    if (store != nullptr) kvStore_Destroy(store);
    if (js != nullptr) jsCtx_Destroy(js);
    if (connection != nullptr) natsConnection_Destroy(connection);
  }
};

GroupCoordinator::GroupCoordinator(GroupOptions options, sink::NatsConfig nats,
                                   std::vector<DeviceConfig> devices, Supervisor& supervisor,
                                   LogLine log)
    : options_([&options] {
        if (options.host_id.empty()) options.host_id = default_host_id();
        return std::move(options);
      }()),
      nats_(std::move(nats)),
      timings_(LeaseTimings::from_ttl(options_.lease_ttl)),
      value_(options_.host_id + " " + options_.epoch),
      supervisor_(supervisor),
      log_(std::move(log)),
      stall_seconds_(
          std::max(options_.lease_ttl / 3, 4 * static_cast<double>(supervisor.beat_usec()) / 1e6)),
      fence_([this](const std::string& device, double late) { end_fenced(device, late); }),
      devices_(std::move(devices)) {
  thread_ = std::thread([this] { run(); });
}

GroupCoordinator::~GroupCoordinator() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void GroupCoordinator::set_devices(std::vector<DeviceConfig> devices) {
  const std::lock_guard<std::mutex> lock(mutex_);
  devices_ = std::move(devices);
  devices_changed_ = true;
}

GroupCounts GroupCoordinator::counts() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

// Waits up to `seconds`; false once the coordinator is to stop.
bool GroupCoordinator::wait(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                 [this] { return stop_; });
  return !stop_;
}

// Waits for the next round, at `until` (monotonic seconds), looking at the loops every retry
// period: a loop that stalls meanwhile is seen and said well before the round; false once
// the coordinator is to stop.
bool GroupCoordinator::wait_round(double until) {
  for (;;) {
    const double left = until - monotonic_seconds();
    if (left <= 0) return true;
    if (!wait(std::min(left, timings_.retry))) return false;
    if (loops_stalled()) return true;
  }
}

// Connects, binds the JetStream context with `call_ms` as its timeout, and opens (or makes)
// the bucket. Null with `error` set when any of it fails.
std::unique_ptr<GroupCoordinator::Kv> GroupCoordinator::connect(const std::string& bucket,
                                                                std::int64_t call_ms,
                                                                std::string& error) const {
  auto made = std::make_unique<Kv>();
  natsOptions* raw = nullptr;
  if (natsOptions_Create(&raw) != NATS_OK) {
    error = "out of memory";
    return nullptr;
  }
  const std::unique_ptr<natsOptions, void (*)(natsOptions*)> opts(raw, natsOptions_Destroy);
  std::vector<const char*> servers;
  bool tls = false;
  for (const std::string& server : nats_.servers) {
    servers.push_back(server.c_str());
    tls = tls || server.rfind("tls://", 0) == 0;
  }
  natsOptions_SetServers(raw, servers.data(), static_cast<int>(servers.size()));
  if (tls) natsOptions_SetSecure(raw, true);
  if (tls && !nats_.ca_file.empty()) {
    natsOptions_LoadCATrustedCertificates(raw, nats_.ca_file.c_str());
  }
  if (!nats_.credentials_file.empty()) error = apply_credentials(raw, nats_.credentials_file);
  if (!error.empty()) return nullptr;
  natsOptions_SetName(raw, ("wenvo-fleet group " + options_.host_id).c_str());
  natsOptions_SetMaxReconnect(raw, -1);
  natsOptions_SetReconnectWait(raw, 250);
  natsOptions_SetTimeout(raw, call_ms);
  // The servers the operator named, not those the cluster announces: a host cut off from
  // its servers stays cut off instead of wandering.
  natsOptions_SetIgnoreDiscoveredServers(raw, true);
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = call_ms;
  natsStatus s = natsConnection_Connect(&made->connection, raw);
  if (s == NATS_OK) s = natsConnection_JetStream(&made->js, made->connection, &js_options);
  if (s == NATS_OK) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = bucket.c_str();
    config.History = 1;
    config.TTL = static_cast<std::int64_t>(options_.lease_ttl * 1e9);  // nanoseconds
    config.Replicas = options_.replicas;
    s = js_CreateKeyValue(&made->store, made->js, &config);
    if (s != NATS_OK) s = js_KeyValue(&made->store, made->js, bucket.c_str());
  }
  if (s == NATS_OK) s = made->watch_hosts();
  if (s != NATS_OK) {
    error = why(s);
    return nullptr;
  }
  return made;
}

void GroupCoordinator::run() {
  const std::string bucket = "wenvo-group-" + options_.name;
  const auto call_ms = static_cast<std::int64_t>(timings_.call_timeout * 1000);
  std::unique_ptr<Kv> kv;
  std::string last_error;
  for (;;) {
    if (!kv) {
      std::string error;
      kv = connect(bucket, call_ms, error);
      if (!kv) {
        if (error != last_error) {
          log_(kLogWarning, "group " + options_.name + ": cannot reach the bucket " + bucket +
                                ": " + error + "; trying again");
        }
        last_error = error;
        fence_overdue();
        apply_held();
        if (!wait(1)) break;
        continue;
      }
      char ttl[32];
      std::snprintf(ttl, sizeof ttl, "%g", options_.lease_ttl);
      log_(kLogInfo, "group " + options_.name + ": host " + options_.host_id + " joined, bucket " +
                         bucket + ", leases of " + ttl + " s");
      last_error.clear();
      hosts_seen_.clear();
    }
    const double started = monotonic_seconds();
    if (loops_stalled()) {
      if (!wait(timings_.retry)) break;
      continue;
    }
    const bool answered = round(*kv);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      counts_.connected = natsConnection_Status(kv->connection) == NATS_CONN_STATUS_CONNECTED;
    }
    if (!wait_round(answered ? started + timings_.renew : monotonic_seconds() + timings_.retry)) {
      break;
    }
  }
  release_all(kv.get());
}

// One round: heartbeat, renewals, balance. False when the broker stopped answering.
bool GroupCoordinator::round(Kv& kv) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (devices_changed_) {
      by_key_.clear();
      for (const DeviceConfig& device : devices_) by_key_.emplace(device.key, device);
      devices_changed_ = false;
      applied_ = kNotApplied;  // settings may have changed: the supervisor compares them
    }
  }
  // Devices gone from the inventory go first.
  std::vector<std::string> gone;
  for (const auto& [key, held] : held_) {
    if (by_key_.count(key) == 0) gone.push_back(key);
  }
  for (const std::string& key : gone) held_.erase(key);
  if (!gone.empty()) {
    apply_held();
    for (const std::string& key : gone) kvStore_Delete(kv.store, lease_key(key).c_str());
  }
  bool answered = heartbeat(kv) && renew(kv, false) && balance(kv);
  // A lease just created is confirmed by a compare-and-set once the broker has applied every
  // write in flight: nats-server 2.9 checks an expected revision against what its clustered
  // stream has applied so far, so two hosts creating one key at the same instant may both be
  // told they won. The second write to be applied is the key's last revision; only its
  // writer's compare-and-set goes through, and only then does the device start.
  const bool pending = std::any_of(held_.begin(), held_.end(),
                                   [](const auto& held) { return !held.second.confirmed; });
  if (answered && pending && wait(std::min(0.25, timings_.renew / 4))) answered = renew(kv, true);
  if (!answered) fence_overdue();
  apply_held();
  return answered;
}

// Whether a loop thread has been silent for stall_seconds_. Its devices cannot be stopped
// while it is, nor anything applied (the supervisor waits for every loop), so the host renews
// nothing: the fence ends the process before the leases can lapse, unless the loop runs again
// in time. The heartbeat is not written either, so the others count this host out.
bool GroupCoordinator::loops_stalled() {
  const std::vector<double> silence = supervisor_.loop_silence();
  const auto worst = std::max_element(silence.begin(), silence.end());
  const bool stalled = worst != silence.end() && *worst >= stall_seconds_;
  if (stalled != stalled_logged_) {
    const std::string loop = std::to_string(worst - silence.begin());
    log_(stalled ? kLogError : kLogInfo,
         "group " + options_.name + ": " +
             (stalled ? "loop " + loop + " is stalled: no lease is renewed until it runs again"
                      : "every loop runs again: renewing the leases"));
  }
  stalled_logged_ = stalled;
  return stalled;
}

// The fence's action, on its thread: a device still streams although its lease may lapse
// soon. Only the end of the process closes it for sure (see LeaseFence); the service manager
// starts the host again.
void GroupCoordinator::end_fenced(const std::string& device, double late) const {
  const std::vector<double> silence = supervisor_.loop_silence();
  std::string cause;
  for (std::size_t i = 0; i < silence.size(); ++i) {
    if (silence[i] < stall_seconds_) continue;
    char line[96];
    std::snprintf(line, sizeof line, "%sloop %zu has not run for %.1f s", cause.empty() ? "" : ", ",
                  i, silence[i]);
    cause += line;
  }
  if (cause.empty()) cause = "the group's thread did not stop it in time";
  char left[32];
  std::snprintf(left, sizeof left, "%.1f", options_.lease_ttl - timings_.exit - late);
  log_(kLogError, "group " + options_.name + ": " + device + " still streams " + left +
                      " s before its lease may lapse: " + cause +
                      "; ending the process, which closes every stream");
  _exit(kExitFenced);
}

bool GroupCoordinator::heartbeat(Kv& kv) {
  const natsStatus s =
      kvStore_PutString(nullptr, kv.store, host_key(options_.host_id).c_str(), value_.c_str());
  if (s != NATS_OK) {
    return false;
  }
  return true;
}

// Renews every held lease with compare-and-set; false when the broker stopped answering.
bool GroupCoordinator::renew(Kv& kv, bool pending_only) {
  std::vector<std::string> keys;
  for (const auto& [key, held] : held_) {
    if (!pending_only || !held.confirmed) keys.push_back(key);
  }
  for (const std::string& key : keys) {
    fence_overdue();
    const auto found = held_.find(key);
    if (found == held_.end()) continue;
    const double sent = monotonic_seconds();
    std::uint64_t revision = 0;
    const std::string name = lease_key(key);
    const natsStatus s = kvStore_UpdateString(&revision, kv.store, name.c_str(), value_.c_str(),
                                              found->second.revision);
    if (s == NATS_OK) {
      if (!found->second.confirmed) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.taken;
      }
      found->second = Held{revision, sent, true};
      fence_.extend(key, sent + timings_.exit);
      continue;
    }
    if (unanswered(s)) return false;
    // Refused: taken over, or lapsed and taken since; unless the lease is still ours as written.
    kvEntry* entry = nullptr;
    const natsStatus g = kvStore_Get(&entry, kv.store, name.c_str());
    const bool still_ours = g == NATS_OK && kvEntry_Revision(entry) == found->second.revision;
    if (entry != nullptr) kvEntry_Destroy(entry);
    if (unanswered(g) || still_ours) return false;
    const bool was_running = found->second.confirmed;
    held_.erase(found);
    if (!was_running) continue;  // another host's create was applied after this one's
    log_(kLogWarning, "group " + options_.name + ": " + by_key_.at(key).name +
                          ": lease lost to another host, stopped");
    const std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.lost;
  }
  return true;
}

// Learns the live hosts from the heartbeat watcher, then hands back or takes leases to reach
// the fair share. Only a host under its share lists the leases taken, to try the free ones.
bool GroupCoordinator::balance(Kv& kv) {
  if (!watch_hosts(kv)) return false;
  const std::size_t share = count_hosts(live_hosts());
  if (held_.size() >= share) return reach_share(kv, share, {});
  kvKeysList list{};
  kvWatchOptions watch;
  kvWatchOptions_Init(&watch);
  watch.Timeout = static_cast<std::int64_t>(timings_.call_timeout * 1000);
  const natsStatus s = kvStore_Keys(&list, kv.store, &watch);
  if (s != NATS_OK && s != NATS_NOT_FOUND) {
    return false;
  }
  std::set<std::string> taken;
  for (int i = 0; i < list.Count; ++i) {
    const std::string key = list.Keys[i];
    if (key.rfind("d.", 0) == 0) taken.insert(key);
  }
  kvKeysList_Destroy(&list);
  return reach_share(kv, share, taken);
}

// Takes in what the heartbeat watcher has received since the last round; false when the
// watcher did not show the bucket's keys in time or broke. A watcher that has not shown this
// host's own heartbeat, written every round, for a TTL is made again.
bool GroupCoordinator::watch_hosts(Kv& kv) {
  const auto call_ms = static_cast<std::int64_t>(timings_.call_timeout * 1000);
  if (kv.hosts == nullptr && kv.watch_hosts() != NATS_OK) return false;
  for (;;) {
    kvEntry* entry = nullptr;
    // Until the keys there were when it began are all in, wait for them; then take only
    // what has arrived.
    const natsStatus s = kvWatcher_Next(&entry, kv.hosts, kv.hosts_ready ? 1 : call_ms);
    if (s == NATS_TIMEOUT && kv.hosts_ready) break;
    if (s != NATS_OK) return false;
    if (entry == nullptr) {
      kv.hosts_ready = true;
      continue;
    }
    const std::string key = kvEntry_Key(entry);
    if (kvEntry_Operation(entry) == kvOp_Put) {
      // Its age by the broker's clock, so that keys the watcher shows as it begins count
      // from when they were written; a clock ahead of this host's counts as new.
      const double age =
          std::max(0.0, static_cast<double>(static_cast<std::int64_t>(tools::realtime_ns()) -
                                            kvEntry_Created(entry)) /
                            1e9);
      hosts_seen_[key] = monotonic_seconds() - age;
    } else {
      hosts_seen_.erase(key);
    }
    kvEntry_Destroy(entry);
  }
  const auto self = hosts_seen_.find(host_key(options_.host_id));
  const double last = std::max(kv.hosts_since, self == hosts_seen_.end() ? 0 : self->second);
  if (monotonic_seconds() - last < options_.lease_ttl) return true;
  log_(kLogWarning, "group " + options_.name +
                        ": the heartbeat watcher has not shown this host's own, watching again");
  hosts_seen_.clear();
  return kv.watch_hosts() == NATS_OK;
}

// The heartbeat keys written within a TTL: a host whose key the bucket has let lapse, or
// that deleted it at its stop, is gone.
std::vector<std::string> GroupCoordinator::live_hosts() const {
  const double now = monotonic_seconds();
  std::vector<std::string> hosts;
  for (const auto& [key, written] : hosts_seen_) {
    if (now - written < options_.lease_ttl) hosts.push_back(key);
  }
  return hosts;
}

// The fair share among `hosts` (the heartbeat keys listed), counted for the metrics.
std::size_t GroupCoordinator::count_hosts(std::vector<std::string> hosts) {
  const std::string self = host_key(options_.host_id);
  const std::size_t share = fair_share(by_key_.size(), hosts, self);
  hosts.push_back(self);
  const std::size_t live = std::set<std::string>(hosts.begin(), hosts.end()).size();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (share != counts_.share || live != counts_.live_hosts) {
    log_(kLogInfo, "group " + options_.name + ": " + std::to_string(live) +
                       " live hosts, this one's share is " + std::to_string(share) + " of " +
                       std::to_string(by_key_.size()) + " devices");
  }
  if (share != counts_.share) ++counts_.rebalances;
  counts_.share = share;
  counts_.live_hosts = live;
  return share;
}

// Hands back or takes leases to reach `share`, skipping those in `taken`.
bool GroupCoordinator::reach_share(Kv& kv, std::size_t share, const std::set<std::string>& taken) {
  if (held_.size() > share) {
    release(kv, held_.size() - share);
    return true;
  }
  if (held_.size() == share || by_key_.empty()) return true;
  // Each host starts its search elsewhere, so that hosts starting together rarely race for
  // the same lease.
  std::vector<const DeviceConfig*> order;
  for (const auto& [key, device] : by_key_) order.push_back(&device);
  const std::size_t start = std::hash<std::string>{}(options_.host_id) % order.size();
  std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(start), order.end());
  for (const DeviceConfig* device : order) {
    if (held_.size() >= share) break;
    const std::string name = lease_key(device->key);
    if (held_.count(device->key) != 0 || taken.count(name) != 0) continue;
    const double sent = monotonic_seconds();
    std::uint64_t revision = 0;
    const natsStatus c = kvStore_CreateString(&revision, kv.store, name.c_str(), value_.c_str());
    if (c == NATS_OK) {
      held_[device->key] = Held{revision, sent, false};
    } else if (unanswered(c)) {
      return false;
    }
  }
  return true;
}

// Stops the devices whose leases may lapse before the next renewal could reach the broker,
// at once: a round of slow calls may have far to go.
void GroupCoordinator::fence_overdue() {
  const double now = monotonic_seconds();
  const std::size_t before = held_.size();
  for (auto it = held_.begin(); it != held_.end();) {
    if (now - it->second.confirmed_at < timings_.fence) {
      ++it;
      continue;
    }
    char fence[32];
    std::snprintf(fence, sizeof fence, "%g", timings_.fence);
    log_(kLogWarning, "group " + options_.name + ": " + by_key_.at(it->first).name +
                          ": lease not renewed for " + fence + " s, stopped before it lapses");
    it = held_.erase(it);
    const std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.lost;
  }
  if (held_.size() != before) apply_held();
}

// Hands `count` leases back: their devices disconnect first, then the leases go.
void GroupCoordinator::release(Kv& kv, std::size_t count) {
  std::vector<std::string> keys;
  for (auto it = held_.rbegin(); it != held_.rend() && keys.size() < count; ++it) {
    keys.push_back(it->first);
  }
  for (const std::string& key : keys) held_.erase(key);
  apply_held();
  for (const std::string& key : keys) {
    if (unanswered(kvStore_Delete(kv.store, lease_key(key).c_str()))) break;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  counts_.released += keys.size();
}

void GroupCoordinator::apply_held() {
  std::vector<DeviceConfig> run;
  std::string fingerprint;
  for (const auto& [key, held] : held_) {
    if (!held.confirmed) continue;
    run.push_back(by_key_.at(key));
    fingerprint += key;
    fingerprint += '\n';
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    counts_.held = run.size();
  }
  if (fingerprint == applied_) return;
  // Armed before they start, disarmed once stopped: no device runs unwatched.
  std::set<std::string> running;
  for (const DeviceConfig& device : run) {
    running.insert(device.key);
    fence_.arm(device.key, device.name, held_.at(device.key).confirmed_at + timings_.exit);
  }
  std::sort(run.begin(), run.end(),
            [](const DeviceConfig& a, const DeviceConfig& b) { return a.number < b.number; });
  supervisor_.apply(run);
  fence_.keep_only(running);
  applied_ = fingerprint;
}

// At the end: the devices stop, then their leases and the host's heartbeat go, so the others
// take over at their next round instead of after the TTL.
void GroupCoordinator::release_all(Kv* kv) {
  std::vector<std::string> keys;
  for (const auto& [key, held] : held_) keys.push_back(key);
  held_.clear();
  apply_held();
  if (kv == nullptr) return;
  // A broker that does not answer gets no more calls: the leases lapse by themselves.
  for (const std::string& key : keys) {
    if (unanswered(kvStore_Delete(kv->store, lease_key(key).c_str()))) return;
  }
  kvStore_Delete(kv->store, host_key(options_.host_id).c_str());
}

}  // namespace wenvo::fleet
