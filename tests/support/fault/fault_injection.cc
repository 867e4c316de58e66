// SPDX-License-Identifier: MIT
// Definitions of the intercepted sd-event and libcurl functions, and the plans that make them
// fail. See fault_injection.h for the contract.

#include "fault_injection.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <errno.h>
#include <sys/epoll.h>
#include <systemd/sd-event.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace wenvo::fault {
namespace {

// The enumerators index both kFunctions and Registry::functions, so each must sit at the same
// position as its name in kFunctions. kCount stays last because it sizes both arrays. A newly
// intercepted function needs an entry here, a row in the table and a wrapper that passes the
// enumerator to decide() or record().
enum class Fn {
  kSdEventNow,
  kSdEventAddIo,
  kSdEventAddTime,
  kSdEventAddDefer,
  kSdEventSourceSetTime,
  kSdEventSourceSetEnabled,
  kSdEventSourceSetIoEvents,
  kSdEventSourceUnref,
  kCurlMultiInit,
  kCurlMultiSetopt,
  kCurlMultiAddHandle,
  kCurlMultiRemoveHandle,
  kCurlMultiSocketAction,
  kCurlMultiCleanup,
  kCurlEasyInit,
  kCurlEasySetopt,
  kCurlEasyGetinfo,
  kCurlEasyCleanup,
  kCurlUrl,
  kCurlUrlSet,
  kCurlUrlCleanup,
  kEpollCtl,
  kCount,
};

// can_fail is false for the functions whose wrappers use record() and forward every call;
// fail_next() refuses plans for them.
struct FnInfo {
  std::string_view name;
  bool can_fail;
};

// Rows follow the order of Fn. The compiler rejects a surplus row, but a missing one only leaves
// an empty name at the end, and swapped rows would count calls under the wrong name.
constexpr std::array<FnInfo, static_cast<std::size_t>(Fn::kCount)> kFunctions = {{
    {"sd_event_now", true},
    {"sd_event_add_io", true},
    {"sd_event_add_time", true},
    {"sd_event_add_defer", true},
    {"sd_event_source_set_time", true},
    {"sd_event_source_set_enabled", true},
    {"sd_event_source_set_io_events", true},
    {"sd_event_source_unref", false},
    {"curl_multi_init", true},
    {"curl_multi_setopt", true},
    {"curl_multi_add_handle", true},
    {"curl_multi_remove_handle", true},
    {"curl_multi_socket_action", true},
    {"curl_multi_cleanup", false},
    {"curl_easy_init", true},
    {"curl_easy_setopt", true},
    {"curl_easy_getinfo", true},
    {"curl_easy_cleanup", false},
    {"curl_url", true},
    {"curl_url_set", true},
    {"curl_url_cleanup", false},
    {"epoll_ctl", true},
}};

// Functions without a selector argument record this one.
constexpr long kNoSelector = 0;

// seen counts the calls that matched the selector, fired those this plan failed. With skip 1 and
// count 2, matching call 1 passes, calls 2 and 3 fail, and call 4 passes again. A used-up plan
// stays in the list until reset().
struct Plan {
  long result;
  int skip;
  int count;  // < 0: unlimited
  long selector;
  int seen = 0;
  int fired = 0;
};

// Counters and plans of one function. Plans are kept in the order they were added, which is what
// gives the oldest one precedence in decide().
struct FnState {
  int calls = 0;
  int failures = 0;
  std::unordered_map<long, int> calls_by_selector;
  std::unordered_map<long, std::uintptr_t> last_by_selector;  // kAnySelector: the latest
  std::vector<Plan> plans;
};

struct Registry {
  std::mutex mutex;
  std::array<FnState, static_cast<std::size_t>(Fn::kCount)> functions;
};

// The local static is built on first use, so an intercepted call made during static initialization
// of another source file still finds a constructed registry.
Registry& registry() {
  static Registry instance;
  return instance;
}

// Turns a table position back into its Fn. The public functions all resolve names here, so a
// misspelled name throws instead of reading as zero calls.
Fn lookup(std::string_view name) {
  for (std::size_t i = 0; i < kFunctions.size(); ++i) {
    if (kFunctions[i].name == name) return static_cast<Fn>(i);
  }
  throw std::invalid_argument("wenvo::fault: not an intercepted function: " + std::string(name));
}

// The reference points into the shared registry: hold r.mutex for as long as it is used.
FnState& state_of(Registry& r, Fn fn) { return r.functions[static_cast<std::size_t>(fn)]; }

// Records the call and returns the planned result when a plan makes it fail. A call that the
// library makes to itself (`internal`) is neither recorded nor failed.
std::optional<long> decide(Fn fn, long selector, std::uintptr_t value, bool internal) {
  if (internal) return std::nullopt;
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  FnState& s = state_of(r, fn);
  // Counting comes before the plans are consulted, so calls that are made to fail are included in
  // the counters and last values.
  ++s.calls;
  ++s.calls_by_selector[selector];
  s.last_by_selector[selector] = value;
  // The second copy under the wildcard lets last_value() without a selector use the same map
  // lookup.
  s.last_by_selector[kAnySelector] = value;

  std::optional<long> result;
  for (Plan& plan : s.plans) {
    // A call with another selector does not advance seen, so skip counts matching calls only.
    if (plan.selector != kAnySelector && plan.selector != selector) continue;
    ++plan.seen;
    // seen already includes this call: with skip 1 the first match has seen 1 and passes, the
    // second has seen 2 and goes on.
    if (plan.seen <= plan.skip) continue;
    if (plan.count >= 0 && plan.fired >= plan.count) continue;
    ++plan.fired;
    // The loop does not stop at the first hit, because later plans must still count this call. Two
    // plans with skip 0 and count 1 therefore both fire on the same call and produce one failure,
    // not two.
    if (!result) result = plan.result;
  }
  if (result) ++s.failures;
  return result;
}

void record(Fn fn, std::uintptr_t value, bool internal) {
  (void)decide(fn, kNoSelector, value, internal);
}

// The load address of the object (executable or shared library) that holds `address`.
const void* object_base(const void* address) {
  Dl_info info;
  // dladdr() returns 0 when no loaded object holds the address, and info is then not filled in.
  // Two addresses within one object yield the same base, which is how callers are compared.
  return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

// The real function: the next definition after the executable's, or, when the linker dropped
// the library as unneeded (the executable then defines every function it calls), the one in
// the library loaded by its soname.
template <typename F>
F real_function(const char* name, const char* soname) {
  // RTLD_NEXT skips the wrapper in this executable; an ordinary lookup by name could find that
  // wrapper and make it call itself without end.
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) {
    // The handle is never closed, since the returned pointer must stay valid for the rest of the
    // process.
    if (void* const library = dlopen(soname, RTLD_NOW | RTLD_GLOBAL)) symbol = dlsym(library, name);
  }
  // The wrappers call through the pointer without checking it, so an unresolved name ends the
  // process here with a message.
  if (symbol == nullptr) {
    std::fprintf(stderr, "wenvo::fault: no real definition of %s found\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(symbol);
}

// Defines `real`, the real function, and `internal`, whether the caller lies in the library
// that defines it (libcurl and libsystemd call some of their own entry points).
#define WENVO_REAL(function)                                                                      \
  static const auto real = real_function<decltype(&::function)>(#function, soname_of(#function)); \
  static const void* const real_base = object_base(reinterpret_cast<const void*>(real));          \
  const bool internal = object_base(__builtin_return_address(0)) == real_base

// Every name without one of the two prefixes maps to libsystemd; a function from a further library
// needs its own branch.
const char* soname_of(std::string_view function) {
  if (function.substr(0, 6) == "epoll_") return "libc.so.6";
  return function.substr(0, 5) == "curl_" ? "libcurl.so.4" : "libsystemd.so.0";
}

// Pointers are kept as plain numbers for comparison, so a recorded value may outlive the object it
// named.
std::uintptr_t word(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

}  // namespace

void fail_next(std::string_view function, long result, int skip, int count, long selector) {
  const Fn fn = lookup(function);
  // Checked before anything is stored, so a refused call leaves the existing plans as they were.
  if (!kFunctions[static_cast<std::size_t>(fn)].can_fail) {
    throw std::invalid_argument("wenvo::fault: " + std::string(function) + " never fails");
  }
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  state_of(r, fn).plans.push_back(Plan{result, skip, count, selector});
}

int calls(std::string_view function, long selector) {
  const Fn fn = lookup(function);
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  const FnState& s = state_of(r, fn);
  // The total has its own counter because decide() files each call only under its actual selector,
  // not under the wildcard.
  if (selector == kAnySelector) return s.calls;
  const auto it = s.calls_by_selector.find(selector);
  return it == s.calls_by_selector.end() ? 0 : it->second;
}

int failures(std::string_view function) {
  const Fn fn = lookup(function);
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  return state_of(r, fn).failures;
}

std::optional<std::uintptr_t> last_value(std::string_view function, long selector) {
  const Fn fn = lookup(function);
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  const FnState& s = state_of(r, fn);
  const auto it = s.last_by_selector.find(selector);
  // An empty result means no such call, whereas a recorded 0 is a real entry, as for functions
  // that have no value argument.
  if (it == s.last_by_selector.end()) return std::nullopt;
  return it->second;
}

void reset() {
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  // Only plans and records are cleared. The real function pointers live in the wrappers' own
  // statics and stay resolved.
  for (FnState& s : r.functions) s = FnState{};
}

}  // namespace wenvo::fault

using wenvo::fault::decide;
using wenvo::fault::Fn;
using wenvo::fault::kNoSelector;
using wenvo::fault::object_base;
using wenvo::fault::real_function;
using wenvo::fault::record;
using wenvo::fault::soname_of;
using wenvo::fault::word;

// ---- sd-event ----------------------------------------------------------------------------

extern "C" {

int sd_event_now(sd_event* e, clockid_t clock, uint64_t* usec) {
  // This has to be a macro: __builtin_return_address(0) must be evaluated in the wrapper itself to
  // give the wrapper's caller. The lookup runs once, on the first call.
  WENVO_REAL(sd_event_now);
  if (const auto r = decide(Fn::kSdEventNow, clock, 0, internal)) return static_cast<int>(*r);
  return real(e, clock, usec);
}

int sd_event_add_io(sd_event* e, sd_event_source** s, int fd, uint32_t events,
                    sd_event_io_handler_t callback, void* userdata) {
  WENVO_REAL(sd_event_add_io);
  if (const auto r = decide(Fn::kSdEventAddIo, fd, events, internal)) return static_cast<int>(*r);
  return real(e, s, fd, events, callback, userdata);
}

int sd_event_add_time(sd_event* e, sd_event_source** s, clockid_t clock, uint64_t usec,
                      uint64_t accuracy, sd_event_time_handler_t callback, void* userdata) {
  WENVO_REAL(sd_event_add_time);
  if (const auto r = decide(Fn::kSdEventAddTime, clock, usec, internal))
    return static_cast<int>(*r);
  return real(e, s, clock, usec, accuracy, callback, userdata);
}

int sd_event_add_defer(sd_event* e, sd_event_source** s, sd_event_handler_t callback,
                       void* userdata) {
  WENVO_REAL(sd_event_add_defer);
  if (const auto r = decide(Fn::kSdEventAddDefer, kNoSelector, 0, internal))
    return static_cast<int>(*r);
  return real(e, s, callback, userdata);
}

int sd_event_source_set_time(sd_event_source* s, uint64_t usec) {
  WENVO_REAL(sd_event_source_set_time);
  if (const auto r = decide(Fn::kSdEventSourceSetTime, kNoSelector, usec, internal)) {
    return static_cast<int>(*r);
  }
  return real(s, usec);
}

int sd_event_source_set_enabled(sd_event_source* s, int enabled) {
  WENVO_REAL(sd_event_source_set_enabled);
  if (const auto r = decide(Fn::kSdEventSourceSetEnabled, enabled, word(s), internal)) {
    return static_cast<int>(*r);
  }
  return real(s, enabled);
}

int sd_event_source_set_io_events(sd_event_source* s, uint32_t events) {
  WENVO_REAL(sd_event_source_set_io_events);
  // The whole mask is the selector, so a plan for EPOLLIN (1) does not match a call with EPOLLIN |
  // EPOLLOUT (5).
  if (const auto r = decide(Fn::kSdEventSourceSetIoEvents, events, word(s), internal)) {
    return static_cast<int>(*r);
  }
  return real(s, events);
}

sd_event_source* sd_event_source_unref(sd_event_source* s) {
  WENVO_REAL(sd_event_source_unref);
  // Recorded before forwarding, because the real call may free the source.
  record(Fn::kSdEventSourceUnref, word(s), internal);
  return real(s);
}

// ---- libcurl -----------------------------------------------------------------------------

CURLM* curl_multi_init(void) {
  WENVO_REAL(curl_multi_init);
  // Only the presence of a result is tested, so even a plan with result 0 yields a null handle.
  if (decide(Fn::kCurlMultiInit, kNoSelector, 0, internal)) return nullptr;
  return real();
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  WENVO_REAL(curl_multi_setopt);
  va_list args;
  va_start(args, option);
  // The argument is read before decide() because its value is recorded for failing calls too, and
  // a va_list could not be handed on to the variadic real function.
  void* const value = va_arg(args, void*);
  va_end(args);
  if (const auto r = decide(Fn::kCurlMultiSetopt, option, word(value), internal)) {
    return static_cast<CURLMcode>(*r);
  }
  return real(multi, option, value);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  WENVO_REAL(curl_multi_add_handle);
  if (const auto r = decide(Fn::kCurlMultiAddHandle, kNoSelector, word(easy), internal)) {
    return static_cast<CURLMcode>(*r);
  }
  return real(multi, easy);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  WENVO_REAL(curl_multi_remove_handle);
  // On a planned failure the real function is not called, so the easy handle is still attached to
  // the multi handle.
  if (const auto r = decide(Fn::kCurlMultiRemoveHandle, kNoSelector, word(easy), internal)) {
    return static_cast<CURLMcode>(*r);
  }
  return real(multi, easy);
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int ev_bitmask,
                                   int* running_handles) {
  WENVO_REAL(curl_multi_socket_action);
  // Timer-driven calls pass CURL_SOCKET_TIMEOUT, which is -1, so a plan with that selector fails
  // them and leaves calls for real sockets alone.
  if (const auto r = decide(Fn::kCurlMultiSocketAction, socket,
                            static_cast<std::uintptr_t>(ev_bitmask), internal)) {
    return static_cast<CURLMcode>(*r);
  }
  return real(multi, socket, ev_bitmask, running_handles);
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  WENVO_REAL(curl_multi_cleanup);
  record(Fn::kCurlMultiCleanup, word(multi), internal);
  return real(multi);
}

CURL* curl_easy_init(void) {
  WENVO_REAL(curl_easy_init);
  if (decide(Fn::kCurlEasyInit, kNoSelector, 0, internal)) return nullptr;
  return real();
}

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  WENVO_REAL(curl_easy_setopt);
  va_list args;
  va_start(args, option);
  void* const value = va_arg(args, void*);
  va_end(args);
  if (const auto r = decide(Fn::kCurlEasySetopt, option, word(value), internal)) {
    return static_cast<CURLcode>(*r);
  }
  return real(easy, option, value);
}

CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  WENVO_REAL(curl_easy_getinfo);
  va_list args;
  va_start(args, info);
  void* const out = va_arg(args, void*);
  va_end(args);
  // What gets recorded is the address the caller wants filled, not the information libcurl writes
  // there.
  if (const auto r = decide(Fn::kCurlEasyGetinfo, info, word(out), internal)) {
    return static_cast<CURLcode>(*r);
  }
  return real(easy, info, out);
}

void curl_easy_cleanup(CURL* easy) {
  WENVO_REAL(curl_easy_cleanup);
  record(Fn::kCurlEasyCleanup, word(easy), internal);
  real(easy);
}

CURLU* curl_url(void) {
  WENVO_REAL(curl_url);
  if (decide(Fn::kCurlUrl, kNoSelector, 0, internal)) return nullptr;
  return real();
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  WENVO_REAL(curl_url_set);
  // The text itself is not copied, so a recorded pointer should be compared, not read, once the
  // caller's string may be gone.
  if (const auto r = decide(Fn::kCurlUrlSet, part, word(content), internal)) {
    return static_cast<CURLUcode>(*r);
  }
  return real(url, part, content, flags);
}

void curl_url_cleanup(CURLU* url) {
  WENVO_REAL(curl_url_cleanup);
  record(Fn::kCurlUrlCleanup, word(url), internal);
  real(url);
}

// sd-event's own epoll set is not the library's business: only calls from outside libc and
// libsystemd count.
int epoll_ctl(int epfd, int op, int fd, epoll_event* event) noexcept {
  WENVO_REAL(epoll_ctl);
  // sd_event_new is looked up only for its address, which identifies libsystemd's load base; it is
  // not called here. For this wrapper, internal refers to libc, so callers in libsystemd need this
  // second test.
  static const void* const systemd_base = object_base(reinterpret_cast<const void*>(
      real_function<decltype(&::sd_event_new)>("sd_event_new", "libsystemd.so.0")));
  const bool from_systemd = object_base(__builtin_return_address(0)) == systemd_base;
  if (const auto r =
          decide(Fn::kEpollCtl, op, static_cast<std::uintptr_t>(fd), internal || from_systemd)) {
    // Plans use negative errno values as for sd-event: a result of -ENOMEM sets errno to ENOMEM,
    // and the caller sees the usual -1.
    errno = static_cast<int>(-*r);
    return -1;
  }
  return real(epfd, op, fd, event);
}

}  // extern "C"
