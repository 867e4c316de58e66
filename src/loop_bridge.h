// SPDX-License-Identifier: MIT
// The bridge between libcurl's multi interface and an sd-event loop, one per loop, shared by
// every consumer on it: one multi handle, one epoll set of the sockets libcurl watches
// (registered in the loop as a single io source), libcurl's timer source, the depth of calls
// into libcurl on the stack and the transfers retired while they may still be attached.
// Knows nothing of frames, states or the application; reports to each consumer through its
// LoopClient.
//
// Loop's thread only, like everything of a consumer: the bridge takes no lock. The table
// that finds a loop's bridge is the thread's own.

#ifndef WENVO_SRC_LOOP_BRIDGE_H_
#define WENVO_SRC_LOOP_BRIDGE_H_

#include <curl/curl.h>
#include <sys/epoll.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "transfer.h"

namespace wenvo {

// One consumer's side of the shared bridge. Every call runs outside libcurl unless it says
// otherwise; a client may tear down its transfer, connect, or destroy itself or any other
// client of the loop from any of them.
class LoopClient {
 public:
  // `transfer`, which this client added, finished with `result`.
  virtual void transfer_done(Transfer& transfer, CURLcode result) = 0;
  // Driving libcurl after `tag` (the handler's name, for the log line) failed with `code`.
  virtual void libcurl_failed(CURLMcode code, const char* tag) = 0;
  // libcurl ran out of memory in its own bookkeeping and the multi handle is replaced: every
  // client is asked to tear down a transfer attached to the old one (replaced_handle_holds()),
  // then, once the new handle is in place, to go on after such a loss, if it had one, with
  // the reason the old handle was kept when it could not be replaced (else null).
  virtual void lose_transfer() = 0;
  virtual void follow_policy_after_loss(const char* kept_reason) = 0;
  // A loop call of the bridge was refused: `call` and its errno, at `priority`; `tag`, when
  // not null, opens the line. Inside libcurl too.
  virtual void bridge_call_failed(int priority, const char* tag, const char* call, int error) = 0;

 protected:
  LoopClient() = default;
  ~LoopClient() = default;
  LoopClient(const LoopClient&) = delete;
  LoopClient& operator=(const LoopClient&) = delete;

 private:
  friend class LoopBridge;
  // The bridge's list of its clients, in the order they came.
  LoopClient* previous_client_ = nullptr;
  LoopClient* next_client_ = nullptr;
};

class LoopBridge : public std::enable_shared_from_this<LoopBridge> {
 public:
  // Marks a call into libcurl (or of a write callback) for as long as it runs. Loop-wide: no
  // consumer of the loop may call curl_multi_* meanwhile.
  class LibcurlScope {
   public:
    explicit LibcurlScope(LoopBridge& bridge) : bridge_(bridge) { ++bridge_.libcurl_depth_; }
    ~LibcurlScope() { --bridge_.libcurl_depth_; }
    LibcurlScope(const LibcurlScope&) = delete;
    LibcurlScope& operator=(const LibcurlScope&) = delete;

   private:
    LoopBridge& bridge_;
  };

  // Sockets handled per dispatch of the epoll source: the loop's other sources get their
  // turn between batches, and the sockets still ready are read on its next pass.
  static constexpr std::size_t kSocketsPerDispatch = 256;
  // The transfers one turn unpauses at most: their sockets are all read in libcurl's next
  // call, also those past the dispatch's budget, which read a buffer each before they yield.
  static constexpr std::size_t kResumesPerTurn = 32;
  // Or fewer, once a dispatch has driven libcurl (and the data callbacks) for this long.
  static constexpr std::uint64_t kDispatchBudgetUsec = 5000;
  // A transfer's share of one call into libcurl: once its bytes of the call reach this many,
  // or the call has run this long since its first bytes, its next bytes wait for a later
  // pass. libcurl reads a socket for as long as it stays readable, so a device that sends
  // without pause would otherwise hold the loop inside one call.
  static constexpr std::size_t kShareBytes = 256 * 1024;
  static constexpr std::uint64_t kShareUsec = 1000;

  // The bridge of `event`, made with the first consumer on the loop and released with the
  // last. Null when libcurl could not make a multi handle; throws when a loop call is
  // refused or memory runs out.
  static std::shared_ptr<LoopBridge> for_loop(sd_event* event);

  // Use for_loop(). The tag keeps the constructor out of other hands.
  struct MadeByForLoop {};
  LoopBridge(sd_event* event, MadeByForLoop);
  ~LoopBridge();
  LoopBridge(const LoopBridge&) = delete;
  LoopBridge& operator=(const LoopBridge&) = delete;

  // A consumer comes and goes. Never fail; leave() is safe while the bridge walks its
  // clients.
  void join(LoopClient& client);
  void leave(LoopClient& client);

  // True while a call into libcurl is on the stack: no curl_multi_* call may be made.
  bool inside_libcurl() const { return libcurl_depth_ > 0; }

  // Outside libcurl only. The results are libcurl's. add() makes `client` the transfer's
  // owner: its end reaches client.transfer_done().
  CURLMcode add(Transfer& transfer, LoopClient& client);
  CURLcode pause(CURL* easy, int bitmask);

  // Inside the write callback of `transfer`, before it takes `bytes`: true when the transfer
  // has used its share of the call into libcurl. The write callback then hands the bytes
  // back (pausing the transfer), and the bridge resumes it on a later pass, once the loop's
  // other sources have had theirs, in the order the transfers yielded. Meanwhile the
  // bridge's sockets wait too. Bytes fed by hand, outside a call of the bridge's, never
  // yield. `found` gets the time the check read (the steady clock's), which is the moment
  // of the delivery's frames too; it stays empty when the check read none.
  bool yield_share(const Transfer& transfer, std::size_t bytes,
                   std::optional<std::chrono::steady_clock::time_point>& found);
  // Outside libcurl, before `transfer` is judged silent: a transfer that yielded is resumed
  // now, and bytes waiting in its socket are read, so that frames that came in time count.
  void catch_up(const Transfer& transfer);
  // Whether `transfer` waits for its turn, after a yield or the application's resume.
  bool yielded(const Transfer& transfer) const;
  // Outside libcurl: unpauses `transfer`, which the application had paused, on a later pass,
  // in a turn with the transfers that yielded. libcurl reads the socket of every transfer
  // unpaused since its last call in its next one: a thousand resumed together would make one
  // call of them all, with their whole backlog.
  void resume_in_turn(const Transfer& transfer);

  // Parks `transfer` until free_retired() and detaches it from its owner, so that nothing
  // libcurl still does with it reaches a consumer. Outside libcurl it is removed from the
  // multi handle first (libcurl's result is returned); inside, the removal is not tried
  // (CURLM_RECURSIVE_API_CALL) and the transfer stays attached until then. Never fails:
  // reserve_retired() made the room.
  CURLMcode retire(std::unique_ptr<Transfer> transfer);
  // Room for one more retired transfer; may throw std::bad_alloc.
  void reserve_retired() { retired_.reserve(retired_.size() + 1); }
  // Outside libcurl: removes the retired transfers still attached.
  void detach_attached();
  // Outside libcurl: detaches and frees every retired transfer.
  void free_retired();

  // During a replacement of the multi handle: whether `transfer` is on the old one.
  bool replaced_handle_holds(const Transfer& transfer) const {
    return replaced_multi_ != nullptr && transfer.attached_multi() == replaced_multi_;
  }

  // libcurl's callbacks (inside libcurl) and the loop's handlers (outside), with the bridge
  // as their data. Public for the tests that play libcurl's or the loop's part.
  static int socket_callback(CURL* easy, curl_socket_t socket, int what, void* userp,
                             void* socketp);
  static int timer_callback(CURLM* multi, long timeout_ms, void* userp);
  // The epoll set has ready sockets: drives libcurl for a batch of them.
  static int on_sockets_ready(sd_event_source* source, int fd, uint32_t revents, void* userdata);
  static int on_timer_expired(sd_event_source* source, uint64_t usec, void* userdata);
  static int on_deferred_free(sd_event_source* source, void* userdata);
  // After a yield, on a pass of the loop's lowest priority: the sockets get their priority
  // back and the transfers that yielded resume, as many as a dispatch's budget allows.
  static int on_turn(sd_event_source* source, void* userdata);

  CURLM* multi() const { return multi_.get(); }
  // A socket libcurl watches: the epoll events asked for it and the handle that asked.
  struct WatchedSocket {
    std::uint32_t events;
    CURL* easy;
    curl_socket_t socket;
    // What the owner's write callback reads first, warmed while the batch drives the
    // sockets before it; may outlive its owner, and a prefetch never faults.
    const void* delivery_state;
  };
  const std::unordered_map<int, WatchedSocket>& sockets() const { return sockets_; }
  // For tests: `fd` watched for input as if libcurl had asked, by no transfer; false when
  // epoll refused it.
  bool TEST_watch_input(int fd);
  int epoll_fd() const { return epoll_fd_; }
  sd_event_source* timer_source() const { return timer_source_; }
  std::size_t retired_count() const { return retired_.size(); }
  std::size_t client_count() const { return client_count_; }
  // Hands the retired transfers' handles back for reuse (tests); the list keeps its room.
  std::vector<CurlEasyPtr> take_retired();

 private:
  // A walk over the clients that survives any of them leaving meanwhile.
  class ClientWalk {
   public:
    explicit ClientWalk(LoopBridge& bridge);
    ~ClientWalk();
    ClientWalk(const ClientWalk&) = delete;
    ClientWalk& operator=(const ClientWalk&) = delete;

   private:
    friend class LoopBridge;
    LoopBridge& bridge_;
    LoopClient* next;
    ClientWalk* outer;
  };
  template <typename Visit>
  void for_each_client(Visit visit);

  static CurlMultiPtr new_multi(LoopBridge* data);
  // Drives libcurl for `socket` (CURL_SOCKET_TIMEOUT: its timeout) and hands what finished to
  // the transfers' owners; replaces the multi handle after an out-of-memory failure.
  void drive(curl_socket_t socket, int events, const char* tag);
  // A call into libcurl starts: every transfer's share is whole again.
  void begin_call();
  // Lets the loop's other sources have a pass before the bridge's sockets and yielded
  // transfers are driven again.
  void yield_turn();
  // Resumes `easy` after a yield, as a call of its own.
  void resume(CURL* easy);
  void forget_yielded(const Transfer& transfer);
  void hand_out_finished();
  void replace_after_out_of_memory();
  void report_to_all(int priority, const char* tag, const char* call, int error);
  // The client whose transfer watches `socket`; null when none is known (libcurl's timer,
  // a socket it gave up, a retired transfer's).
  LoopClient* owner_of(curl_socket_t socket) const;
  CURLMcode remove(Transfer& transfer);
  void forget_socket(curl_socket_t socket);
  // Drops a socket's events still waiting in the batch being handled, before its record goes.
  void drop_waiting_events(const WatchedSocket& watched);
  // Starts fetching what the socket's owner reads first when libcurl hands it bytes.
  static void warm_delivery_state(const WatchedSocket& watched);

  sd_event* event_ = nullptr;  // one reference
  // The table that finds the bridge from its loop; null until the bridge is in it.
  std::unordered_map<sd_event*, LoopBridge*>* registry_ = nullptr;
  CurlMultiPtr multi_;
  // While the handle is replaced: the old one, which the clients' transfers leave.
  CURLM* replaced_multi_ = nullptr;
  int epoll_fd_ = -1;
  sd_event_source* epoll_source_ = nullptr;
  sd_event_source* timer_source_ = nullptr;
  sd_event_source* deferred_free_source_ = nullptr;
  // The lowest-priority pass after a yield (on_turn), and whether one is due.
  sd_event_source* turn_source_ = nullptr;
  bool turn_due_ = false;
  std::unordered_map<int, WatchedSocket> sockets_;
  // The transfers waiting for a turn to be unpaused, oldest first: those that yielded their
  // share and those the application resumed. Paused in libcurl until then.
  // A vector, unlike a deque, allocates nothing until the first yield: the bridge's
  // constructor cannot fail after it took its loop reference.
  std::vector<const Transfer*> yielded_;
  // The call into libcurl being made, for the shares: when it began (0: none, bytes fed by
  // hand), and the transfer whose bytes it is counting with their count and first time.
  std::uint64_t call_started_usec_ = 0;
  // While the epoll source's dispatch runs: when it began.
  std::uint64_t dispatch_started_usec_ = 0;
  const Transfer* share_owner_ = nullptr;
  std::size_t share_bytes_ = 0;
  std::uint64_t share_started_usec_ = 0;
  // The batch of ready events being handled, so that a socket removed meanwhile is skipped.
  epoll_event* waiting_events_ = nullptr;
  int waiting_count_ = 0;
  std::vector<std::unique_ptr<Transfer>> retired_;
  // Set when a transfer was retired inside libcurl, where its removal is refused.
  bool retired_attached_ = false;
  int libcurl_depth_ = 0;
  LoopClient* first_client_ = nullptr;
  LoopClient* last_client_ = nullptr;
  std::size_t client_count_ = 0;
  ClientWalk* walks_ = nullptr;
};

}  // namespace wenvo

#endif  // WENVO_SRC_LOOP_BRIDGE_H_
