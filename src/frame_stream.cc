// SPDX-License-Identifier: MIT
#include "frame_stream.h"

#include <algorithm>
#include <cassert>
#include <new>

#include "frame_envelope.h"

namespace wenvo {
namespace {

std::uint32_t read_le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

void FrameStream::release_spare_capacity() {
  if (!buffer_.empty() || decoding()) return;
  if (buffer_.capacity() > kKeptBufferCapacity) std::vector<unsigned char>().swap(buffer_);
  if (decoder_ && decoder_->capacity() > kKeptBufferCapacity) decoder_->release();
}

std::optional<std::size_t> FrameStream::feed(const unsigned char* data, std::size_t size) {
  FoundTime found(clock_now_);
  return feed_found(data, size, found);
}

std::optional<std::size_t> FrameStream::feed(const unsigned char* data, std::size_t size,
                                             Clock::time_point found) {
  FoundTime preset(found);
  return feed_found(data, size, preset);
}

std::optional<std::size_t> FrameStream::feed_found(const unsigned char* data, std::size_t size,
                                                   FoundTime& found) {
  const std::size_t delivered = size;
  try {
    if (!buffer_.empty()) {
      switch (complete_buffered_frame(data, size, found)) {
        case Step::kIncomplete:
          return delivered;
        case Step::kStopped:
          return std::nullopt;
        case Step::kPaused:
          return delivered - size;
        case Step::kDone:
          break;
      }
    }
    bool paused = false;
    const std::optional<std::size_t> used = consume_frames(data, size, found, paused);
    if (!used) return std::nullopt;
    // The bytes behind the frame at which the sink paused stay with the caller.
    if (paused) return delivered - size + *used;
    // An incomplete rest begins the next frame.
    data += *used;
    size -= *used;
    if (size != 0 && complete_buffered_frame(data, size, found) == Step::kStopped) {
      return std::nullopt;
    }
    return delivered;
  } catch (const std::bad_alloc&) {
    sink_.refused(FrameRefusal::kNoMemory);
    return std::nullopt;
  }
}

FrameStream::Step FrameStream::complete_buffered_frame(const unsigned char*& data,
                                                       std::size_t& size, FoundTime& found) {
  // Only the bytes the waiting frame still needs are copied; what follows is framed where
  // it lies.
  std::size_t buffered = buffer_.size();
  if (buffered < kFrameHeaderSize) {
    const std::size_t take = std::min(kFrameHeaderSize - buffered, size);
    buffer_.insert(buffer_.end(), data, data + take);
    data += take;
    size -= take;
    buffered += take;
    if (buffered < kFrameHeaderSize) return Step::kIncomplete;
  }
  const std::uint32_t length = read_le32(buffer_.data());
  if (length > max_frame_size_) {
    sink_.refused(FrameRefusal::kInvalid);
    return Step::kStopped;
  }
  if (length > streamed_frame_size_) return continue_streamed_frame(length, data, size, found);
  const std::size_t frame_size = kFrameHeaderSize + length;
  const std::size_t take = std::min(frame_size - buffered, size);
  // Grow geometrically, but never past the frame being assembled, so the capacity stays
  // within the largest frame received; and once half the frame is in reach, to the whole
  // frame: a last small step would move a buffer about the frame's size once more, and hold
  // twice the frame while it does (4 GiB for a 2^31 - 1 byte frame).
  const std::size_t needed = buffered + take;
  if (needed > buffer_.capacity()) {
    // Nor beside the payload room that a large frame before took.
    if (decoder_) decoder_->release();
    const std::size_t room = std::max(needed, 2 * buffer_.capacity());
    buffer_.reserve(room >= frame_size / 2 ? frame_size : room);
  }
  buffer_.insert(buffer_.end(), data, data + take);
  data += take;
  size -= take;
  if (buffer_.size() < frame_size) return Step::kIncomplete;
  return finish_buffered_frame(
      handle_frame(buffer_.data() + kFrameHeaderSize, length, found.get()));
}

FrameStream::Step FrameStream::continue_streamed_frame(std::uint32_t length,
                                                       const unsigned char*& data,
                                                       std::size_t& size, FoundTime& found) {
  if (!decoding()) {
    // May throw std::bad_alloc, which feed() reports as such.
    if (!decoder_) decoder_ = std::make_unique<EnvelopeDecoder>();
    // The buffer keeps the header alone, not the room a smaller frame before grew it to: the
    // stream holds no more than the frame it is decoding.
    if (buffer_.capacity() > kFrameHeaderSize) std::vector<unsigned char>(buffer_).swap(buffer_);
    decoder_->start(length);
  }
  EnvelopeDecoder& decoder = *decoder_;
  const std::size_t take = std::min(decoder.remaining(), size);
  const EnvelopeDecoder::Status status = decoder.feed(data, take);
  data += take;
  size -= take;
  if (status == EnvelopeDecoder::Status::kMore) return Step::kIncomplete;
  // Judged once complete, as a frame assembled in the buffer is, even when its first bytes
  // already made it invalid: the flood guard first, then the envelope.
  const Clock::time_point now = found.get();
  if (!admit_frame(now)) return Step::kStopped;
  if (status == EnvelopeDecoder::Status::kInvalid) {
    sink_.refused(FrameRefusal::kInvalid);
    return Step::kStopped;
  }
  const EnvelopePayload payload = decoder.payload();
  return finish_buffered_frame(sink_.delivered(payload.data, payload.size, now));
}

FrameStream::Step FrameStream::finish_buffered_frame(FrameSink::Verdict verdict) {
  if (verdict == FrameSink::Verdict::kStop) return Step::kStopped;
  buffer_.clear();
  if (decoder_) decoder_->clear();
  return verdict == FrameSink::Verdict::kPause ? Step::kPaused : Step::kDone;
}

std::optional<std::size_t> FrameStream::consume_frames(const unsigned char* data, std::size_t size,
                                                       FoundTime& found, bool& paused) {
  std::size_t offset = 0;
  while (size - offset >= kFrameHeaderSize) {
    const std::uint32_t length = read_le32(data + offset);
    if (length > max_frame_size_) {
      sink_.refused(FrameRefusal::kInvalid);
      return std::nullopt;
    }
    if (size - offset - kFrameHeaderSize < length) break;
    const FrameSink::Verdict verdict =
        handle_frame(data + offset + kFrameHeaderSize, length, found.get());
    if (verdict == FrameSink::Verdict::kStop) return std::nullopt;
    offset += kFrameHeaderSize + length;
    if (verdict == FrameSink::Verdict::kPause) {
      paused = true;
      break;
    }
  }
  return offset;
}

bool FrameStream::admit_frame(Clock::time_point now) {
  assert(has_first_data_ && "feed() before note_data()");
  if (flood_limit_ == 0) return true;
  // The ring keeps the last flood_limit_ counted frames, oldest first, so the window holds
  // that many only when the ring is full and its oldest entry still lies inside it. Entries
  // that left the window stay until a new one takes their room: a frame of a stream below
  // its limit reads no entry, and one of a full ring reads and writes the same slot.
  if (frame_times_.size() >= flood_limit_ && now - frame_times_.front() <= kFloodWindow) {
    sink_.refused(FrameRefusal::kFlood);
    return false;
  }
  // A full ring drops its oldest entry, which has left the window.
  if (now - first_data_time_ > kFloodGracePeriod) frame_times_.push_back(now);
  return true;
}

FrameSink::Verdict FrameStream::handle_frame(const unsigned char* message, std::uint32_t length,
                                             Clock::time_point now) {
  if (!admit_frame(now)) return FrameSink::Verdict::kStop;
  // The payload stays where it arrived: in the caller's bytes, or in the buffer for a frame
  // assembled across deliveries.
  const std::optional<EnvelopePayload> payload = decode_frame_envelope(message, length);
  if (!payload) {
    sink_.refused(FrameRefusal::kInvalid);
    return FrameSink::Verdict::kStop;
  }
  return sink_.delivered(payload->data, payload->size, now);
}

}  // namespace wenvo
