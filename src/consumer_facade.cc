// SPDX-License-Identifier: MIT
// The public Consumer: checks the application's arguments, hands the engine its settings and
// forwards the calls.

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "consumer_impl.h"
#include "device_address.h"
#include "loop_time.h"
#include "wenvo/consumer.h"

// connect()'s preconditions abort like assert() (and go with NDEBUG as it does), printing the
// expressions these checks have always printed: crash reports and tests match those texts.
#ifdef NDEBUG
#define WENVO_PRECONDITION(condition, shown) static_cast<void>(0)
#else
// Calls glibc's __assert_fail directly, because assert() would print the source text of its own
// condition, here an accessor call, instead of the text in `shown`. Both branches are void, so the
// macro stands as an ordinary statement.
#define WENVO_PRECONDITION(condition, shown) \
  ((condition) ? static_cast<void>(0) : __assert_fail(shown, __FILE__, __LINE__, __ASSERT_FUNCTION))
#endif

namespace wenvo {

Consumer::Consumer(sd_event* event) : impl_(new ConsumerImpl(event)) {}

// Gives the engine away rather than deleting it: the destructor may run from an application
// callback, with the engine's own handlers still on the stack. destroy() then lets it live until
// the outermost handler returns.
Consumer::~Consumer() { ConsumerImpl::destroy(std::move(impl_)); }

void Consumer::set_host(const std::string& host, int port, const std::string& username,
                        const std::string& password, const std::string& serial) {
  // The username goes into both the URL and the credentials, the serial into the URL alone, and
  // the password into the credentials alone.
  CurlUrlPtr url = make_device_url(host, port, username, serial);
  // Copy first: assigning strings can throw, and a failed call must change nothing.
  std::string new_username = username;
  std::string new_password = password;
  impl_->set_device(std::move(url), std::move(new_username), std::move(new_password));
}

void Consumer::set_use_tls(bool use_tls) {
  // tls() returns a reference, so this copies the whole struct. Each TLS setter changes one field
  // of such a copy and stores it back, which keeps what the other setters wrote and leaves the
  // engine as it was if the copy throws.
  TlsSettings tls = impl_->tls();
  tls.use_tls = use_tls;
  impl_->set_tls(std::move(tls));
}

void Consumer::set_verify_tls(bool verify_tls) {
  TlsSettings tls = impl_->tls();
  tls.verify_tls = verify_tls;
  impl_->set_tls(std::move(tls));
}

void Consumer::set_ca_path(std::string ca_path) {
  TlsSettings tls = impl_->tls();
  tls.ca_path = std::move(ca_path);
  impl_->set_tls(std::move(tls));
}

void Consumer::set_ca_file(std::string ca_file) {
  TlsSettings tls = impl_->tls();
  tls.ca_file = std::move(ca_file);
  impl_->set_tls(std::move(tls));
}

void Consumer::set_cn(std::string cn) {
  TlsSettings tls = impl_->tls();
  tls.cn = std::move(cn);
  impl_->set_tls(std::move(tls));
}

namespace {

// Loop time for a duration the application gives; `what` names the setter.
std::chrono::microseconds loop_delay(std::chrono::milliseconds duration, const char* what) {
  // Zero passes, since it is the value that switches the frame timeouts off. `what` leads the
  // message, as in "set_frame_timeout: negative duration".
  if (duration.count() < 0) throw std::invalid_argument(std::string(what) + ": negative duration");
  return saturated_loop_delay(duration);
}

}  // namespace

void Consumer::set_flood_limit(std::size_t frames_per_window) {
  if (frames_per_window > kMaxFloodLimit) {
    throw std::invalid_argument("set_flood_limit: more than kMaxFloodLimit frames per window");
  }
  // Every limit setter edits a copy in this way. connect() reads the stored limits when it sets up
  // a transfer, so a running one keeps those it started with.
  TransferLimits limits = impl_->limits();
  limits.flood_limit = frames_per_window;
  impl_->set_limits(limits);
}

void Consumer::set_frame_timeout(std::chrono::milliseconds timeout) {
  TransferLimits limits = impl_->limits();
  // A negative timeout throws here, while only the local copy exists, so the stored limits stay
  // unchanged.
  limits.frame_timeout = loop_delay(timeout, "set_frame_timeout");
  impl_->set_limits(limits);
}

void Consumer::set_first_frame_timeout(std::chrono::milliseconds timeout) {
  TransferLimits limits = impl_->limits();
  limits.first_frame_timeout = loop_delay(timeout, "set_first_frame_timeout");
  impl_->set_limits(limits);
}

void Consumer::set_connect_timeout(std::chrono::milliseconds timeout) {
  // Called only for its check of the sign; the result is dropped because this limit is kept in
  // milliseconds, as a long.
  loop_delay(timeout, "set_connect_timeout");
  const auto limit = static_cast<std::chrono::milliseconds::rep>(std::numeric_limits<long>::max());
  TransferLimits limits = impl_->limits();
  // Matters where long has 32 bits: 3000000000 ms becomes 2147483647 instead of overflowing. With
  // a 64-bit long the value passes unchanged.
  limits.connect_timeout_ms = static_cast<long>(std::min(timeout.count(), limit));
  impl_->set_limits(limits);
}

void Consumer::set_reconnect_policy(unsigned max_attempts, std::chrono::milliseconds delay) {
  const std::chrono::microseconds reconnect_delay = loop_delay(delay, "set_reconnect_policy");
  TransferLimits limits = impl_->limits();
  // Clamped before the cast, so that 4294967295 becomes 2147483647 and not a negative number of
  // attempts.
  limits.max_attempts =
      static_cast<int>(std::min<unsigned>(max_attempts, std::numeric_limits<int>::max()));
  limits.reconnect_delay = reconnect_delay;
  impl_->set_limits(limits);
}

void Consumer::set_reconnect_backoff(std::chrono::milliseconds max_delay, double growth,
                                     double jitter) {
  const std::chrono::microseconds cap = loop_delay(max_delay, "set_reconnect_backoff");
  if (!std::isfinite(growth) || growth < 1.0) {
    throw std::invalid_argument("set_reconnect_backoff: the growth must be finite and at least 1");
  }
  // Written as a negated range so that NaN is refused too: both comparisons are false for it,
  // whereas `jitter < 0.0 || jitter > 1.0` would let it through.
  if (!(jitter >= 0.0 && jitter <= 1.0)) {
    throw std::invalid_argument("set_reconnect_backoff: the jitter must lie within [0, 1]");
  }
  TransferLimits limits = impl_->limits();
  limits.max_reconnect_delay = cap;
  limits.reconnect_growth = growth;
  limits.reconnect_jitter = jitter;
  impl_->set_limits(limits);
}

void Consumer::set_final_statuses(const std::vector<int>& statuses) {
  // Filled from nothing on each call, so a new list replaces the earlier one and an empty list
  // clears it. One bad entry, such as 99 or 600, throws before the stored limits are touched.
  std::bitset<kHttpStatusLimit> final_statuses;
  for (const int status : statuses) {
    if (status < 100 || status >= static_cast<int>(kHttpStatusLimit)) {
      throw std::invalid_argument("set_final_statuses: " + std::to_string(status) +
                                  " is no HTTP status (100 to 599)");
    }
    final_statuses.set(static_cast<std::size_t>(status));
  }
  TransferLimits limits = impl_->limits();
  limits.final_statuses = final_statuses;
  impl_->set_limits(limits);
}

void Consumer::set_final_failure_kinds(const std::vector<FailureKind>& kinds) {
  std::bitset<kFailureKindCount> final_kinds;
  for (const FailureKind kind : kinds) {
    // A negative value cast to the enum turns into a huge index here, so the one comparison below
    // catches it as well.
    const auto index = static_cast<std::size_t>(kind);
    if (index >= kFailureKindCount) {
      throw std::invalid_argument("set_final_failure_kinds: " + std::to_string(index) +
                                  " is no failure kind");
    }
    // kNone is accepted but sets no bit, as it stands for no failure.
    if (kind != FailureKind::kNone) final_kinds.set(index);
  }
  TransferLimits limits = impl_->limits();
  limits.final_kinds = final_kinds;
  impl_->set_limits(limits);
}

void Consumer::set_auth_methods(AuthMethods methods) {
  switch (methods) {
    case AuthMethods::kAny:
      impl_->set_auth_mask(kHttpAuthMask);
      return;
    case AuthMethods::kDigest:
      impl_->set_auth_mask(CURLAUTH_DIGEST);
      return;
    case AuthMethods::kBasic:
      impl_->set_auth_mask(CURLAUTH_BASIC);
      return;
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer; the
  // mask set before stays in force.
  throw std::invalid_argument("set_auth_methods: unknown method");
}

void Consumer::set_max_frame_size(std::size_t max_frame_size) {
  // Too large a size is lowered to the bound, not refused as in set_flood_limit(). The frame loop
  // reads the new value at once, without waiting for the next transfer.
  impl_->set_max_frame_size(std::min(max_frame_size, kMaxParsableFrameSize));
}

void Consumer::set_data_callback(DataCallback callback) {
  impl_->replace_data_callback(std::move(callback));
}

void Consumer::set_error_callback(ErrorCallback callback) {
  impl_->replace_error_callback(std::move(callback));
}

void Consumer::set_log_callback(LogCallback callback) {
  impl_->replace_log_callback(std::move(callback));
}

void Consumer::set_state_change_callback(StateChangeCallback callback) {
  impl_->replace_state_callback(std::move(callback));
}

void Consumer::set_state_callback(StateCallback callback) {
  // An empty callback must be passed on as null: wrapped in the lambda below it would count as
  // set. Both state setters fill the same slot, so the later call wins.
  if (!callback) return impl_->replace_state_callback(nullptr);
  // Mutable, so the callable's own state lasts from one change to the next.
  impl_->replace_state_callback([callback = std::move(callback)](
                                    const StateChange& change) mutable { callback(change.state); });
}

void Consumer::connect() {
  // The checks run in this order and the first that fails aborts. The log and state callbacks are
  // optional and go unchecked.
  WENVO_PRECONDITION(impl_->has_device(),
                     "impl_->url_ != nullptr && \"connect() called before set_host()!\"");
  WENVO_PRECONDITION(
      impl_->has_data_callback(),
      "impl_->data_callback_ != nullptr && \"connect() called before set_data_callback()!\"");
  WENVO_PRECONDITION(
      impl_->has_error_callback(),
      "impl_->error_callback_ != nullptr && \"connect() called before set_error_callback()!\"");
  impl_->connect_from_application();
}

void Consumer::disconnect() { impl_->disconnect_from_application(); }

void Consumer::pause() { impl_->pause_from_application(); }

void Consumer::resume() { impl_->resume_from_application(); }

void Consumer::copy_stats(ConsumerStats* out, std::size_t size) const {
  // Fields only ever join at the end, so the first `size` bytes are the caller's whole struct.
  const ConsumerStats stats = impl_->stats();
  // With a `size` above sizeof stats, the caller's remaining bytes are left as they were. The byte
  // copy requires ConsumerStats to stay trivially copyable.
  std::memcpy(out, &stats, std::min(size, sizeof stats));
}

}  // namespace wenvo
