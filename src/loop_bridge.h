// SPDX-License-Identifier: MIT
// The bridge between libcurl's multi interface and an sd-event loop: the multi handle, one io
// source per socket libcurl watches, libcurl's timer source, the depth of calls into libcurl
// on the stack, and the transfers retired while they may still be attached. Knows nothing of
// frames, states or the application; reports to its owner through LoopBridge::Owner.

#ifndef WENVO_SRC_LOOP_BRIDGE_H_
#define WENVO_SRC_LOOP_BRIDGE_H_

#include <curl/curl.h>
#include <systemd/sd-event.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "transfer.h"

namespace wenvo {

class LoopBridge {
 public:
  // The bridge's one way back. Both calls run outside libcurl.
  class Owner {
   public:
    // libcurl is to be driven: `socket` saw `events` (CURL_CSELECT_*), or libcurl's timeout
    // came due (CURL_SOCKET_TIMEOUT, `events` 0). `tag` names the handler for log lines.
    virtual void libcurl_ready(curl_socket_t socket, int events, const char* tag) = 0;
    // A loop call the bridge made was refused: `call` and its errno, at `priority`; `tag`,
    // when not null, opens the line.
    virtual void bridge_call_failed(int priority, const char* tag, const char* call, int error) = 0;

   protected:
    ~Owner() = default;
  };

  // Marks a call into libcurl (or of its write callback) for as long as it runs.
  class LibcurlScope {
   public:
    explicit LibcurlScope(LoopBridge& bridge) : bridge_(bridge) { ++bridge_.libcurl_depth_; }
    ~LibcurlScope() { --bridge_.libcurl_depth_; }
    LibcurlScope(const LibcurlScope&) = delete;
    LibcurlScope& operator=(const LibcurlScope&) = delete;

   private:
    LoopBridge& bridge_;
  };

  explicit LoopBridge(Owner& owner) : owner_(owner) {}
  ~LoopBridge() { close(); }
  LoopBridge(const LoopBridge&) = delete;
  LoopBridge& operator=(const LoopBridge&) = delete;

  // Creates the multi handle and the disabled timer source on `event`, which must outlive
  // the bridge or close(). False when libcurl could not make a multi handle; throws when a
  // later step is refused.
  bool open(sd_event* event);
  // Cleans up the multi handle (libcurl may still call back meanwhile), then releases the
  // sources and the retired transfers.
  void close();

  // True while a call into libcurl is on the stack: no curl_multi_* call may be made.
  bool inside_libcurl() const { return libcurl_depth_ > 0; }

  // Outside libcurl only. The results are libcurl's.
  CURLMcode add(const Transfer& transfer);
  CURLMcode socket_action(curl_socket_t socket, int events);
  CURLcode pause(CURL* easy, int bitmask);
  // The next message about a finished transfer, or null.
  const CURLMsg* next_message();

  // Parks `transfer` until detach_retired(). Outside libcurl it is removed from the multi
  // handle first (libcurl's result is returned); inside, the removal is not tried
  // (CURLM_RECURSIVE_API_CALL) and the transfer stays attached until then. Never fails:
  // reserve_retired() made the room.
  CURLMcode retire(std::unique_ptr<Transfer> transfer);
  // Room for one more retired transfer; may throw std::bad_alloc.
  void reserve_retired() { retired_.reserve(retired_.size() + 1); }
  // Outside libcurl: removes the transfers still attached, so that every byte the write
  // callback sees belongs to a transfer set up after this.
  void detach_attached();
  // Outside libcurl: detaches and frees every retired transfer.
  void free_retired();

  // Forgets every io source (the teardown of a transfer) and stops libcurl's timer.
  void drop_sockets();
  void stop_timer();
  // After libcurl ran out of memory in its own bookkeeping: the multi handle is not fit for
  // another transfer and is replaced. Outside libcurl, with no transfer attached; throws
  // when the new handle cannot be set up, keeping the old one.
  void replace_multi();

  // libcurl's callbacks (inside libcurl) and the loop's handlers (outside), with the bridge
  // as their data. Public for the tests that play libcurl's or the loop's part.
  static int socket_callback(CURL* easy, curl_socket_t socket, int what, void* userp,
                             void* socketp);
  static int timer_callback(CURLM* multi, long timeout_ms, void* userp);
  static int on_socket_activity(sd_event_source* source, int fd, uint32_t revents, void* userdata);
  static int on_timer_expired(sd_event_source* source, uint64_t usec, void* userdata);

  CURLM* multi() const { return multi_.get(); }
  const std::unordered_map<int, sd_event_source*>& sockets() const { return sockets_; }
  sd_event_source* timer_source() const { return timer_source_; }
  std::size_t retired_count() const { return retired_.size(); }
  // Hands the retired transfers' handles back for reuse (tests); the list keeps its room.
  std::vector<CurlEasyPtr> take_retired();

 private:
  CurlMultiPtr new_multi();

  Owner& owner_;
  sd_event* event_ = nullptr;
  CurlMultiPtr multi_;
  std::unordered_map<int, sd_event_source*> sockets_;
  sd_event_source* timer_source_ = nullptr;
  std::vector<std::unique_ptr<Transfer>> retired_;
  // Set when a transfer was retired inside libcurl, where its removal is refused.
  bool retired_attached_ = false;
  int libcurl_depth_ = 0;
};

}  // namespace wenvo

#endif  // WENVO_SRC_LOOP_BRIDGE_H_
