// SPDX-License-Identifier: MIT
// Fault injection for the library's tests.
//
// Linking the OBJECT library `wenvo_fault_injection` into a test executable defines, inside
// that executable, the sd-event and libcurl functions listed below. Calls made from the
// executable's own objects (the engine included, when a test links `wenvo_core`) and from
// other shared libraries (libwenvo-consumer.so, when a test links `wenvo::consumer`) bind to
// these definitions; each counts the call, then either forwards it to the real function, found
// once with dlsym(RTLD_NEXT, name), or, when a plan says so, returns a planned failure without
// calling the real function (output arguments are then left untouched). Calls that libcurl or
// libsystemd make to their own entry points (curl_multi_init creates a handle with
// curl_easy_init, for one) are told apart by their return address and pass through unseen:
// neither counted nor failed. With no plan set every call passes through, so the library can
// be linked into any test executable.
//
// Intercepted functions, with the argument that serves as the call's "selector" and the one
// recorded as its "value" (see fail_next() and last_value()):
//
//   function                        selector          value
//   sd_event_now                    clock             -
//   sd_event_add_io                 fd                events
//   sd_event_add_time               clock             usec
//   sd_event_add_defer              -                 -
//   sd_event_source_set_time        -                 usec
//   sd_event_source_set_enabled     enabled (SD_EVENT_OFF/ON/ONESHOT)  source
//   sd_event_source_set_io_events   events            source
//   sd_event_source_unref           -                 source       (never fails)
//   curl_multi_init                 -                 -            (fails with NULL)
//   curl_multi_setopt               option            the option's value
//   curl_multi_add_handle           -                 easy handle
//   curl_multi_remove_handle        -                 easy handle
//   curl_multi_socket_action        socket            event bitmask
//   curl_multi_cleanup              -                 multi handle
//   curl_easy_init                  -                 -            (fails with NULL)
//   curl_easy_setopt                option            the option's value
//   curl_easy_getinfo               info              the output pointer
//   curl_easy_cleanup               -                 easy handle  (never fails)
//   curl_url                        -                 -            (fails with NULL)
//   curl_url_set                    part              the content pointer
//   curl_url_cleanup                -                 URL handle   (never fails)
//   epoll_ctl                       op (EPOLL_CTL_*)  fd           (fails with -1, errno set
//                                                                  to the negated result;
//                                                                  sd-event's own calls pass)
//
// Variadic functions (curl_easy_setopt, curl_multi_setopt, curl_easy_getinfo) read their one
// value argument as a pointer-sized word and forward that word. On x86-64 a long, a
// curl_off_t, a data pointer and a function pointer all travel in the same general-purpose
// register class, so this is exact for every option and info the library passes.
//
// Everything here is guarded by one mutex, so helper threads (a test server, say) may call
// the intercepted functions too. Typical use:
//
//   TEST(Engine, RefusedTimer) {
//     const wenvo::fault::Reset reset;  // clean plans and counters, also on the way out
//     wenvo::fault::fail_next("sd_event_add_time", -ENOMEM, /*skip=*/1);
//     EXPECT_THROW(wenvo::ConsumerImpl engine(loop), std::system_error);
//     EXPECT_EQ(wenvo::fault::calls("sd_event_add_time"), 2);
//   }

#ifndef WENVO_TESTS_FAULT_INJECTION_H_
#define WENVO_TESTS_FAULT_INJECTION_H_

#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wenvo::fault {

// Selector wildcard: the plan or query covers every call of the function.
inline constexpr long kAnySelector = LONG_MIN;

// Plans a failure: of the calls of `function` made from now on whose selector matches
// `selector`, the first `skip` pass through and the `count` after them fail, returning
// `result` converted to the function's result type (functions that return a pointer return
// NULL instead; `result` is then ignored). A negative `count` fails every call after the
// skipped ones. Plans on one function are independent and each counts its own calls; when
// several would fail a call, the oldest one's result is used. Throws std::invalid_argument
// for a function that is not intercepted, or for one that never fails (the cleanup and
// unref functions).
void fail_next(std::string_view function, long result, int skip = 0, int count = 1,
               long selector = kAnySelector);

// Fails the `nth` matching call from now on (1-based), and only that one.
inline void fail_nth(std::string_view function, long result, int nth,
                     long selector = kAnySelector) {
  fail_next(function, result, nth - 1, 1, selector);
}

// Fails every matching call from now on.
inline void fail_always(std::string_view function, long result, long selector = kAnySelector) {
  fail_next(function, result, 0, -1, selector);
}

// Calls of `function` since the last reset, failed ones included, narrowed to one selector
// value unless kAnySelector is given. Throws std::invalid_argument for an unknown function.
int calls(std::string_view function, long selector = kAnySelector);

// Calls of `function` since the last reset that a plan made fail.
int failures(std::string_view function);

// The value argument (see the table above) of the most recent call of `function` whose
// selector is `selector`, since the last reset; nothing when there was none. For example
// last_value("curl_easy_setopt", CURLOPT_WRITEDATA) is the user pointer that libcurl would
// hand to the write callback (the engine's Transfer).
std::optional<std::uintptr_t> last_value(std::string_view function, long selector = kAnySelector);

// Drops every plan, counter and recorded value.
void reset();

// Resets on construction and on destruction, so that a test starts clean and leaves no plan
// behind for the next one, also when it fails half way.
class Reset {
 public:
  Reset() { reset(); }
  ~Reset() { reset(); }
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;
};

}  // namespace wenvo::fault

#endif  // WENVO_TESTS_FAULT_INJECTION_H_
