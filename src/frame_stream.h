// SPDX-License-Identifier: MIT
// Internal: the frame stream. Cuts an endless byte stream into length-prefixed frames (a
// 32-bit little-endian length, then that many bytes of a serialized Frame), whatever the cuts
// of the deliveries; bounds the frame size; guards against floods; decodes each frame's
// envelope, in place where the frame lies whole in one delivery or in the buffer, and as its
// bytes arrive for a large one. Work per feed() is in proportion to its bytes. It knows nothing of
// libcurl or the event loop: it reports through a FrameSink, which its owner implements.
//
// Re-entrancy. Every sink call may end the stream under the stream's feet: the sink may
// reset() the stream (a teardown) or change its settings before it returns. The stream
// copes by touching nothing of its own after a sink call that says so:
//   - delivered() returns whether to go on. After kStop the stream returns at once; after
//     kPause it stops behind the frame and reports the bytes it took, keeping none of the
//     rest. The sink must return kStop whenever it reset the stream.
//   - refused() always ends feed(): the stream returns at once without touching its state.
// The stream object itself must outlive the sink calls (its owner keeps itself alive while
// a feed() runs).

#ifndef WENVO_SRC_FRAME_STREAM_H_
#define WENVO_SRC_FRAME_STREAM_H_

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "frame_envelope.h"
#include "wenvo/consumer.h"

namespace wenvo {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::chrono::seconds kFloodWindow{1};
inline constexpr std::chrono::seconds kFloodGracePeriod{10};
inline constexpr std::size_t kMaxParsableFrameSize = 0x7FFFFFFF;  // ParseFromArray takes an int
// Receive-buffer capacity kept across connections; more is released after a teardown.
inline constexpr std::size_t kKeptBufferCapacity = std::size_t{1} << 20;
// A frame announcing more message bytes than this that does not arrive in one delivery is
// decoded as its bytes arrive rather than buffered whole: a delivery's work stays in
// proportion to its bytes, and only the payload is kept. Like any frame it is judged, and
// delivered or refused, once complete. Smaller ones are assembled in the buffer and decoded
// once complete, at a cost bounded by this size.
inline constexpr std::size_t kStreamedFrameSize = kKeptBufferCapacity;

// Arrival times of the frames the flood guard counts, oldest first, in a ring sized for the
// flood limit: the guard refuses a frame once the ring is full and its oldest entry lies within
// the last kFloodWindow, so it never needs more, and counting a frame never allocates. A push
// into a full ring drops the oldest entry. Entries older than the window may remain.
class FrameTimeRing {
 public:
  using value_type = std::chrono::steady_clock::time_point;

  explicit FrameTimeRing(std::size_t capacity = kDefaultFloodLimit) { allocate(capacity); }

  // Empties the ring and makes room for `capacity` entries (at least one, at most
  // kMaxFloodLimit).
  void reset(std::size_t capacity) {
    clear();
    if (capacity == 0) capacity = 1;
    if (capacity != capacity_) allocate(capacity);
  }
  std::size_t capacity() const { return capacity_; }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const value_type& front() const { return slots_[head_]; }
  const value_type& back() const { return (*this)[size_ - 1]; }
  const value_type& operator[](std::size_t index) const { return slots_[slot(head_ + index)]; }
  void push_back(value_type time) {
    if (size_ == capacity_) pop_front();
    slots_[slot(head_ + size_)] = time;
    ++size_;
  }
  void pop_front() {
    head_ = static_cast<std::uint32_t>(slot(head_ + 1));
    --size_;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  void allocate(std::size_t capacity) {
    assert(capacity > 0 && capacity <= kMaxFloodLimit);
    slots_ = std::make_unique<value_type[]>(capacity);
    capacity_ = static_cast<std::uint32_t>(capacity);
  }
  // The slot of position `index` (below twice the capacity) from the start of the storage.
  std::size_t slot(std::size_t index) const {
    return index < capacity_ ? index : index - capacity_;
  }

  // Three words, so the stream's per-frame state stays in few lines.
  std::unique_ptr<value_type[]> slots_;
  std::uint32_t capacity_ = 0;
  std::uint32_t head_ = 0;
  std::uint32_t size_ = 0;
};

// Why the stream refused to go on.
enum class FrameRefusal {
  kInvalid,   // a frame announced more than the size bound, or its envelope did not decode
  kFlood,     // more frames in the flood window than the flood limit allows
  kNoMemory,  // the receive buffer could not grow
};

class FrameSink {
 public:
  enum class Verdict { kContinue, kPause, kStop };

  // One frame's payload, which stays valid only during the call: it points into the bytes
  // handed to feed() or into the stream's buffer. `found` is when the frame was found (the
  // stream's clock): the frames that one feed() completes share the moment it found the
  // first of them.
  virtual Verdict delivered(const unsigned char* payload, std::size_t size,
                            std::chrono::steady_clock::time_point found) = 0;
  // The stream cannot go on; the offending bytes are still buffered during the call (of a
  // frame decoded as it arrives, see kStreamedFrameSize, only its header).
  virtual void refused(FrameRefusal why) = 0;

 protected:
  ~FrameSink() = default;
};

class FrameStream {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockNow = Clock::time_point (*)();

  explicit FrameStream(FrameSink& sink) : sink_(sink) {}
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  // Frames up to `size` bytes of message are accepted; larger ones are refused as invalid
  // (at most kMaxParsableFrameSize: callers clamp). Takes effect at once, mid-stream too.
  void set_max_frame_size(std::size_t size) {
    assert(size <= kMaxParsableFrameSize);
    max_frame_size_ = static_cast<std::uint32_t>(size);
  }
  std::size_t max_frame_size() const { return max_frame_size_; }
  // Frames of more message bytes than `size` that straddle deliveries are decoded as they
  // arrive; kStreamedFrameSize unless a test or fuzzer sends every frame down that path. What
  // the sink sees is the same either way.
  void set_streamed_frame_size(std::size_t size) { streamed_frame_size_ = size; }
  // The clock the flood guard reads, once per feed() that completes a frame; the real steady
  // clock unless a test replaces it.
  void set_clock(ClockNow now) { clock_now_ = now; }

  // Starts a new stream's flood guard: at most `flood_limit` frames in any kFloodWindow once
  // the grace period after the first data is over; 0 switches the guard off.
  void start(std::size_t flood_limit) {
    assert(flood_limit <= kMaxFloodLimit);
    flood_limit_ = static_cast<std::uint32_t>(flood_limit);
    frame_times_.reset(flood_limit);
  }
  // Forgets the stream: buffered bytes, counted frames and the first data's time. The
  // buffer keeps its capacity (see release_spare_capacity()).
  void reset() {
    buffer_.clear();
    if (decoder_) decoder_->clear();
    frame_times_.clear();
    has_first_data_ = false;
  }
  // Releases room that one large frame took beyond kKeptBufferCapacity, when the stream holds
  // no frame. Only outside feed(): no payload may point into it.
  void release_spare_capacity();
  // The room the stream holds for frames: the buffer's and a large frame's payload's.
  std::size_t held_capacity() const {
    return buffer_.capacity() + (decoder_ ? decoder_->capacity() : 0);
  }
  // Stream data arrived: the flood guard's grace period runs from the first of it.
  void note_data() {
    if (!has_first_data_) set_first_data_time(clock_now_());
  }
  // After a pause: the flood guard starts over, as on a new stream that has seen data.
  void restart_flood_window() {
    frame_times_.clear();
    if (has_first_data_) first_data_time_ = clock_now_();
  }

  // Frames the buffered bytes followed by the `size` bytes at `data`, handing every complete
  // frame to the sink and buffering an incomplete rest. Returns the bytes of `data` taken
  // (all of them unless the sink paused), or nothing once the sink stopped the stream or it
  // was refused. note_data() must have run for this stream before.
  std::optional<std::size_t> feed(const unsigned char* data, std::size_t size);
  // The same with the moment the caller read for this delivery: its frames were found then,
  // and the stream's clock stays unread.
  std::optional<std::size_t> feed(const unsigned char* data, std::size_t size,
                                  Clock::time_point found);

  // What the stream keeps, for its owner's bookkeeping and the tests.
  const std::vector<unsigned char>& buffer() const { return buffer_; }
  std::vector<unsigned char>& buffer() { return buffer_; }
  const FrameTimeRing& frame_times() const { return frame_times_; }
  FrameTimeRing& frame_times() { return frame_times_; }
  std::optional<Clock::time_point> first_data_time() const {
    if (!has_first_data_) return std::nullopt;
    return first_data_time_;
  }
  void set_first_data_time(Clock::time_point time) {
    first_data_time_ = time;
    has_first_data_ = true;
  }

 private:
  enum class Step { kIncomplete, kDone, kPaused, kStopped };
  // When the frames of one feed() were found: read at its first complete frame, so a
  // delivery costs one clock read however many frames it holds, and none when it completes
  // no frame. A frame's arrival is the moment the loop finds it complete; those of one
  // delivery are found within microseconds of one another.
  class FoundTime {
   public:
    explicit FoundTime(ClockNow now) : now_(now) {}
    explicit FoundTime(Clock::time_point time) : read_(true), time_(time) {}
    Clock::time_point get() {
      if (!read_) {
        time_ = now_();
        read_ = true;
      }
      return time_;
    }

   private:
    ClockNow now_ = nullptr;
    bool read_ = false;
    Clock::time_point time_{};
  };
  std::optional<std::size_t> feed_found(const unsigned char* data, std::size_t size,
                                        FoundTime& found);
  // Completes the frame that waits in the buffer from the front of [data, data + size),
  // advancing both past the bytes taken. kIncomplete: all of them taken and still no whole
  // frame; kDone: the frame was handled and the buffer is empty. Also starts a frame with
  // an empty buffer.
  Step complete_buffered_frame(const unsigned char*& data, std::size_t& size, FoundTime& found);
  // The same for a frame of `length` message bytes that is decoded as it arrives, whose
  // header alone waits in the buffer.
  Step continue_streamed_frame(std::uint32_t length, const unsigned char*& data, std::size_t& size,
                               FoundTime& found);
  // What the sink said of a frame that waited in the buffer, which is emptied unless the
  // sink stopped the stream.
  Step finish_buffered_frame(FrameSink::Verdict verdict);
  // Handles every complete frame at the front of [data, data + size); returns the bytes
  // used, with `paused` set when the sink paused, or nothing when the stream was stopped.
  std::optional<std::size_t> consume_frames(const unsigned char* data, std::size_t size,
                                            FoundTime& found, bool& paused);
  // The flood guard and the envelope of one complete frame, then the sink.
  FrameSink::Verdict handle_frame(const unsigned char* message, std::uint32_t length,
                                  Clock::time_point now);
  // The flood guard for a frame found complete at `now`: false when it refused the frame.
  bool admit_frame(Clock::time_point now);

  bool decoding() const { return decoder_ && decoder_->active(); }

  // What every frame reads first, in 81 bytes, then what only some deliveries and large
  // frames read.
  FrameSink& sink_;
  std::uint32_t max_frame_size_ = kMaxParsableFrameSize;
  std::uint32_t flood_limit_ = kDefaultFloodLimit;
  std::vector<unsigned char> buffer_;
  FrameTimeRing frame_times_;
  // The first data's time, when has_first_data_.
  Clock::time_point first_data_time_{};
  bool has_first_data_ = false;
  ClockNow clock_now_ = &Clock::now;
  std::size_t streamed_frame_size_ = kStreamedFrameSize;
  // The frame decoded as it arrives, if any; made for the stream's first such frame, so
  // that its state stays out of the lines every other frame reads.
  std::unique_ptr<EnvelopeDecoder> decoder_;
};

}  // namespace wenvo

#endif  // WENVO_SRC_FRAME_STREAM_H_
