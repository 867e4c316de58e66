// SPDX-License-Identifier: MIT
// The publishing thread's write-ahead log for frames the broker cannot take in time: segment
// files in one directory, each a recording (file header, then one CRC-checked record per
// frame) whose record payload carries the frame's message fields before its bytes. Frames
// come out in the order they went in, across runs: a later run with the same directory reads
// what an earlier one left first, a cut last record tolerated. A segment is deleted once
// every frame in it is settled (acknowledged, or given up). Used by one thread only; the calls
// that wait for the disk (a closed segment's fsync, deleting a segment) run on a thread of the
// buffer's own, in order, so that a slow disk does not hold up the publishing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wenvo::sink {

enum class BufferFull {
  kPause,       // take no more: the frames wait in memory, and the devices get paused
  kDropOldest,  // delete the oldest unread segment to make room
  kDropNewest,  // drop the frame that does not fit
};

// One frame with what its message needs, the run it was received in included, so that a
// frame sent again after a restart keeps its Nats-Msg-Id.
struct BufferedFrame {
  std::string run_id;
  std::string subject;
  std::string serial;
  std::string host;
  std::uint64_t device = 0;
  std::uint64_t sequence = 0;
  std::uint64_t received_realtime_ns = 0;
  std::string payload;
};

// The record payload for a frame, and back; false when the bytes are not one.
std::string encode_buffered_frame(const BufferedFrame& frame);
bool decode_buffered_frame(std::string_view bytes, std::uint64_t received_realtime_ns,
                           BufferedFrame& out);

class DiskBuffer {
 public:
  struct Settings {
    std::string directory;
    std::uint64_t max_bytes = 1ULL << 30;
    BufferFull when_full = BufferFull::kPause;
    std::uint64_t segment_bytes = 4ULL << 20;  // a segment is closed past this size
  };
  using Say = std::function<void(int priority, const std::string& line)>;

  // Makes the directory when missing and finds the segments an earlier run left, reading
  // each to count its frames. Throws std::runtime_error when the directory cannot be used.
  // `say` is called from the buffer's own thread too.
  DiskBuffer(Settings settings, Say say);
  ~DiskBuffer();
  DiskBuffer(const DiskBuffer&) = delete;
  DiskBuffer& operator=(const DiskBuffer&) = delete;

  struct Dropped {
    std::uint64_t this_run = 0;  // frames written by this process
    std::uint64_t earlier = 0;   // frames an earlier run left
  };
  // Appends the frame (written at the next flush()). False when it was not taken: the
  // buffer is full, and `dropped` says what the policy gave up (the frame itself with
  // kDropNewest; with kDropOldest whole segments were given up and the frame taken).
  bool append(const BufferedFrame& frame, Dropped& dropped);
  // Writes what append() collected, with one write(). False (logged) on a write error.
  bool flush();

  // The next frame to publish, oldest first; false when none is left unread. `segment` is
  // what settle() takes; `earlier` tells a frame an earlier run left.
  bool next(BufferedFrame& out, std::uint64_t& segment, bool& earlier);
  // One frame of `segment` handed out by next() is settled.
  void settle(std::uint64_t segment);

  // Waits until the segments closed so far are synced and those settled are deleted.
  void wait_for_disk();

  bool has_unread() const;
  // Whether the last append() found no room and nothing was settled since (kPause).
  bool blocked() const { return blocked_; }
  std::uint64_t frames() const { return frames_; }  // on disk and not settled
  std::uint64_t bytes() const { return bytes_; }

 private:
  struct Segment {
    std::uint64_t id = 0;
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;   // records in it
    std::uint64_t read = 0;     // of those handed out by next()
    std::uint64_t settled = 0;  // of those settled
    bool earlier = false;       // left by an earlier run
  };

  std::string path(std::uint64_t id) const;
  void scan();
  bool open_segment();
  void close_segment();
  bool load_for_reading();
  void remove(std::deque<Segment>::iterator segment);
  bool make_room(std::uint64_t size, Dropped& dropped);

  class Background;

  const Settings settings_;
  const Say say_;
  std::unique_ptr<Background> background_;
  std::deque<Segment> segments_;  // oldest first; the last one is written when fd_ >= 0
  int fd_ = -1;
  std::string out_;  // appended, not written yet
  std::uint64_t next_id_ = 1;
  std::uint64_t frames_ = 0;
  std::uint64_t bytes_ = 0;
  bool blocked_ = false;
  // The segment being read: its frames decoded, handed out in order.
  std::uint64_t reading_id_ = 0;
  std::vector<BufferedFrame> reading_;
  std::size_t reading_at_ = 0;
};

}  // namespace wenvo::sink
