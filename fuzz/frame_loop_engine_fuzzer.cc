// SPDX-License-Identifier: MIT
// The engine's side of the frame loop: feeds arbitrary body bytes through libcurl's write
// callback, in deliveries whose sizes and clock steps the input chooses, and compares what
// reaches the application (payloads, error texts and codes, counters) with an independent
// decoding of the same bytes. frame_loop_fuzzer.cc fuzzes the frame stream alone; this one
// checks how the engine reacts to what its callbacks do and leaves behind after a teardown.
//
// The data callback acts on some frames (disconnect, throw, destroy the engine, change the
// frame size bound, replace itself, and pause with it); the reference decoding applies the
// same decisions. A pause is resumed at once and the delivery handed back, as libcurl does:
// the frames are those of a stream without it, only the flood guard starts over.
// After the first refusal or teardown of a connection nothing may reach the application
// until the harness hands the engine a fresh transfer.

#include <curl/curl.h>
#include <sanitizer/asan_interface.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "consumer_impl.h"
#include "expected_texts.h"
#include "fuzz_input.h"
#include "reference_frame_loop.h"
#include "wenvo.pb.h"

namespace {

using wenvo::ConsumerImpl;
using wenvo::fuzz::Action;
using wenvo::fuzz::Decision;
using wenvo::fuzz::kFloodLimit;

using wenvo::test::expected::kFloodText;
constexpr const char* kInvalidText = wenvo::test::expected::kInvalidFrameText;
const std::string kThrownTextString =
    wenvo::test::expected::kDataCallbackThrew + std::string("fuzz");
const char* const kThrownText = kThrownTextString.c_str();
const char* const kKnownTexts[] = {kInvalidText, kFloodText, kThrownText};
constexpr std::size_t kMaxDeliveries = 4096;
// Receive buffer capacity an input may leave for the next one.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

// The flood guard's clock: the harness moves it before each delivery.
ConsumerImpl::Clock::time_point fuzz_time;
ConsumerImpl::Clock::time_point fuzz_clock() { return fuzz_time; }

struct EventDeleter {
  void operator()(sd_event* event) const { sd_event_unref(event); }
};
std::unique_ptr<sd_event, EventDeleter> loop;
// WENVO_FUZZ_TRACE=1 prints the outcome of every input, to explain a saved one.
bool trace = false;

using wenvo::fuzz::Delivery;
using wenvo::fuzz::Input;
using wenvo::fuzz::Payload;
using wenvo::fuzz::payload_of;

// Error texts are one of kKnownTexts, kept by address.
struct Outcome {
  std::vector<Payload> payloads;
  std::vector<std::pair<int, const char*>> errors;
  std::uint64_t invalid_frames = 0;
  std::uint64_t floods = 0;
  bool destroyed = false;

  void clear() {
    payloads.clear();
    errors.clear();
    invalid_frames = 0;
    floods = 0;
    destroyed = false;
  }
};

// The outcome the reference decoding expects of `in`.
void reference(const Input& in, Outcome& out) {
  struct Observer {
    Outcome& out;
    void payload(const Payload& p) { out.payloads.push_back(p); }
    void refused(wenvo::fuzz::ReferenceRefusal why) {
      if (why == wenvo::fuzz::ReferenceRefusal::kFlood) {
        out.errors.emplace_back(71, kFloodText);
        ++out.floods;
      } else {
        out.errors.emplace_back(71, kInvalidText);
        ++out.invalid_frames;
      }
    }
    void thrown() { out.errors.emplace_back(-125, kThrownText); }
    void ended() { out.destroyed = true; }
  };
  out.clear();
  Observer observer{out};
  wenvo::fuzz::decode_reference(in, observer);
}

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "frame loop engine fuzzer: %s\n", what);
  abort();
}

const char* known_text(const char* text) {
  for (const char* known : kKnownTexts) {
    if (strcmp(text, known) == 0) return known;
  }
  fprintf(stderr, "frame loop engine fuzzer: unexpected error text \"%s\"\n", text);
  abort();
}

// Easy handles outlive the inputs: the engine only holds them (no transfer runs), and
// creating one per delivery would dominate the run time.
std::vector<wenvo::CurlEasyPtr> spare_handles;

wenvo::CurlEasyPtr take_handle() {
  if (spare_handles.empty()) {
    wenvo::CurlEasyPtr handle(curl_easy_init());
    if (!handle) fail("curl_easy_init");
    return handle;
  }
  wenvo::CurlEasyPtr handle = std::move(spare_handles.back());
  spare_handles.pop_back();
  return handle;
}

void keep_handles(ConsumerImpl& impl) {
  if (impl.TEST_transfer()) spare_handles.push_back(impl.TEST_take_transfer());
  for (wenvo::CurlEasyPtr& handle : impl.TEST_bridge().take_retired()) {
    spare_handles.push_back(std::move(handle));
  }
}

// Owns heap state that it touches after replacing itself, so a replacement that destroyed
// the running callable shows up as a use-after-free.
struct DataHandler {
  struct Shared {
    ConsumerImpl* impl = nullptr;
    std::unique_ptr<ConsumerImpl>* owner = nullptr;
    const Input* in = nullptr;
    Outcome* seen = nullptr;
    std::uint64_t frame_number = 0;
  };
  Shared* shared;
  std::shared_ptr<std::uint64_t> calls = std::make_shared<std::uint64_t>(0);

  void operator()(const unsigned char* data, size_t size) const {
    if (data == nullptr) fail("payload pointer is null");
    Shared& s = *shared;
    if (s.seen->destroyed) fail("data callback after destroy");
    s.seen->payloads.push_back(payload_of(data, size));
    ++*calls;
    const Decision decision = wenvo::fuzz::decide(s.in->density, s.in->seed, ++s.frame_number);
    switch (decision.action) {
      case Action::kDisconnect:
        s.impl->reset_connection();
        break;
      case Action::kThrow:
        throw std::runtime_error("fuzz");
      case Action::kDestroy:
        s.seen->destroyed = true;
        ConsumerImpl::destroy(std::move(*s.owner));
        break;
      case Action::kSetMaxFrameSize:
        s.impl->TEST_set_max_frame_size(decision.max_frame_size);
        break;
      case Action::kReplaceCallback:
        s.impl->replace_data_callback(DataHandler{shared});
        ++*calls;
        if (s.in->pause) s.impl->pause_from_application();
        break;
      case Action::kNone:
        break;
    }
  }
};

void print_outcome(const char* label, const Outcome& o) {
  fprintf(stderr, "%s: %zu payloads, destroyed %d, errors:", label, o.payloads.size(),
          o.destroyed ? 1 : 0);
  for (const auto& [code, text] : o.errors) fprintf(stderr, " (%d, %s)", code, text);
  fputc('\n', stderr);
}

void compare(const Outcome& seen, const Outcome& expected) {
  const char* what = nullptr;
  if (seen.payloads != expected.payloads) what = "delivered payloads differ from the reference";
  if (seen.errors != expected.errors) what = "reported errors differ from the reference";
  if (seen.destroyed != expected.destroyed) what = "destroy differs from the reference";
  if (what == nullptr) return;
  print_outcome("engine", seen);
  print_outcome("reference", expected);
  fail(what);
}

void check_stopped(const ConsumerImpl& impl) {
  if (impl.TEST_transfer()) fail("transfer still attached after a stop");
  if (!impl.TEST_receive_buffer().empty()) fail("receive buffer not emptied by the stop");
  if (!impl.TEST_frame_times().empty()) fail("flood window not emptied by the stop");
  if (impl.TEST_first_data_time()) fail("first data time not cleared by the stop");
  int enabled = SD_EVENT_ON;
  if (sd_event_source_get_enabled(impl.TEST_frame_timeout_source(), &enabled) < 0 ||
      enabled != SD_EVENT_OFF) {
    fail("no-frames timer left armed after a stop");
  }
}

void check_streaming(const ConsumerImpl& impl) {
  const auto& buffer = impl.TEST_receive_buffer();
  if (buffer.size() >= 4) {
    const std::uint64_t length = static_cast<std::uint64_t>(buffer[0]) | buffer[1] << 8 |
                                 buffer[2] << 16 | static_cast<std::uint64_t>(buffer[3]) << 24;
    if (buffer.size() >= 4 + length) fail("a complete frame was left in the buffer");
  }
  if (impl.TEST_frame_times().size() > kFloodLimit) fail("flood window holds more than 20 entries");
}

// The engine outlives the inputs unless one destroys it: constructing one per input (a multi
// handle and four loop sources) would dominate the run time. Each input starts it from the
// state a teardown leaves, with fresh settings, counters and callbacks.
std::unique_ptr<ConsumerImpl> engine;

ConsumerImpl& fresh_engine(const Input& in) {
  if (!engine) engine = std::make_unique<ConsumerImpl>(loop.get());
  ConsumerImpl& impl = *engine;
  check_stopped(impl);
  impl.TEST_set_clock(&fuzz_clock);
  impl.TEST_set_max_frame_size(in.max_frame_size);
  impl.TEST_set_reconnect_attempts(0);
  impl.TEST_reset_stats();
  return impl;
}

// Leaves the engine as a teardown does and gives back what the input made it hold, so that
// the next input starts from the same state and the input's allocations are balanced.
void park_engine(ConsumerImpl& impl) {
  impl.reset_connection();
  keep_handles(impl);
  if (impl.TEST_receive_buffer().capacity() > kKeptBufferCapacity) {
    std::vector<unsigned char>().swap(impl.TEST_receive_buffer());
  }
  impl.replace_data_callback(nullptr);
  impl.replace_error_callback(nullptr);
}

// Deliveries come from one copy of the body in which only the current delivery is
// addressable, so reading outside it (past its end, or bytes handed over before) is caught.
class PoisonedBody {
 public:
  PoisonedBody(const std::uint8_t* bytes, std::size_t size)
      : size_(size), bytes_(std::make_unique<char[]>(size == 0 ? 1 : size)) {
    std::copy_n(bytes, size, bytes_.get());
    ASAN_POISON_MEMORY_REGION(bytes_.get(), size_);
  }
  ~PoisonedBody() { ASAN_UNPOISON_MEMORY_REGION(bytes_.get(), size_); }
  PoisonedBody(const PoisonedBody&) = delete;
  PoisonedBody& operator=(const PoisonedBody&) = delete;

  // Makes the bytes of `d` the only addressable ones.
  char* expose(const Delivery& d) {
    ASAN_POISON_MEMORY_REGION(bytes_.get() + exposed_.offset, exposed_.size);
    ASAN_UNPOISON_MEMORY_REGION(bytes_.get() + d.offset, d.size);
    exposed_ = d;
    return bytes_.get() + d.offset;
  }

 private:
  std::size_t size_;
  Delivery exposed_{0, 0, 0};
  std::unique_ptr<char[]> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fail("curl_global_init");
  sd_event* event = nullptr;
  if (sd_event_new(&event) < 0) fail("sd_event_new");
  trace = getenv("WENVO_FUZZ_TRACE") != nullptr;
  loop.reset(event);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Reused from input to input, so that their storage is allocated once.
  static Input input;
  static Outcome expected;
  static Outcome seen;
  if (!parse_input(data, size, kMaxDeliveries, input)) return -1;
  const Input* const in = &input;
  reference(input, expected);
  seen.clear();

  ConsumerImpl* const impl = &fresh_engine(*in);
  DataHandler::Shared shared{impl, &engine, &*in, &seen};
  impl->replace_data_callback(DataHandler{&shared});
  const bool disconnect_in_error_callback = (in->seed & 1) != 0;
  impl->replace_error_callback([&](int code, const char* text) {
    if (seen.destroyed) fail("error callback after destroy");
    seen.errors.emplace_back(code, known_text(text));
    if (disconnect_in_error_callback) impl->reset_connection();
  });
  impl->TEST_set_transfer(take_handle());

  const auto write = wenvo::body_write_function();
  // The frames' times run from the clock's now: a fixed time would lie behind the loop's
  // clock on one machine and ahead of it on another, and the no-frames timer would come due
  // on some machines only.
  const auto epoch = ConsumerImpl::Clock::now();
  const std::size_t body_size = in->deliveries.back().offset + in->deliveries.back().size;
  PoisonedBody body(in->body, body_size);
  for (const Delivery& d : in->deliveries) {
    if (!impl->TEST_transfer()) {
      if (!in->resume) break;
      impl->TEST_set_transfer(take_handle());
    }
    fuzz_time = epoch + std::chrono::milliseconds(d.time_ms);
    ssize_t taken = write(body.expose(d), 1, d.size, impl);
    while (taken == static_cast<ssize_t>(CURL_WRITEFUNC_PAUSE) && !seen.destroyed) {
      // libcurl keeps the whole delivery and offers it again once the engine's deferred
      // pass has unpaused the transfer.
      impl->resume_from_application();
      for (int i = 0; i < 4; ++i) sd_event_run(loop.get(), 0);
      taken = write(body.expose(d), 1, d.size, impl);
    }
    // An engine destroyed during the delivery refuses it, so that libcurl hands it no more.
    if (seen.destroyed) {
      if (taken != 0) fail("a destroyed engine's write callback took the delivery");
      break;
    }
    if (taken != static_cast<ssize_t>(d.size)) fail("the write callback did not take every byte");
    if (impl->TEST_transfer()) {
      check_streaming(*impl);
    } else {
      check_stopped(*impl);
    }
  }

  if (trace) print_outcome("outcome", seen);
  compare(seen, expected);
  if (!seen.destroyed) {
    const wenvo::ConsumerStats& stats = impl->stats();
    std::uint64_t bytes = 0;
    for (const Payload& p : seen.payloads) bytes += p.size;
    if (stats.frames_delivered != seen.payloads.size()) fail("frames_delivered is off");
    if (stats.payload_bytes != bytes) fail("payload_bytes is off");
    if (stats.invalid_frames != expected.invalid_frames) fail("invalid_frames is off");
    if (stats.floods_detected != expected.floods) fail("floods_detected is off");
    if (stats.error_reports != seen.errors.size()) fail("error_reports is off");
    park_engine(*impl);
  }
  return 0;
}
