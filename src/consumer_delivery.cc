// SPDX-License-Identifier: MIT
// The engine's delivery: libcurl's write callback, its bytes into the frame stream, the
// frames to the data callback, and pause and resume.
#include <errno.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "consumer_impl.h"
#include "loop_time.h"

// ---- Body write callback -----------------------------------------------------------------

// Kept at global scope: its assertions name it as libcurl's write callback, unqualified.
//
// Its data is the engine until the transfer is retired, then null; tests that feed bytes
// directly pass the engine themselves.
static ssize_t curl_write_function(char* data, size_t size, size_t nmemb, void* userp) {
  assert(size == 1);
  auto* const engine = static_cast<wenvo::ConsumerImpl*>(userp);
  // A retired transfer's bytes reach nobody: its consumer may be gone.
  if (engine == nullptr) return static_cast<ssize_t>(nmemb);
  // Paused: libcurl keeps the bytes, stops reading the socket and hands the same bytes over
  // again once the transfer is unpaused.
  switch (engine->take_body_bytes(data, nmemb)) {
    case wenvo::ConsumerImpl::BodyBytes::kHandedBack:
      return static_cast<ssize_t>(CURL_WRITEFUNC_PAUSE);
    case wenvo::ConsumerImpl::BodyBytes::kRefused:
      // Fewer bytes than offered: libcurl ends the transfer.
      return 0;
    case wenvo::ConsumerImpl::BodyBytes::kTaken:
      break;
  }
  // Every other byte counts as taken, also after the frame loop closed the stream: the
  // transfer is then already detached from the engine.
  return static_cast<ssize_t>(nmemb);
}

namespace wenvo {

WriteFunction body_write_function() { return &curl_write_function; }

namespace {

constexpr char kFloodText[] = "Frame flood detected, closing connection.";
constexpr char kInvalidFrameText[] = "Invalid protobuf blob received from producer";
// The stream only receives; its request went out when it connected. A pause of one way only
// makes libcurl run the transfer at once, on its next call, as if unpaused: an application
// that paused a thousand consumers together had that call walk all of them.
constexpr int kPauseBothWays = CURLPAUSE_ALL;

}  // namespace

// ---- Frame stream ------------------------------------------------------------------------

ConsumerImpl::BodyBytes ConsumerImpl::take_body_bytes(const char* data, std::size_t size) {
  // The data callback may destroy the consumer: the engine then lasts until this returns.
  const DispatchScope scope(release_);
  // Also when the bytes are fed by hand: the engine's code below may not enter libcurl.
  const LibcurlScope inside(*bridge_);
  if (release_.destroy_requested()) return BodyBytes::kRefused;
  const BodyBytes result = frame_body_bytes(data, size);
  // A callback destroyed the consumer: libcurl must not hand the rest of this delivery to the
  // engine, which goes once this returns.
  return release_.destroy_requested() ? BodyBytes::kRefused : result;
}

ConsumerImpl::BodyBytes ConsumerImpl::frame_body_bytes(const char* data, std::size_t size) {
  if (paused_) return BodyBytes::kHandedBack;
  // Bytes of a transfer that was torn down from inside libcurl, before its cleanup has
  // detached it, belong to a connection the application was told is closed. The transfer's
  // own fields stay unread: a delivery touches the engine's lines only.
  const Transfer* const transfer = transfer_.get();
  if (transfer == nullptr) return BodyBytes::kTaken;
  // This transfer has had its share of the call into libcurl: the bytes wait, in libcurl,
  // for its turn on a later pass. The time the check read is the moment of this delivery's
  // frames: one clock read per delivery.
  std::optional<Clock::time_point> now;
  if (bridge_->yield_share(*transfer_, size, now)) return BodyBytes::kHandedBack;
  // A clock that a test set is the stream's own to read.
  if (stream_clock_set_) now.reset();
  // The body of an error response (401, 404, 500, ...) is no stream: it is neither framed
  // nor taken as a sign of life. Bytes handed over without any status are framed. A transfer
  // that delivered a frame is in its one 2xx response, which no other follows.
  if (!streaming_) {
    const long status = transfer->status();
    if (status != 0 && (status < 200 || status > 299)) return take_error_body(size);
  }
  // libcurl hands back what a pause left with it from the first byte of the delivery that
  // was paused; the frames found in it before the pause have been delivered.
  std::size_t skip = 0;
  if (redelivered_bytes_ != 0) {
    skip = std::min<std::size_t>(redelivered_bytes_, size);
    redelivered_bytes_ -= static_cast<std::uint32_t>(skip);
    if (skip == size) return BodyBytes::kTaken;
  }
  std::size_t taken = 0;
  try {
    // Stream bytes prove the device alive, unless a first-frame timeout asks for a whole
    // frame: a device that sends part of one must not keep its attempts from running out.
    if (budget_.attempts() != 0 && active_limits_.first_frame_timeout.count() == 0 &&
        !stream_data_resumed()) {
      return BodyBytes::kTaken;
    }
    stream_.note_data();
    // Paused by the log callback meanwhile: none of the bytes is taken.
    if (!paused_) {
      const auto* const bytes = reinterpret_cast<const unsigned char*>(data + skip);
      const std::optional<std::size_t> fed =
          now ? stream_.feed(bytes, size - skip, *now) : stream_.feed(bytes, size - skip);
      if (!fed) return BodyBytes::kTaken;
      taken = *fed;
    }
    if (frames_found_) rearm_frame_timeout();
  } catch (...) {
    // Only allocations can fail here: the callbacks' own exceptions are caught where they
    // are called. Nothing may leave through libcurl.
    close_stream(kErrorNoMemory, "Out of memory while buffering received data");
    return BodyBytes::kTaken;
  }
  // The one pause check after the delivery: the bytes behind the frame at which the data
  // callback (or the log callback, before any frame) paused go back to libcurl. A teardown
  // meanwhile (disconnect() next to the pause, say) leaves nothing to hand back.
  if (!paused_ || transfer_.get() != transfer || release_.destroy_requested()) {
    return BodyBytes::kTaken;
  }
  assert(skip + taken <= std::numeric_limits<std::uint32_t>::max());
  redelivered_bytes_ = static_cast<std::uint32_t>(skip + taken);
  return BodyBytes::kHandedBack;
}

ConsumerImpl::BodyBytes ConsumerImpl::take_error_body(std::size_t size) {
  stats_.error_body_bytes += size;
  if (error_body_bytes_ == 0) {
    // Nor may one that trickles: the no-frames timeout ends it as well.
    frame_timer_.frames_found(monotonic_usec(), active_limits_.frame_timeout, paused_);
  }
  error_body_bytes_ += size;
  if (error_body_bytes_ <= kErrorBodyLimit) return BodyBytes::kTaken;
  // A body that never ends must not hold the transfer: it ends like a finished response of
  // its status.
  error_body_cut_ = true;
  return BodyBytes::kRefused;
}

void ConsumerImpl::refused(FrameRefusal why) {
  // A log callback may have destroyed the consumer.
  if (release_.destroy_requested()) return;
  switch (why) {
    case FrameRefusal::kFlood:
      ++stats_.floods_detected;
      return close_stream(kErrorProtocol, kFloodText);
    case FrameRefusal::kInvalid:
      // A frame that does not parse, or announces more than may be buffered for it.
      ++stats_.invalid_frames;
      return close_stream(kErrorProtocol, kInvalidFrameText);
    case FrameRefusal::kNoMemory:
      return close_stream(kErrorNoMemory, "Out of memory while buffering received data");
  }
}

FrameSink::Verdict ConsumerImpl::delivered(const unsigned char* payload, std::size_t size,
                                           Clock::time_point found) {
  // A log callback may have destroyed the consumer.
  if (release_.destroy_requested()) return Verdict::kStop;
  if (budget_.attempts() != 0 && !stream_data_resumed()) return Verdict::kStop;

  const StreamMark stream = release_.mark_stream();
  if (data_callback_) {
    ++frames_delivered_;
    payload_bytes_ += size;
  }
  try {
    data_callback_.call(payload, size);
  } catch (const std::exception& e) {
    char text[CURL_ERROR_SIZE];
    snprintf(text, sizeof text, "The data callback threw: %s", e.what());
    data_callback_failed(stream, text);
    return Verdict::kStop;
  } catch (...) {
    data_callback_failed(stream, "The data callback threw an unknown exception");
    return Verdict::kStop;
  }
  if (!release_.stream_current(stream)) return Verdict::kStop;

  // The no-frames timeout runs from the time this frame was found, told to the timer once
  // the delivery's frames are done: a long data callback does not age the frames behind it.
  // The frames of one delivery share the moment the stream found the first of them.
  if (!frames_found_) {
    // steady_clock reads CLOCK_MONOTONIC, the clock of the loop's time sources.
    last_frame_usec_ = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(found.time_since_epoch()).count());
    frames_found_ = true;
  }
  if (!streaming_) set_state(ConnectionState::kStreaming);
  // A data callback that pauses stops the frame loop behind its frame.
  return paused_ ? Verdict::kPause : Verdict::kContinue;
}

void ConsumerImpl::data_callback_failed(StreamMark stream, const char* text) {
  if (!release_.stream_current(stream)) {
    // The callback closed the stream (or destroyed the consumer) before it threw: there is
    // no stream left to end, so the failure is only logged.
    log_warning("%s", text);
    return;
  }
  close_stream(kErrorCallback, text);
}

void ConsumerImpl::rearm_frame_timeout() {
  // The loop's time of this pass would be stale by however long the data callbacks took.
  frames_found_ = false;
  frame_timer_.frames_found(last_frame_usec_, frame_timeout_, paused_);
}

// Reports a failure that ends the stream, then tears the connection down. The callback
// runs first, while the offending bytes are still buffered.
void ConsumerImpl::close_stream(int code, const char* text) {
  failure_.set_report_text("%s", text);
  report_error(stream_failure_kind(code), code);
  if (release_.destroy_requested()) return;
  reset_connection();
}

// ---- Pause and resume --------------------------------------------------------------------

bool ConsumerImpl::loop_call_failed(const char* call, int error) {
  return log_warning("%s: %s", call, strerror(error));
}

void ConsumerImpl::pause_from_application() {
  if (paused_) return;
  paused_ = true;
  stats_.paused = true;
  // The timeouts stop; the timer keeps which of them resume() restarts.
  frame_timer_.suspend();
  if (!transfer_) return;
  if (bridge_->inside_libcurl() || log_sink_.running()) {
    // libcurl may not be entered from its own callbacks. Until the next pass the write
    // callback hands whatever libcurl reads back to it, which pauses the transfer as well.
    pause_change_pending_ = true;
    request_deferred_work();
    return;
  }
  set_libcurl_pause(kPauseBothWays);
}

void ConsumerImpl::resume_from_application() {
  if (!paused_) return;
  paused_ = false;
  stats_.paused = false;
  // Unpausing makes libcurl call the write callback before it returns, with the bytes that
  // waited: never from inside the application's call.
  pause_change_pending_ = true;
  request_deferred_work();
}

void ConsumerImpl::apply_pause_change() {
  pause_change_pending_ = false;
  CURL* const easy = current_easy();
  if (easy == nullptr) return;
  if (paused_) return set_libcurl_pause(kPauseBothWays);
  restart_stream_windows();
  // In the bridge's turn, a few transfers at a time: an application that resumes many
  // consumers together must not have all their backlogs read in one call into libcurl.
  bridge_->resume_in_turn(*transfer_);
}

void ConsumerImpl::set_libcurl_pause(int bitmask) {
  const CURLcode code = bridge_->pause(current_easy(), bitmask);
  // A transfer that has no connection yet is refused as a bad argument; it has read nothing,
  // and the write callback pauses it when its first body bytes come.
  if (code != CURLE_OK && code != CURLE_BAD_FUNCTION_ARGUMENT) {
    log_warning("curl_easy_pause: %s", curl_easy_strerror(code));
  }
}

void ConsumerImpl::restart_stream_windows() {
  // As on a new transfer, so the frames that waited are not counted against the device.
  stream_.restart_flood_window();
  frame_timer_.resume(active_limits_.first_frame_timeout, active_limits_.frame_timeout,
                      stats_.state == ConnectionState::kStreaming);
}

}  // namespace wenvo
