// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the frame stream alone, in deliveries whose sizes and clock steps
// the input chooses, and compares the payloads and refusals it reports with an independent
// decoding of the same bytes, whichever frames the stream decodes as they arrive.
//
// The sink acts on some frames as the stream's owner may: it resets the stream and stops it
// (a teardown, or the end of the input), stops it and leaves the reset to the harness, changes
// the frame size bound, or pauses it; the reference decoding applies the same decisions. A
// pause is resumed at once and the untaken rest of the delivery handed back at the same time:
// the frames are those of a stream without it, only the flood guard starts over. A refusal
// resets the stream from inside the sink on some inputs. After a stop or a refusal the
// stream starts over on the next delivery when the input asks for it.

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame_stream.h"
#include "fuzz_input.h"
#include "reference_frame_loop.h"
#include "wenvo.pb.h"

namespace {

using wenvo::FrameRefusal;
using wenvo::FrameSink;
using wenvo::FrameStream;
using wenvo::fuzz::Action;
using wenvo::fuzz::Decision;
using wenvo::fuzz::kFloodLimit;

constexpr std::size_t kMaxDeliveries = 4096;

// The flood guard's clock: the harness moves it before each delivery.
FrameStream::Clock::time_point fuzz_time;
FrameStream::Clock::time_point fuzz_clock() { return fuzz_time; }

// WENVO_FUZZ_TRACE=1 prints the outcome of every input, to explain a saved one.
bool trace = false;

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "frame loop fuzzer: %s\n", what);
  abort();
}

using wenvo::fuzz::Delivery;
using wenvo::fuzz::Input;
using wenvo::fuzz::Payload;
using wenvo::fuzz::payload_of;

struct Outcome {
  std::vector<Payload> payloads;
  std::vector<FrameRefusal> refusals;
  bool ended = false;  // the sink ended the input (where the engine's owner would be destroyed)

  void clear() {
    payloads.clear();
    refusals.clear();
    ended = false;
  }
};

// The outcome the reference decoding expects of `in`.
void reference(const Input& in, Outcome& out) {
  struct Observer {
    Outcome& out;
    void payload(const Payload& p) { out.payloads.push_back(p); }
    void refused(wenvo::fuzz::ReferenceRefusal why) {
      out.refusals.push_back(why == wenvo::fuzz::ReferenceRefusal::kFlood ? FrameRefusal::kFlood
                                                                          : FrameRefusal::kInvalid);
    }
    void thrown() {}
    void ended() { out.ended = true; }
  };
  out.clear();
  Observer observer{out};
  wenvo::fuzz::decode_reference(in, observer);
}

// Checks that the stream kept nothing of a stream that was reset under its feet.
void check_reset(const FrameStream& stream) {
  if (!stream.buffer().empty()) fail("the stream buffered bytes after a reset");
  if (!stream.frame_times().empty()) fail("the stream counted frames after a reset");
  if (stream.first_data_time()) fail("the stream noted data after a reset");
}

void check_streaming(const FrameStream& stream) {
  const auto& buffer = stream.buffer();
  if (buffer.size() >= 4) {
    const std::uint64_t length = static_cast<std::uint64_t>(buffer[0]) | buffer[1] << 8 |
                                 buffer[2] << 16 | static_cast<std::uint64_t>(buffer[3]) << 24;
    if (buffer.size() >= 4 + length) fail("a complete frame was left in the buffer");
  }
  if (stream.frame_times().size() > kFloodLimit) fail("flood window holds more than 20 entries");
}

// Acts on the frames as the input decides, the way the header lets a sink act.
class FuzzSink final : public FrameSink {
 public:
  FuzzSink(const Input& in, Outcome& seen) : in_(in), seen_(seen) {}
  void attach(FrameStream& stream) { stream_ = &stream; }

  Verdict delivered(const unsigned char* payload, std::size_t size,
                    std::chrono::steady_clock::time_point found) override {
    if (payload == nullptr) fail("payload pointer is null");
    if (stopped_) fail("a frame was delivered after a stop");
    if (found != fuzz_time) fail("a frame's time is not the stream clock's");
    seen_.payloads.push_back(payload_of(payload, size));
    const Decision decision = wenvo::fuzz::decide(in_.density, in_.seed, ++frame_number_);
    switch (decision.action) {
      case Action::kDisconnect:
        stream_->reset();
        reset_by_sink_ = true;
        return stop();
      case Action::kThrow:
        return stop();
      case Action::kDestroy:
        stream_->reset();
        reset_by_sink_ = true;
        seen_.ended = true;
        return stop();
      case Action::kSetMaxFrameSize:
        stream_->set_max_frame_size(decision.max_frame_size);
        return Verdict::kContinue;
      case Action::kReplaceCallback:
        if (!in_.pause) return Verdict::kContinue;
        paused_ = true;
        return Verdict::kPause;
      case Action::kNone:
        break;
    }
    return Verdict::kContinue;
  }

  void refused(FrameRefusal why) override {
    if (stopped_) fail("a refusal after a stop");
    if (why == FrameRefusal::kNoMemory) fail("the stream ran out of memory");
    seen_.refusals.push_back(why);
    stopped_ = true;
    // On some inputs the owner tears the stream down from inside the call.
    if ((in_.seed & 1) != 0) {
      stream_->reset();
      reset_by_sink_ = true;
    }
  }

  // Whether the last feed() paused, forgetting it.
  bool take_pause() { return std::exchange(paused_, false); }
  bool stopped() const { return stopped_; }
  bool reset_by_sink() const { return reset_by_sink_; }
  // A new stream starts.
  void restart() {
    stopped_ = false;
    reset_by_sink_ = false;
  }

 private:
  Verdict stop() {
    stopped_ = true;
    return Verdict::kStop;
  }

  const Input& in_;
  Outcome& seen_;
  FrameStream* stream_ = nullptr;
  std::uint64_t frame_number_ = 0;
  bool paused_ = false;
  bool stopped_ = false;
  bool reset_by_sink_ = false;
};

void print_outcome(const char* label, const Outcome& o) {
  fprintf(stderr, "%s: %zu payloads, ended %d, refusals:", label, o.payloads.size(),
          o.ended ? 1 : 0);
  for (const FrameRefusal why : o.refusals) fprintf(stderr, " %d", static_cast<int>(why));
  fputc('\n', stderr);
}

void compare(const Outcome& seen, const Outcome& expected) {
  const char* what = nullptr;
  if (seen.payloads != expected.payloads) what = "delivered payloads differ from the reference";
  if (seen.refusals != expected.refusals) what = "refusals differ from the reference";
  if (seen.ended != expected.ended) what = "the end differs from the reference";
  if (what == nullptr) return;
  print_outcome("stream", seen);
  print_outcome("reference", expected);
  fail(what);
}

// Deliveries come from one copy of the body in which only the current delivery is
// addressable, so reading outside it (past its end, or bytes handed over before) is caught.
class PoisonedBody {
 public:
  PoisonedBody(const std::uint8_t* bytes, std::size_t size)
      : size_(size), bytes_(std::make_unique<unsigned char[]>(size == 0 ? 1 : size)) {
    std::copy_n(bytes, size, bytes_.get());
    ASAN_POISON_MEMORY_REGION(bytes_.get(), size_);
  }
  ~PoisonedBody() { ASAN_UNPOISON_MEMORY_REGION(bytes_.get(), size_); }
  PoisonedBody(const PoisonedBody&) = delete;
  PoisonedBody& operator=(const PoisonedBody&) = delete;

  // Makes the `size` bytes at `offset` the only addressable ones.
  const unsigned char* expose(std::size_t offset, std::size_t size) {
    ASAN_POISON_MEMORY_REGION(bytes_.get() + exposed_offset_, exposed_size_);
    ASAN_UNPOISON_MEMORY_REGION(bytes_.get() + offset, size);
    exposed_offset_ = offset;
    exposed_size_ = size;
    return bytes_.get() + offset;
  }

 private:
  std::size_t size_;
  std::size_t exposed_offset_ = 0;
  std::size_t exposed_size_ = 0;
  std::unique_ptr<unsigned char[]> bytes_;
};

// Hands one delivery to the stream, the untaken rest again after each pause; false once the
// stream stopped or refused.
bool deliver(FrameStream& stream, FuzzSink& sink, PoisonedBody& body, const Delivery& d) {
  std::size_t taken = 0;
  for (;;) {
    stream.note_data();
    const std::optional<std::size_t> used =
        stream.feed(body.expose(d.offset + taken, d.size - taken), d.size - taken);
    if (!used) {
      if (!sink.stopped()) fail("the stream ended a feed without a stop or a refusal");
      if (sink.reset_by_sink()) check_reset(stream);
      return false;
    }
    if (sink.stopped()) fail("the stream went on after a stop or a refusal");
    if (*used > d.size - taken) fail("the stream took more bytes than it was given");
    taken += *used;
    if (!sink.take_pause()) {
      if (taken != d.size) fail("the stream took fewer bytes without a pause");
      check_streaming(stream);
      return true;
    }
    stream.restart_flood_window();
    if (taken == d.size) return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  trace = getenv("WENVO_FUZZ_TRACE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Reused from input to input, so that their storage is allocated once.
  static Input input;
  static Outcome expected;
  static Outcome seen;
  if (!parse_input(data, size, kMaxDeliveries, input)) return -1;
  reference(input, expected);
  seen.clear();

  FuzzSink sink(input, seen);
  FrameStream stream(sink);
  sink.attach(stream);
  stream.set_clock(&fuzz_clock);
  stream.set_max_frame_size(input.max_frame_size);
  // Frames decoded as they arrive must come out as those assembled whole: on most inputs,
  // small frames take that path too.
  constexpr std::size_t kStreamedSizes[] = {wenvo::kStreamedFrameSize, 0, 1, 2, 5, 9, 17, 40};
  stream.set_streamed_frame_size(kStreamedSizes[(input.seed >> 13) & 7]);
  stream.start(kFloodLimit);

  const auto epoch = FrameStream::Clock::time_point{} + std::chrono::hours(1);
  const std::size_t body_size = input.deliveries.back().offset + input.deliveries.back().size;
  PoisonedBody body(input.body, body_size);
  bool active = true;
  for (const Delivery& d : input.deliveries) {
    if (!active) {
      if (!input.resume) break;
      sink.restart();
      stream.start(kFloodLimit);
      active = true;
    }
    fuzz_time = epoch + std::chrono::milliseconds(d.time_ms);
    if (deliver(stream, sink, body, d)) continue;
    if (seen.ended) break;
    // The owner tears a stopped or refused stream down.
    stream.reset();
    stream.release_spare_capacity();
    active = false;
  }

  if (trace) print_outcome("outcome", seen);
  compare(seen, expected);
  return 0;
}
