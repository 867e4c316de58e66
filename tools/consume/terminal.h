// SPDX-License-Identifier: MIT
// Terminal and file input/output of wenvo-consume: the password, the status line, writes.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace wenvo::consume {

// The first line of `path`, a regular file of at most 16 KiB, without its line ending.
// Returns false with `error` set, also when that line is empty. Sets `warning` when group or others
// may read the file.
bool read_password_file(const std::string& path, std::string& password, std::string& error,
                        std::string& warning);

// Syslog priorities of this program's own lines on standard error.
enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

// The priority of a line from the library or the sink, given as syslog's (wenvo::kLogError,
// kLogWarning, kLogInfo): anything above a warning counts as an error, below it as info.
inline Priority log_priority(int syslog_priority) {
  if (syslog_priority <= static_cast<int>(Priority::kError)) return Priority::kError;
  if (syslog_priority == static_cast<int>(Priority::kWarning)) return Priority::kWarning;
  return Priority::kInfo;
}

// Writes "wenvo-consume: " and the printf-formatted text as one line on standard error. When
// standard error is the journal (systemd's JOURNAL_STREAM names it), the line starts with
// the priority prefix ("<3>"), like the library's own lines, so the journal files it at that
// priority; a terminal or a file gets the plain line.
void say(Priority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

class StatusLine;
// The same; `around`, when not null, is an in-place status line on the same terminal, taken
// off the screen for the line and put back after it, so lines never land inside it.
void vsay(StatusLine* around, Priority priority, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Prompts on standard error and reads one line from standard input (a terminal) with echo
// off; the terminal is restored also when a signal ends the program meanwhile. Returns false
// with `error` set on end of input or a terminal failure.
bool prompt_password(const std::string& prompt, std::string& password, std::string& error);

// Writes all of [data, data + size) to `fd`, waiting while it is full. Returns 0 or errno.
int write_all(int fd, const void* data, std::size_t size);

// "1.5 KiB"-style rendering of a byte count.
std::string format_bytes(double bytes);

// A line of statistics on `fd`: rewritten in place (a terminal), or one line per show().
class StatusLine {
 public:
  StatusLine(int fd, bool in_place) : fd_(fd), in_place_(in_place) {}
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool in_place() const { return in_place_; }
  void show(std::string text);
  // Takes the in-place line off the screen so other output starts on a clean line, and
  // puts it back.
  void hide();
  void redraw();
  // Leaves the in-place line on the screen and moves below it.
  void finish();

 private:
  const int fd_;
  const bool in_place_;
  std::string text_;
  bool visible_ = false;
};

}  // namespace wenvo::consume
