// SPDX-License-Identifier: MIT
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "terminal.h"

namespace wenvo::consume {

// Writes a byte stream to a descriptor without letting a slow reader on a pipe or socket stall the
// event loop. Once start has switched to non-blocking mode, write sends what the descriptor takes
// and queues the rest, and on_writable drains the queue as room appears. The blocked and drained
// hooks let the producer pause and resume. At the end, finish waits a limited time for the queue
// to empty, and the descriptor's original flags are put back there or on destruction.
FlowOutput::~FlowOutput() {
  sd_event_source_disable_unref(source_);
  restore_flags();
}

int FlowOutput::start(sd_event* event, Hooks hooks) {
  hooks_ = std::move(hooks);
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return 0;
  // Only a reader can hold these up; a terminal shared with the shell keeps its flags.
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0) return 0;
  int r = sd_event_add_io(event, &source_, fd_, EPOLLOUT, &on_writable, this);
  if (r < 0) return r;
  // Off while nothing is queued: a descriptor with room is reported writable again and again,
  // which would keep the loop spinning.
  r = sd_event_source_set_enabled(source_, SD_EVENT_OFF);
  if (r < 0) return r;
  // Flags are saved only when this call changed them, so a descriptor that was already
  // non-blocking is left that way.
  if ((flags & O_NONBLOCK) == 0 && fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) {
    saved_flags_ = flags;
  }
  non_blocking_ = true;
  return 0;
}

void FlowOutput::restore_flags() {
  if (saved_flags_ >= 0) fcntl(fd_, F_SETFL, saved_flags_);
  // Makes a second call harmless, as when the destructor follows finish.
  saved_flags_ = -1;
}

void FlowOutput::write(const void* data, std::size_t size) {
  if (failed_ || size == 0) return;
  if (!non_blocking_) {
    if (const int error = write_all(fd_, data, size); error != 0) fail(error);
    return;
  }
  const auto* bytes = static_cast<const char*>(data);
  // Straight to the descriptor while nothing waits before these bytes.
  while (queued() == 0 && size > 0) {
    const ssize_t written = ::write(fd_, bytes, size);
    if (written >= 0) {
      bytes += written;
      size -= static_cast<std::size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      return fail(errno);
    }
  }
  if (size == 0) return;
  if (queued() == 0) {
    queue_.clear();
    head_ = 0;
    sd_event_source_set_enabled(source_, SD_EVENT_ON);
  }
  queue_.append(bytes, size);
  // The flag makes this fire once per crossing, not on each further write.
  if (!blocked_ && queued() >= kHighWater) {
    blocked_ = true;
    if (hooks_.blocked) hooks_.blocked();
  }
}

bool FlowOutput::flush_queue() {
  while (queued() > 0) {
    const ssize_t written = ::write(fd_, queue_.data() + head_, queued());
    if (written >= 0) {
      head_ += static_cast<std::size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      fail(errno);
      return false;
    }
  }
  if (queued() == 0) {
    queue_.clear();
    // With 100 bytes stored, 40 sent bytes stay in place, but 50 are erased, so the remainder is
    // not moved after every small write.
    head_ = 0;
  } else if (head_ >= queue_.size() / 2) {
    // Keeps the queue's room within twice what waits.
    queue_.erase(0, head_);
    head_ = 0;
  }
  return true;
}

int FlowOutput::on_writable(sd_event_source*, int, uint32_t, void* userdata) {
  auto* const self = static_cast<FlowOutput*>(userdata);
  if (!self->flush_queue()) return 0;
  if (self->queued() == 0) sd_event_source_set_enabled(self->source_, SD_EVENT_OFF);
  // Resuming only below the lower mark keeps the producer from flipping between the two states.
  if (self->blocked_ && self->queued() < kLowWater) {
    self->blocked_ = false;
    if (self->hooks_.drained) self->hooks_.drained();
  }
  return 0;
}

void FlowOutput::fail(int error) {
  // Set before the hook runs, so a write made from inside it returns at once.
  failed_ = true;
  error_ = error;
  queue_.clear();
  head_ = 0;
  sd_event_source_set_enabled(source_, SD_EVENT_OFF);
  if (hooks_.failed) hooks_.failed(error);
}

int FlowOutput::finish(std::chrono::milliseconds timeout) {
  // The caller handles the result; nobody is called back any more.
  hooks_ = {};
  sd_event_source_set_enabled(source_, SD_EVENT_OFF);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int result = 0;
  while (!failed_ && queued() > 0) {
    if (!flush_queue()) break;
    if (queued() == 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond left is cut to 0 and counts as timed out.
    if (left.count() <= 0) {
      result = ETIMEDOUT;
      break;
    }
    pollfd entry{fd_, POLLOUT, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      result = errno;
      break;
    }
  }
  restore_flags();
  return failed_ ? error_ : result;
}

}  // namespace wenvo::consume
