// SPDX-License-Identifier: MIT
#include "loop_bridge.h"

#include <errno.h>
#include <sys/epoll.h>

#include <cassert>
#include <chrono>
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

}  // namespace

CurlMultiPtr LoopBridge::new_multi() {
  CurlMultiPtr multi(curl_multi_init());
  if (!multi) return multi;
  checked_multi_setopt(multi.get(), WENVO_OPTION(CURLMOPT_SOCKETFUNCTION), &socket_callback);
  checked_multi_setopt(multi.get(), WENVO_OPTION(CURLMOPT_SOCKETDATA), this);
  checked_multi_setopt(multi.get(), WENVO_OPTION(CURLMOPT_TIMERFUNCTION), &timer_callback);
  checked_multi_setopt(multi.get(), WENVO_OPTION(CURLMOPT_TIMERDATA), this);
  return multi;
}

bool LoopBridge::open(sd_event* event) {
  event_ = event;
  multi_ = new_multi();
  if (!multi_) return false;
  int r =
      sd_event_add_time(event_, &timer_source_, CLOCK_MONOTONIC, 0, 1000, &on_timer_expired, this);
  if (r < 0) throw std::system_error(-r, std::generic_category(), "sd_event_add_time");
  r = sd_event_source_set_enabled(timer_source_, SD_EVENT_OFF);
  if (r < 0) throw std::system_error(-r, std::generic_category(), "sd_event_source_set_enabled");
  return true;
}

void LoopBridge::close() {
  // libcurl may still call the socket and timer callbacks from inside the cleanup, so the
  // sources stay valid until it has returned.
  multi_.reset();
  for (const auto& [fd, source] : sockets_) sd_event_source_unref(source);
  sockets_.clear();
  timer_source_ = sd_event_source_unref(timer_source_);
  retired_.clear();
  retired_attached_ = false;
  event_ = nullptr;
}

CURLMcode LoopBridge::add(const Transfer& transfer) {
  assert(!inside_libcurl());
  return curl_multi_add_handle(multi_.get(), transfer.easy());
}

CURLMcode LoopBridge::socket_action(curl_socket_t socket, int events) {
  assert(!inside_libcurl());
  assert(multi_);
  const LibcurlScope inside(*this);
  int running = 0;
  return curl_multi_socket_action(multi_.get(), socket, events, &running);
}

CURLcode LoopBridge::pause(CURL* easy, int bitmask) {
  assert(!inside_libcurl());
  const LibcurlScope inside(*this);
  return curl_easy_pause(easy, bitmask);
}

const CURLMsg* LoopBridge::next_message() {
  assert(!inside_libcurl());
  int queued = 0;
  return curl_multi_info_read(multi_.get(), &queued);
}

CURLMcode LoopBridge::retire(std::unique_ptr<Transfer> transfer) {
  // Inside libcurl's callbacks the removal is always refused, so it is not tried: the
  // transfer is retired attached, and free_retired(), on a later pass of the loop,
  // detaches it.
  const CURLMcode code = inside_libcurl()
                             ? CURLM_RECURSIVE_API_CALL
                             : curl_multi_remove_handle(multi_.get(), transfer->easy());
  if (code != CURLM_OK) retired_attached_ = true;
  retired_.push_back(std::move(transfer));
  return code;
}

void LoopBridge::detach_attached() {
  assert(!inside_libcurl());
  if (!retired_attached_) return;
  for (const std::unique_ptr<Transfer>& retired : retired_) {
    curl_multi_remove_handle(multi_.get(), retired->easy());
  }
  retired_attached_ = false;
}

void LoopBridge::free_retired() {
  assert(!inside_libcurl());
  // curl_easy_cleanup would drop the connection from the handle before removing it, leaving
  // the socket open in the connection cache. Removing an already removed handle is a no-op.
  for (const std::unique_ptr<Transfer>& retired : retired_) {
    curl_multi_remove_handle(multi_.get(), retired->easy());
  }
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

void LoopBridge::drop_sockets() {
  for (const auto& [fd, source] : sockets_) sd_event_source_unref(source);
  sockets_.clear();
}

void LoopBridge::stop_timer() {
  const int r = sd_event_source_set_enabled(timer_source_, SD_EVENT_OFF);
  if (r < 0) owner_.bridge_call_failed(kLogWarning, nullptr, "sd_event_source_set_enabled", -r);
}

void LoopBridge::replace_multi() {
  assert(!inside_libcurl());
  CurlMultiPtr fresh = new_multi();
  if (!fresh) return;
  // Retired handles are detached already; the old handle's cleanup may still call back.
  multi_.swap(fresh);
  drop_sockets();
}

int LoopBridge::socket_callback(CURL*, curl_socket_t socket, int what, void* userp, void*) {
  auto* const self = static_cast<LoopBridge*>(userp);
  const auto entry = self->sockets_.find(socket);
  if (entry != self->sockets_.end()) {
    if (what == CURL_POLL_REMOVE) {
      sd_event_source_unref(entry->second);
      self->sockets_.erase(entry);
    } else {
      sd_event_source_set_io_events(entry->second, epoll_events_for(what));
    }
    return 0;
  }
  if (what == CURL_POLL_REMOVE) return 0;

  sd_event_source* source = nullptr;
  const int r = sd_event_add_io(self->event_, &source, socket, epoll_events_for(what),
                                &on_socket_activity, self);
  if (r < 0) {
    self->owner_.bridge_call_failed(kLogWarning, nullptr, "sd_event_add_io", -r);
    return 0;
  }
  try {
    self->sockets_.emplace(socket, source);
  } catch (const std::bad_alloc&) {
    sd_event_source_unref(source);
    self->owner_.bridge_call_failed(kLogWarning, nullptr, "sd_event_add_io", ENOMEM);
  }
  return 0;
}

int LoopBridge::timer_callback(CURLM*, long timeout_ms, void* userp) {
  auto* const self = static_cast<LoopBridge*>(userp);
  if (timeout_ms < 0) {
    const int r = sd_event_source_set_enabled(self->timer_source_, SD_EVENT_OFF);
    if (r < 0) {
      self->owner_.bridge_call_failed(kLogError, log_tag::kTimerCallback,
                                      "sd_event_source_set_enabled", -r);
    }
    return 1;
  }
  uint64_t now = 0;
  const int r = sd_event_now(self->event_, CLOCK_MONOTONIC, &now);
  if (r < 0) {
    self->owner_.bridge_call_failed(kLogError, log_tag::kTimerCallback, "sd_event_now", -r);
    // The request is armed all the same: with edge-triggered sockets a dropped 0 ms
    // timeout would leave received bytes unread until the device sends more.
    now = monotonic_usec();
  }
  const auto delay = std::chrono::microseconds(std::chrono::milliseconds(timeout_ms));
  if (const auto failure = arm_at(self->timer_source_, usec_after(now, delay))) {
    self->owner_.bridge_call_failed(kLogError, log_tag::kTimerCallback, failure->call,
                                    failure->error);
  }
  return 1;
}

int LoopBridge::on_socket_activity(sd_event_source*, int fd, uint32_t revents, void* userdata) {
  assert((revents & ~(EPOLLIN | EPOLLOUT | EPOLLHUP | EPOLLERR)) == 0);
  auto* const self = static_cast<LoopBridge*>(userdata);
  // The owner may be released when this returns: nothing of the bridge is touched after.
  self->owner_.libcurl_ready(fd, curl_events_for(revents), log_tag::kSocketActivity);
  return 0;
}

int LoopBridge::on_timer_expired(sd_event_source*, uint64_t, void* userdata) {
  auto* const self = static_cast<LoopBridge*>(userdata);
  self->owner_.libcurl_ready(CURL_SOCKET_TIMEOUT, 0, log_tag::kTimerExpired);
  return 0;
}

}  // namespace wenvo
