// SPDX-License-Identifier: MIT
#include "loop_bridge.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "diagnostics.h"
#include "loop_time.h"

namespace wenvo {
namespace {

// Edge-triggered: epoll then reports a socket again only when new bytes arrive, so a loop
// with many streams does not find every still-readable socket again on each of its passes.
// No bytes are stranded: libcurl reads until the socket is drained, and when it stops
// early it asks for a 0 ms timeout, which timer_callback always arms.
uint32_t epoll_events_for(int what) {
  uint32_t events = EPOLLET;
  if (what & CURL_POLL_IN) events |= EPOLLIN;
  if (what & CURL_POLL_OUT) events |= EPOLLOUT;
  return events;
}

int curl_events_for(uint32_t revents) {
  int mask = 0;
  if (revents & EPOLLIN) mask |= CURL_CSELECT_IN;
  if (revents & EPOLLOUT) mask |= CURL_CSELECT_OUT;
  if (revents & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
  return mask;
}

// The bridges of the loops this thread runs. An sd_event has no room for data of its own,
// and every consumer of a loop lives on the loop's thread, so the thread's table is the one
// place a second consumer can find the bridge of the first.
std::unordered_map<sd_event*, LoopBridge*>& loop_bridges() {
  static thread_local std::unordered_map<sd_event*, LoopBridge*> bridges;
  return bridges;
}

// Events taken from the epoll set per epoll_wait().
constexpr int kEventsPerWait = 64;
constexpr std::size_t kCacheLine = 64;

// The epoll source's priority while a turn is due: below the turn's, so the turn runs first
// and puts it back.
constexpr int64_t kWaitingPriority = SD_EVENT_PRIORITY_IDLE + 1;

}  // namespace

// ---- Life ------------------------------------------------------------------------------

CurlMultiPtr LoopBridge::new_multi(LoopBridge* data) {
  CurlMultiPtr multi(curl_multi_init());
  if (!multi) return multi;
  checked_multi_setopt(multi.get(), WENVO_OPTION(CURLMOPT_SOCKETFUNCTION), &socket_callback);
  checked_multi_setopt(multi.get(), WENVO_OPTION(CURLMOPT_SOCKETDATA), data);
  checked_multi_setopt(multi.get(), WENVO_OPTION(CURLMOPT_TIMERFUNCTION), &timer_callback);
  checked_multi_setopt(multi.get(), WENVO_OPTION(CURLMOPT_TIMERDATA), data);
  // Every consumer of the loop shares the handle: no loop-wide cap may hold one device's
  // stream back behind another's. These are libcurl's defaults, stated.
  checked_multi_setopt(multi.get(), WENVO_OPTION(CURLMOPT_MAX_TOTAL_CONNECTIONS), 0L);
  checked_multi_setopt(multi.get(), WENVO_OPTION(CURLMOPT_MAX_HOST_CONNECTIONS), 0L);
  return multi;
}

std::shared_ptr<LoopBridge> LoopBridge::for_loop(sd_event* event) {
  assert(event != nullptr);
  std::unordered_map<sd_event*, LoopBridge*>& bridges = loop_bridges();
  const auto found = bridges.find(event);
  if (found != bridges.end()) return found->second->shared_from_this();

  auto bridge = std::make_shared<LoopBridge>(event, MadeByForLoop{});
  bridge->multi_ = new_multi(bridge.get());
  if (!bridge->multi_) return nullptr;
  bridge->epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (bridge->epoll_fd_ < 0)
    throw std::system_error(errno, std::generic_category(), "epoll_create1");
  const int r = sd_event_add_io(event, &bridge->epoll_source_, bridge->epoll_fd_, EPOLLIN,
                                &on_sockets_ready, bridge.get());
  if (r < 0) throw std::system_error(-r, std::generic_category(), "sd_event_add_io");
  switch_off_added(sd_event_add_time(event, &bridge->timer_source_, CLOCK_MONOTONIC, 0, 1000,
                                     &on_timer_expired, bridge.get()),
                   "sd_event_add_time", &bridge->timer_source_);
  // Below every source of the loop but idle ones: the yielded work waits until the rest of
  // the loop, the no-frames timers and the application's sources included, has had a pass.
  switch_off_added(sd_event_add_defer(event, &bridge->turn_source_, &on_turn, bridge.get()),
                   "sd_event_add_defer", &bridge->turn_source_);
  const int p = sd_event_source_set_priority(bridge->turn_source_, SD_EVENT_PRIORITY_IDLE);
  if (p < 0) throw std::system_error(-p, std::generic_category(), "sd_event_source_set_priority");
  bridges.emplace(event, bridge.get());
  bridge->registry_ = &bridges;
  return bridge;
}

LoopBridge::LoopBridge(sd_event* event, MadeByForLoop) {
  // Taken once every member is made: a member that throws (out of memory) would leave the
  // reference, and with it the loop, behind, since no destructor runs.
  event_ = sd_event_ref(event);
}

LoopBridge::~LoopBridge() {
  assert(!inside_libcurl());
  assert(client_count_ == 0);
  // The table of the thread that made the bridge, where the loop's later consumers look.
  if (registry_ != nullptr) registry_->erase(event_);
  // curl_easy_cleanup of an attached handle would leave its connection in the cache.
  free_retired();
  // libcurl may still call the socket and timer callbacks from inside the cleanup, so the
  // sources stay valid until it has returned.
  multi_.reset();
  sockets_.clear();
  for (sd_event_source** source :
       {&epoll_source_, &timer_source_, &deferred_free_source_, &turn_source_}) {
    *source = sd_event_source_unref(*source);
  }
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  sd_event_unref(event_);
}

void LoopBridge::join(LoopClient& client) {
  assert(client.next_client_ == nullptr && client.previous_client_ == nullptr);
  client.previous_client_ = last_client_;
  if (last_client_ != nullptr) {
    last_client_->next_client_ = &client;
  } else {
    first_client_ = &client;
  }
  last_client_ = &client;
  ++client_count_;
}

void LoopBridge::leave(LoopClient& client) {
  for (ClientWalk* walk = walks_; walk != nullptr; walk = walk->outer) {
    if (walk->next == &client) walk->next = client.next_client_;
  }
  if (client.previous_client_ != nullptr) {
    client.previous_client_->next_client_ = client.next_client_;
  } else {
    first_client_ = client.next_client_;
  }
  if (client.next_client_ != nullptr) {
    client.next_client_->previous_client_ = client.previous_client_;
  } else {
    last_client_ = client.previous_client_;
  }
  client.previous_client_ = client.next_client_ = nullptr;
  --client_count_;
  // A consumer frees what it retired on its next pass. One that goes first has it freed now,
  // or, inside libcurl, on the bridge's own pass (or at the bridge's end, with the loop's
  // last consumer).
  if (retired_.empty() || client_count_ == 0) return;
  if (!inside_libcurl()) {
    free_retired();
    return;
  }
  if (deferred_free_source_ == nullptr) {
    const int r = sd_event_add_defer(event_, &deferred_free_source_, &on_deferred_free, this);
    if (r < 0) report_to_all(kLogWarning, nullptr, "sd_event_add_defer", -r);
  } else {
    const int r = sd_event_source_set_enabled(deferred_free_source_, SD_EVENT_ONESHOT);
    if (r < 0) report_to_all(kLogWarning, nullptr, "sd_event_source_set_enabled", -r);
  }
}

// The walk unregisters itself in its destructor; GCC sees only the store.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
LoopBridge::ClientWalk::ClientWalk(LoopBridge& bridge)
    : bridge_(bridge), next(bridge.first_client_), outer(bridge.walks_) {
  bridge_.walks_ = this;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

LoopBridge::ClientWalk::~ClientWalk() { bridge_.walks_ = outer; }

template <typename Visit>
void LoopBridge::for_each_client(Visit visit) {
  ClientWalk walk(*this);
  while (LoopClient* const client = walk.next) {
    walk.next = client->next_client_;
    visit(*client);
  }
}

void LoopBridge::report_to_all(int priority, const char* tag, const char* call, int error) {
  for_each_client(
      [&](LoopClient& client) { client.bridge_call_failed(priority, tag, call, error); });
}

// ---- Calls into libcurl ----------------------------------------------------------------

CURLMcode LoopBridge::add(Transfer& transfer, LoopClient& client) {
  assert(!inside_libcurl());
  // Owned before libcurl sees it: a log line from inside the call may retire it again.
  transfer.attach(multi_.get(), &client);
  const CURLMcode code = curl_multi_add_handle(multi_.get(), transfer.easy());
  if (code != CURLM_OK) transfer.detach();
  return code;
}

CURLcode LoopBridge::pause(CURL* easy, int bitmask) {
  assert(!inside_libcurl());
  const LibcurlScope inside(*this);
  // The application's pause or resume takes over from a yield: its resume hands the bytes
  // over, and a turn must not unpause what it paused.
  const auto owned =
      std::find_if(yielded_.begin(), yielded_.end(),
                   [easy](const Transfer* transfer) { return transfer->easy() == easy; });
  if (owned != yielded_.end()) yielded_.erase(owned);
  // Unpausing hands over the bytes that waited: a call with shares of its own.
  begin_call();
  const CURLcode code = curl_easy_pause(easy, bitmask);
  call_started_usec_ = 0;
  return code;
}

CURLMcode LoopBridge::remove(Transfer& transfer) {
  CURLM* const multi =
      transfer.attached_multi() != nullptr ? transfer.attached_multi() : multi_.get();
  const CURLMcode code = curl_multi_remove_handle(multi, transfer.easy());
  if (code == CURLM_OK) transfer.detach();
  return code;
}

CURLMcode LoopBridge::retire(std::unique_ptr<Transfer> transfer) {
  // Whatever libcurl still does with the transfer (bytes it read, its end) reaches nobody.
  transfer->forget_owner();
  forget_yielded(*transfer);
  // Inside libcurl's callbacks the removal is always refused, so it is not tried: the
  // transfer is retired attached, and free_retired(), on a later pass of the loop,
  // detaches it.
  const CURLMcode code = inside_libcurl() ? CURLM_RECURSIVE_API_CALL : remove(*transfer);
  if (code != CURLM_OK) retired_attached_ = true;
  retired_.push_back(std::move(transfer));
  return code;
}

void LoopBridge::detach_attached() {
  assert(!inside_libcurl());
  if (!retired_attached_) return;
  for (const std::unique_ptr<Transfer>& retired : retired_) {
    if (retired->attached_multi() != nullptr) remove(*retired);
  }
  retired_attached_ = false;
}

void LoopBridge::free_retired() {
  assert(!inside_libcurl());
  // curl_easy_cleanup would drop the connection from the handle before removing it, leaving
  // the socket open in the connection cache. Removing an already removed handle is a no-op.
  for (const std::unique_ptr<Transfer>& retired : retired_) remove(*retired);
  retired_.clear();
  retired_attached_ = false;
}

std::vector<CurlEasyPtr> LoopBridge::take_retired() {
  std::vector<CurlEasyPtr> taken;
  taken.reserve(retired_.size());
  for (const std::unique_ptr<Transfer>& retired : retired_) taken.push_back(retired->release());
  retired_.clear();
  return taken;
}

// ---- Driving libcurl -------------------------------------------------------------------

void LoopBridge::drive(curl_socket_t socket, int events, const char* tag) {
  assert(!inside_libcurl());
  CURLMcode code = CURLM_OK;
  {
    const LibcurlScope inside(*this);
    begin_call();
    int running = 0;
    code = curl_multi_socket_action(multi_.get(), socket, events, &running);
    call_started_usec_ = 0;
  }
  if (code != CURLM_OK) {
    if (LoopClient* const owner = owner_of(socket)) {
      owner->libcurl_failed(code, tag);
    } else {
      for_each_client([&](LoopClient& client) { client.libcurl_failed(code, tag); });
    }
  }
  hand_out_finished();
  if (code == CURLM_OUT_OF_MEMORY) replace_after_out_of_memory();
}

// ---- Shares of a call ------------------------------------------------------------------

void LoopBridge::begin_call() {
  // The sockets of one dispatch share its budget: once it is spent, each further socket's
  // bytes wait for the turn.
  call_started_usec_ = dispatch_started_usec_ != 0 ? dispatch_started_usec_ : monotonic_usec();
  share_owner_ = nullptr;
}

bool LoopBridge::yield_share(const Transfer& transfer, std::size_t bytes,
                             std::optional<std::chrono::steady_clock::time_point>& found) {
  if (call_started_usec_ == 0) return false;
  // steady_clock reads CLOCK_MONOTONIC, as monotonic_usec() does.
  found = std::chrono::steady_clock::now();
  const auto since_boot =
      std::chrono::duration_cast<std::chrono::microseconds>(found->time_since_epoch());
  const auto now = static_cast<std::uint64_t>(since_boot.count());
  if (share_owner_ != &transfer) {
    // libcurl works through one transfer at a time: the bytes of another start its share.
    share_owner_ = &transfer;
    share_bytes_ = 0;
    share_started_usec_ = now;
  }
  const bool used = share_bytes_ >= kShareBytes || now - share_started_usec_ >= kShareUsec ||
                    now - call_started_usec_ >= kDispatchBudgetUsec;
  if (!used) {
    share_bytes_ += bytes;
    return false;
  }
  if (!yielded(transfer)) {
    try {
      yielded_.push_back(&transfer);
    } catch (const std::bad_alloc&) {
      // Not resumed later, so not paused now: the bytes are taken as they come.
      return false;
    }
  }
  yield_turn();
  return true;
}

bool LoopBridge::yielded(const Transfer& transfer) const {
  return std::find(yielded_.begin(), yielded_.end(), &transfer) != yielded_.end();
}

void LoopBridge::forget_yielded(const Transfer& transfer) {
  const auto found = std::find(yielded_.begin(), yielded_.end(), &transfer);
  if (found != yielded_.end()) yielded_.erase(found);
}

void LoopBridge::resume_in_turn(const Transfer& transfer) {
  assert(!inside_libcurl());
  if (!yielded(transfer)) {
    try {
      yielded_.push_back(&transfer);
    } catch (const std::bad_alloc&) {
      // No room to wait in: unpaused now, as one call of its own.
      pause(transfer.easy(), CURLPAUSE_CONT);
      return;
    }
  }
  yield_turn();
}

void LoopBridge::yield_turn() {
  if (turn_due_) return;
  int r = sd_event_source_set_enabled(turn_source_, SD_EVENT_ONESHOT);
  if (r < 0) {
    report_to_all(kLogWarning, nullptr, "sd_event_source_set_enabled", -r);
    return;
  }
  turn_due_ = true;
  // The sockets wait for the turn as well: one that is always readable would otherwise keep
  // the epoll source pending, and everything below it waiting, on every pass. Moved below
  // the turn rather than switched off: adding the epoll set back to the loop's own makes the
  // kernel walk every socket in it, on every turn.
  r = sd_event_source_set_priority(epoll_source_, kWaitingPriority);
  if (r < 0) report_to_all(kLogWarning, nullptr, "sd_event_source_set_priority", -r);
}

void LoopBridge::resume(CURL* easy) {
  {
    const LibcurlScope inside(*this);
    begin_call();
    // Refused only for a transfer that has no connection any more; its end follows.
    curl_easy_pause(easy, CURLPAUSE_CONT);
    call_started_usec_ = 0;
  }
  hand_out_finished();
}

void LoopBridge::catch_up(const Transfer& transfer) {
  assert(!inside_libcurl());
  // Read before the resume, which may end the transfer.
  const curl_socket_t socket = transfer.watched_socket();
  if (yielded(transfer)) {
    forget_yielded(transfer);
    resume(transfer.easy());
  }
  if (socket == CURL_SOCKET_BAD || sockets_.count(socket) == 0) return;
  pollfd ready{socket, POLLIN, 0};
  if (poll(&ready, 1, 0) <= 0 || (ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
  drive(socket, CURL_CSELECT_IN, log_tag::kSocketActivity);
}

int LoopBridge::on_turn(sd_event_source*, void* userdata) {
  auto* const self = static_cast<LoopBridge*>(userdata);
  const std::shared_ptr<LoopBridge> keep = self->shared_from_this();
  self->turn_due_ = false;
  const int r = sd_event_source_set_priority(self->epoll_source_, SD_EVENT_PRIORITY_NORMAL);
  if (r < 0) self->report_to_all(kLogWarning, nullptr, "sd_event_source_set_priority", -r);
  // Those that yielded before this pass, oldest first, a few of them; one that yields again
  // while it is resumed waits for the next.
  const std::uint64_t started = monotonic_usec();
  std::size_t left = std::min(self->yielded_.size(), kResumesPerTurn);
  for (; left > 0 && !self->yielded_.empty(); --left) {
    if (monotonic_usec() - started >= kDispatchBudgetUsec) break;
    const Transfer* const transfer = self->yielded_.front();
    self->yielded_.erase(self->yielded_.begin());
    self->resume(transfer->easy());
  }
  if (!self->yielded_.empty()) self->yield_turn();
  return 0;
}

LoopClient* LoopBridge::owner_of(curl_socket_t socket) const {
  const auto found = sockets_.find(socket);
  if (found == sockets_.end() || found->second.easy == nullptr) return nullptr;
  char* data = nullptr;
  curl_easy_getinfo(found->second.easy, CURLINFO_PRIVATE, &data);
  const auto* const transfer = reinterpret_cast<const Transfer*>(data);
  return transfer != nullptr ? transfer->client() : nullptr;
}

void LoopBridge::hand_out_finished() {
  int queued = 0;
  while (const CURLMsg* const message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    char* data = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &data);
    auto* const transfer = reinterpret_cast<Transfer*>(data);
    // A transfer retired from inside libcurl can still finish within the same action; it
    // has no owner any more.
    if (transfer == nullptr || transfer->client() == nullptr) continue;
    // The owner may tear down, connect or destroy any consumer of the loop meanwhile; the
    // messages of transfers removed meanwhile are gone from libcurl's queue with them.
    transfer->client()->transfer_done(*transfer, message->data.result);
  }
}

// libcurl ran out of memory in its own bookkeeping (its socket or timer records, say): the
// handle is not fit for another transfer (libcurl 7.88 faults in it later), so every
// transfer on it ends like one that got no response and its consumer follows its own
// policy, on a fresh handle. A handle that cannot be made keeps the old one.
void LoopBridge::replace_after_out_of_memory() {
  CurlMultiPtr old;
  const char* kept_reason = nullptr;
  char reason[CURL_ERROR_SIZE];
  try {
    CurlMultiPtr fresh = new_multi(this);
    if (fresh) {
      // From here on transfers are added to the fresh handle, also those the clients'
      // callbacks start while the old one is emptied.
      curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, nullptr);
      old = std::exchange(multi_, std::move(fresh));
    }
  } catch (const std::exception& e) {
    snprintf(reason, sizeof reason, "%s", e.what());
    kept_reason = reason;
  }
  replaced_multi_ = old ? old.get() : multi_.get();
  // A client may go, or make another go, in any of these calls: none is touched after it.
  for_each_client([](LoopClient& client) { client.lose_transfer(); });
  // Transfers retired attached are on the old handle too.
  detach_attached();
  replaced_multi_ = nullptr;
  // The old handle's cleanup calls back for its own sockets only.
  old.reset();
  for_each_client([&](LoopClient& client) { client.follow_policy_after_loss(kept_reason); });
}

// ---- libcurl's callbacks and the loop's handlers ---------------------------------------

void LoopBridge::forget_socket(curl_socket_t socket) {
  const auto found = sockets_.find(socket);
  if (found == sockets_.end()) return;
  // libcurl asks before it closes the socket; a socket closed already has left the set.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
  drop_waiting_events(found->second);
  sockets_.erase(found);
}

void LoopBridge::drop_waiting_events(const WatchedSocket& watched) {
  for (int i = 0; i < waiting_count_; ++i) {
    if (waiting_events_[i].data.ptr == &watched) waiting_events_[i].data.ptr = nullptr;
  }
}

int LoopBridge::socket_callback(CURL* easy, curl_socket_t socket, int what, void* userp, void*) {
  auto* const self = static_cast<LoopBridge*>(userp);
  if (what == CURL_POLL_REMOVE) {
    self->forget_socket(socket);
    return 0;
  }
  char* data = nullptr;
  const void* delivery_state = nullptr;
  if (easy != nullptr && curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data) == CURLE_OK &&
      data != nullptr) {
    auto* const transfer = reinterpret_cast<Transfer*>(data);
    transfer->set_watched_socket(socket);
    delivery_state = transfer->write_target();
  }
  const std::uint32_t events = epoll_events_for(what);
  const WatchedSocket watched{events, easy, socket, delivery_state};
  std::pair<std::unordered_map<int, WatchedSocket>::iterator, bool> entry;
  try {
    entry = self->sockets_.try_emplace(socket, watched);
  } catch (const std::bad_alloc&) {
    self->report_to_all(kLogWarning, nullptr, "epoll_ctl", ENOMEM);
    return 0;
  }
  // The record's address is the event's data: a record stays where it is until erased.
  epoll_event event{};
  event.events = events;
  event.data.ptr = &entry.first->second;
  // Asking again for the same events re-arms the edge. A socket number libcurl closed and
  // opened again without a word may be known but gone from the set, or the other way round.
  int op = entry.second ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  int r = epoll_ctl(self->epoll_fd_, op, socket, &event);
  if (r < 0 && (errno == ENOENT || errno == EEXIST)) {
    op = op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    r = epoll_ctl(self->epoll_fd_, op, socket, &event);
  }
  if (r < 0) {
    const int error = errno;
    // Out of the set too, so that no event names the record any more.
    epoll_ctl(self->epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
    self->drop_waiting_events(entry.first->second);
    self->sockets_.erase(entry.first);
    self->report_to_all(kLogWarning, nullptr, "epoll_ctl", error);
    return 0;
  }
  entry.first->second = watched;
  return 0;
}

bool LoopBridge::TEST_watch_input(int fd) {
  const auto entry =
      sockets_.try_emplace(fd, WatchedSocket{EPOLLIN | EPOLLET, nullptr, fd, nullptr});
  epoll_event event{};
  event.events = entry.first->second.events;
  event.data.ptr = &entry.first->second;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

int LoopBridge::timer_callback(CURLM*, long timeout_ms, void* userp) {
  auto* const self = static_cast<LoopBridge*>(userp);
  // A loop that has finished dispatches nothing more: the consumers going after it need no
  // timer, and the loop refuses one.
  if (timeout_ms >= 0 && sd_event_get_state(self->event_) == SD_EVENT_FINISHED) return 1;
  if (timeout_ms < 0) {
    const int r = sd_event_source_set_enabled(self->timer_source_, SD_EVENT_OFF);
    if (r < 0) {
      self->report_to_all(kLogError, log_tag::kTimerCallback, "sd_event_source_set_enabled", -r);
    }
    return 1;
  }
  uint64_t now = 0;
  const int r = sd_event_now(self->event_, CLOCK_MONOTONIC, &now);
  if (r < 0) {
    self->report_to_all(kLogError, log_tag::kTimerCallback, "sd_event_now", -r);
    // The request is armed all the same: with edge-triggered sockets a dropped 0 ms
    // timeout would leave received bytes unread until the device sends more.
    now = monotonic_usec();
  }
  const auto delay = std::chrono::microseconds(std::chrono::milliseconds(timeout_ms));
  if (const auto failure = arm_at(self->timer_source_, usec_after(now, delay))) {
    self->report_to_all(kLogError, log_tag::kTimerCallback, failure->call, failure->error);
  }
  return 1;
}

int LoopBridge::on_sockets_ready(sd_event_source*, int, uint32_t, void* userdata) {
  auto* const self = static_cast<LoopBridge*>(userdata);
  // The last consumer of the loop may go meanwhile; the bridge goes once this returns.
  const std::shared_ptr<LoopBridge> keep = self->shared_from_this();
  epoll_event events[kEventsPerWait];
  const std::uint64_t started = monotonic_usec();
  self->dispatch_started_usec_ = started;
  struct DispatchEnd {
    LoopBridge& bridge;
    ~DispatchEnd() { bridge.dispatch_started_usec_ = 0; }
  } const end{*self};
  std::size_t handled = 0;
  while (true) {
    const int count = epoll_wait(self->epoll_fd_, events, kEventsPerWait, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      self->report_to_all(kLogError, log_tag::kSocketActivity, "epoll_wait", errno);
      return 0;
    }
    self->waiting_events_ = events;
    self->waiting_count_ = count;
    for (int i = 0; i < count; ++i) {
      // The next socket's record is fetched while libcurl works on this one.
      if (i + 1 < count) __builtin_prefetch(events[i + 1].data.ptr);
      const auto* const watched = static_cast<const WatchedSocket*>(events[i].data.ptr);
      // A socket libcurl gave up while this batch was handled is not driven again.
      if (watched == nullptr) continue;
      warm_delivery_state(*watched);
      self->drive(watched->socket, curl_events_for(events[i].events), log_tag::kSocketActivity);
    }
    self->waiting_events_ = nullptr;
    self->waiting_count_ = 0;
    handled += static_cast<std::size_t>(count);
    if (count < kEventsPerWait) return 0;
    // Sockets left ready keep the epoll set readable: they are read once the loop's other
    // sources have had their turn.
    if (handled >= kSocketsPerDispatch || monotonic_usec() - started >= kDispatchBudgetUsec) {
      self->yield_turn();
      return 0;
    }
  }
}

void LoopBridge::warm_delivery_state(const WatchedSocket& watched) {
  // Last read a frame interval ago, with every other consumer's frame since: fetched while
  // libcurl reads the socket, before its write callback needs it. A prefetch never faults,
  // so an owner gone meanwhile costs nothing.
  if (watched.delivery_state == nullptr) return;
  const auto* const state = static_cast<const char*>(watched.delivery_state);
  for (std::size_t offset = 0; offset < kWriteDataHotBytes; offset += kCacheLine) {
    __builtin_prefetch(state + offset, 1);
  }
}

int LoopBridge::on_timer_expired(sd_event_source*, uint64_t, void* userdata) {
  auto* const self = static_cast<LoopBridge*>(userdata);
  const std::shared_ptr<LoopBridge> keep = self->shared_from_this();
  self->drive(CURL_SOCKET_TIMEOUT, 0, log_tag::kTimerExpired);
  return 0;
}

int LoopBridge::on_deferred_free(sd_event_source*, void* userdata) {
  auto* const self = static_cast<LoopBridge*>(userdata);
  const std::shared_ptr<LoopBridge> keep = self->shared_from_this();
  self->free_retired();
  return 0;
}

}  // namespace wenvo
