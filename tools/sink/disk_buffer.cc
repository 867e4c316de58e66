// SPDX-License-Identifier: MIT
#include "disk_buffer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "recording.h"
#include "safe_file.h"
#include "wenvo/consumer.h"

namespace wenvo::sink {
namespace {

// Keeps frames on disk in numbered segment files until the caller settles them. append encodes a
// frame and queues it in memory, flush writes the queue to the newest segment, next hands frames
// out from the oldest segment on, and settle removes a segment once its frames are all read and
// settled. Slow disk calls go to one background thread through a locked queue. The segment list
// and counters have no lock, so calls on one buffer must not overlap. Segments left on disk are
// counted again by scan when the next buffer opens the directory.
constexpr char kSuffix[] = ".wbuf";

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Writes a 16-bit length before the text. Text longer than 65,535 bytes is cut to that length, so
// prefix and content agree.
void put_text(std::string& out, std::string_view text) {
  const auto size = static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), 0xffff));
  put_u16(out, size);
  out.append(text.data(), size);
}

// Reads from the front of `in`; false when it is too short.
bool get_le(std::string_view& in, int bytes, std::uint64_t& v) {
  if (in.size() < static_cast<std::size_t>(bytes)) return false;
  v = 0;
  for (int i = 0; i < bytes; ++i) {
    // Without the step through unsigned char, a byte such as 0xff could be sign-extended and set
    // all higher bits.
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  }
  in.remove_prefix(static_cast<std::size_t>(bytes));
  return true;
}
// On false, the two length bytes may already be gone from `in`, so the caller has to give up on
// the whole frame.
bool get_text(std::string_view& in, std::string& out) {
  std::uint64_t size = 0;
  if (!get_le(in, 2, size) || in.size() < size) return false;
  out.assign(in.data(), size);
  in.remove_prefix(size);
  return true;
}

std::string errno_text() { return std::strerror(errno); }

// The segment's number from its file name, 0 when the name is not a segment's.
std::uint64_t segment_id(const char* name) {
  const std::size_t length = std::strlen(name);
  const std::size_t suffix = sizeof kSuffix - 1;
  if (length != 20 + suffix || std::strcmp(name + 20, kSuffix) != 0) return 0;
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < 20; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    id = id * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return id;
}

}  // namespace

// The payload comes last without a length, since the record around it marks its end. The receive
// time is not in these bytes; append puts it in the record header and decoding gets it from there.
std::string encode_buffered_frame(const BufferedFrame& frame) {
  std::string out;
  out.reserve(frame.payload.size() + 64 + frame.subject.size() + frame.host.size());
  put_text(out, frame.run_id);
  put_text(out, frame.subject);
  put_text(out, frame.serial);
  put_text(out, frame.host);
  put_u64(out, frame.device);
  put_u64(out, frame.sequence);
  out += frame.payload;
  return out;
}

// Reads the fields in the order encode_buffered_frame writes them. An empty run id or subject also
// gives false; `out` may then be partly filled and must not be used.
bool decode_buffered_frame(std::string_view bytes, std::uint64_t received_realtime_ns,
                           BufferedFrame& out) {
  if (!get_text(bytes, out.run_id) || !get_text(bytes, out.subject) ||
      !get_text(bytes, out.serial) || !get_text(bytes, out.host) || !get_le(bytes, 8, out.device) ||
      !get_le(bytes, 8, out.sequence)) {
    return false;
  }
  out.received_realtime_ns = received_realtime_ns;
  out.payload.assign(bytes.data(), bytes.size());
  return !out.subject.empty() && !out.run_id.empty();
}

// The calls that wait for the disk, in the order they were asked for: a closed segment's
// fsync and close, a settled segment's unlink. All are done before the thread ends.
class DiskBuffer::Background {
 public:
  // `say` is kept by reference and called from the background thread as well, so it must outlive
  // this object and bear calls from there.
  explicit Background(const Say& say) : say_(say), thread_([this] { run(); }) {}
  // Queued work is finished, not dropped: run returns only on an empty queue, so join waits for
  // the remaining closes and unlinks.
  ~Background() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  void close(int fd) { push({fd, {}}); }
  void unlink(std::string path) { push({-1, std::move(path)}); }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // busy_ covers the job that has left the queue but is still running; an empty queue alone
    // would end the wait too early.
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

 private:
  struct Job {
    int fd;            // >= 0: fsync and close it
    std::string path;  // else: unlink it
  };

  void push(Job job) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    work_.notify_one();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      work_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      const Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      // The disk call runs without the lock, so push does not have to wait for an fsync.
      lock.unlock();
      if (job.fd >= 0) {
        // Written segments are made durable once, when closed: a killed process loses
        // nothing the kernel holds, and a power cut at most the last segments' writes.
        if (fsync(job.fd) != 0) {
          say_(kLogWarning, "warning: the disk buffer: fsync: " + errno_text());
        }
        ::close(job.fd);
      } else {
        ::unlink(job.path.c_str());
      }
      lock.lock();
      busy_ = false;
      if (jobs_.empty()) idle_.notify_all();
    }
  }

  const Say& say_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above is made
};

DiskBuffer::DiskBuffer(Settings settings, Say say)
    : settings_(std::move(settings)),
      say_(std::move(say)),
      background_(std::make_unique<Background>(say_)) {
  // The directory and its parents, as `mkdir -p` makes them.
  for (std::size_t slash = settings_.directory.find('/', 1);;
       slash = settings_.directory.find('/', slash + 1)) {
    // For "/a/b" this gives "/a" and then "/a/b"; the search starts at 1 to skip the leading
    // slash, and with no slash left substr takes the whole path.
    const std::string part = settings_.directory.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot make " + part + ": " + errno_text());
    }
    if (slash == std::string::npos) break;
  }
  scan();
}

// Writes what is queued and closes the segment, then waits for the background thread while say_
// still exists. Frames not settled stay on disk for the next run.
DiskBuffer::~DiskBuffer() {
  flush();
  close_segment();
  background_.reset();
}

void DiskBuffer::wait_for_disk() { background_->wait(); }

std::string DiskBuffer::path(std::uint64_t id) const {
  char name[40];
  std::snprintf(name, sizeof name, "%020" PRIu64 "%s", id, kSuffix);
  return settings_.directory + "/" + name;
}

// Counts the frames of every segment an earlier run left, oldest first.
void DiskBuffer::scan() {
  DIR* const dir = opendir(settings_.directory.c_str());
  if (dir == nullptr) {
    throw std::runtime_error("cannot read " + settings_.directory + ": " + errno_text());
  }
  std::vector<std::uint64_t> ids;
  while (const dirent* entry = readdir(dir)) {
    if (const std::uint64_t id = segment_id(entry->d_name); id != 0) ids.push_back(id);
  }
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  for (const std::uint64_t id : ids) {
    std::string bytes;
    std::string why;
    if (!files::read_regular_file(path(id), 1ULL << 40, bytes, why)) {
      throw std::runtime_error("cannot read " + path(id) + ": " + why);
    }
    Segment segment;
    segment.id = id;
    segment.bytes = bytes.size();
    segment.earlier = true;
    // Counting stops at the first record that is cut or damaged; what follows it is not counted.
    recording::Reader reader(bytes);
    recording::Record record;
    while (reader.next(record) == recording::Reader::Status::kRecord) ++segment.frames;
    // The ids are sorted, so this ends one above the highest found and new segments sort after the
    // old ones. It is set even for a file about to be deleted.
    next_id_ = id + 1;
    if (segment.frames == 0) {
      unlink(path(id).c_str());
      continue;
    }
    frames_ += segment.frames;
    bytes_ += segment.bytes;
    segments_.push_back(segment);
  }
}

bool DiskBuffer::open_segment() {
  const std::string name = path(next_id_);
  std::string why;
  files::Fd fd = files::create_regular_for_writing(name, 0600, why);
  if (!fd) {
    say_(kLogError, "error: the disk buffer: cannot create " + name + ": " + why);
    return false;
  }
  std::string header;
  recording::append_file_header(header);
  if (write(fd.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
    say_(kLogError, "error: the disk buffer: cannot write " + name + ": " + errno_text());
    // next_id_ has not moved yet, so after this failure the next attempt uses the same name again.
    unlink(name.c_str());
    return false;
  }
  Segment segment;
  segment.id = next_id_++;
  segment.bytes = header.size();
  segments_.push_back(segment);
  bytes_ += header.size();
  // From here on an open fd_ belongs to segments_.back(); the other methods rely on that.
  fd_ = fd.release();
  return true;
}

// Does not write out_. Callers flush first, or clear it when the queued records are to be lost.
void DiskBuffer::close_segment() {
  if (fd_ < 0) return;
  background_->close(fd_);
  fd_ = -1;
}

bool DiskBuffer::append(const BufferedFrame& frame, Dropped& dropped) {
  dropped = {};
  const std::string record_payload = encode_buffered_frame(frame);
  const std::uint64_t size =
      record_payload.size() + recording::kRecordHeaderSize + recording::kRecordTrailerSize;
  if (!make_room(size, dropped)) return false;
  // A segment that is still empty takes the frame whatever its size, so a frame bigger than
  // segment_bytes gets a segment to itself instead of never fitting.
  if (fd_ >= 0 && segments_.back().bytes + size > settings_.segment_bytes &&
      segments_.back().frames > 0) {
    if (!flush()) return false;
    close_segment();
  }
  if (fd_ < 0 && !open_segment()) return false;
  // The record is only queued in memory here, yet the counters below include it at once; the file
  // gets it at the next flush.
  recording::append_record(out_, 0, frame.received_realtime_ns, 0, record_payload);
  Segment& segment = segments_.back();
  segment.bytes += size;
  ++segment.frames;
  ++frames_;
  bytes_ += size;
  return true;
}

bool DiskBuffer::make_room(std::uint64_t size, Dropped& dropped) {
  const std::uint64_t header = recording::kFileHeaderSize;
  // The file header is included because append may have to open a new segment. With max_bytes 1000
  // and 900 in use, a 90-byte record needs 1006 and does not fit.
  while (bytes_ + size + header > settings_.max_bytes) {
    if (settings_.when_full == BufferFull::kDropOldest) {
      // The oldest segment no frame was handed out of yet; the one being written too.
      const auto oldest =
          std::find_if(segments_.begin(), segments_.end(),
                       [this](const Segment& s) { return s.read == 0 && s.id != reading_id_; });
      if (oldest != segments_.end() && oldest->frames > 0) {
        (oldest->earlier ? dropped.earlier : dropped.this_run) += oldest->frames;
        // The queue is cleared first, as its records belong to the segment being dropped. The
        // close is queued before the unlink, so the thread does them in that order.
        if (fd_ >= 0 && oldest->id == segments_.back().id) {
          out_.clear();
          close_segment();
        }
        remove(oldest);
        continue;
      }
    }
    // Pausing marks the buffer blocked and counts no loss. Otherwise the new frame is dropped,
    // which also happens under kDropOldest when no segment can go.
    if (settings_.when_full == BufferFull::kPause) {
      blocked_ = true;
    } else {
      dropped.this_run += 1;
    }
    return false;
  }
  return true;
}

bool DiskBuffer::flush() {
  if (out_.empty() || fd_ < 0) return true;
  const char* data = out_.data();
  std::size_t left = out_.size();
  while (left > 0) {
    const ssize_t n = write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      say_(kLogError, "error: the disk buffer: cannot write " + path(segments_.back().id) + ": " +
                          errno_text());
      // The records still queued are given up and the segment is closed. Its frame count still
      // includes them until load_for_reading finds them missing.
      out_.clear();
      close_segment();
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  out_.clear();
  return true;
}

bool DiskBuffer::has_unread() const {
  return std::any_of(segments_.begin(), segments_.end(),
                     [](const Segment& s) { return s.read < s.frames; });
}

// Decodes the oldest segment with frames left to hand out; the one being written is closed
// first, so a segment is never read and written at once.
bool DiskBuffer::load_for_reading() {
  const auto segment = std::find_if(segments_.begin(), segments_.end(),
                                    [](const Segment& s) { return s.read < s.frames; });
  if (segment == segments_.end()) return false;
  if (fd_ >= 0 && segment->id == segments_.back().id) {
    // Needed before reading, because the newest records may still be only in out_.
    flush();
    close_segment();
  }
  std::string bytes;
  std::string why;
  reading_.clear();
  reading_at_ = 0;
  reading_id_ = segment->id;
  if (files::read_regular_file(path(segment->id), 1ULL << 40, bytes, why)) {
    recording::Reader reader(bytes);
    recording::Record record;
    recording::Reader::Status status;
    while ((status = reader.next(record)) == recording::Reader::Status::kRecord) {
      BufferedFrame frame;
      if (decode_buffered_frame(record.payload, record.realtime_ns, frame)) {
        reading_.push_back(std::move(frame));
      }
    }
    if (status == recording::Reader::Status::kCorrupt) {
      say_(kLogWarning, "warning: the disk buffer: " + path(segment->id) + ": " + reader.problem() +
                            "; the frames after it are lost");
    }
  } else {
    say_(kLogError, "error: the disk buffer: cannot read " + path(segment->id) + ": " + why);
  }
  // What could not be read back counts as settled: it is never handed out.
  const std::uint64_t missing =
      segment->frames - std::min<std::uint64_t>(segment->frames, reading_.size());
  // With 10 frames counted and 7 decoded, 3 are taken off both counts; otherwise the segment would
  // wait for settles that never come.
  segment->frames -= missing;
  frames_ -= missing;
  if (segment->frames == 0) {
    remove(segment);
    return load_for_reading();
  }
  return true;
}

bool DiskBuffer::next(BufferedFrame& out, std::uint64_t& segment, bool& earlier) {
  if (reading_at_ >= reading_.size() && !load_for_reading()) return false;
  const auto it = std::find_if(segments_.begin(), segments_.end(),
                               [this](const Segment& s) { return s.id == reading_id_; });
  if (it == segments_.end()) return false;
  out = std::move(reading_[reading_at_++]);
  ++it->read;
  segment = it->id;
  earlier = it->earlier;
  if (reading_at_ >= reading_.size()) {
    reading_.clear();
    reading_at_ = 0;
    // Clearing the id lets settle remove this segment, which it refuses while frames are still
    // being handed out of it.
    reading_id_ = 0;
  }
  return true;
}

void DiskBuffer::settle(std::uint64_t id) {
  const auto it = std::find_if(segments_.begin(), segments_.end(),
                               [id](const Segment& s) { return s.id == id; });
  if (it == segments_.end()) return;
  ++it->settled;
  if (frames_ > 0) --frames_;
  if (it->settled >= it->frames && it->read >= it->frames && it->id != reading_id_) remove(it);
}

void DiskBuffer::remove(std::deque<Segment>::iterator segment) {
  background_->unlink(path(segment->id));
  // Settled frames already left frames_ in settle, so only the rest is subtracted: 5 frames with 2
  // settled take off 3. The min calls keep the unsigned counts from wrapping below zero.
  frames_ -= std::min(frames_, segment->frames - std::min(segment->frames, segment->settled));
  bytes_ -= std::min(bytes_, segment->bytes);
  segments_.erase(segment);
  // Freed space ends the pause that make_room set.
  blocked_ = false;
}

}  // namespace wenvo::sink
