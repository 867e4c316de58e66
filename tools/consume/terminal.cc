// SPDX-License-Identifier: MIT
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>

#include "safe_file.h"

namespace wenvo::consume {
namespace {

// Reads a password from a file or, with echo off, from the terminal, and writes messages and the
// status line through write_all(), past stdio's buffers. vsay() hides an in-place status line,
// writes its message and redraws the status from the text StatusLine kept. The prompt's terminal
// state is in globals, which EchoOff fills before it turns echo off and its signal handler
// restores, so only one EchoOff may live at a time.
constexpr char kClearLine[] = "\r\x1b[K";

// The terminal state a signal handler must restore while the prompt has echo off. Signal
// handlers can reach nothing else.
termios saved_terminal;
volatile sig_atomic_t terminal_saved = 0;

void restore_terminal_and_reraise(int signal_number) {
  if (terminal_saved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  signal(signal_number, SIG_DFL);
  // The signal is blocked while its own handler runs, so this one stays pending and ends the
  // program by the default action once the handler returns.
  raise(signal_number);
}

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Echo off and the handlers above for as long as it lives.
class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
      error_ = errno;
      return;
    }
    struct sigaction action {};
    action.sa_handler = &restore_terminal_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
      sigaction(kPromptSignals[i], &action, &previous_[i]);
    }
    // Set after saved_terminal is filled and before echo goes off: a signal finds either an
    // untouched terminal or a state to restore.
    terminal_saved = 1;
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The user's Enter still moves the cursor to the next line although nothing else is echoed.
    quiet.c_lflag |= ECHONL;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) error_ = errno;
  }
  ~EchoOff() {
    if (!terminal_saved) return;
    // The terminal comes first and the old handlers last, so a signal in between cannot leave echo
    // off.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    terminal_saved = 0;
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
      sigaction(kPromptSignals[i], &previous_[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  int error() const { return error_; }

 private:
  int error_ = 0;
  struct sigaction previous_[std::size(kPromptSignals)] = {};
};

}  // namespace

bool read_password_file(const std::string& path, std::string& password, std::string& error,
                        std::string& warning) {
  std::string why;
  const files::Fd fd = files::open_regular_for_reading(path, why);
  if (!fd) {
    error = "cannot open " + path + ": " + why;
    return false;
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the mode is that of the file being read. When
  // fstat() fails, only the warning is lost.
  if (fstat(fd.get(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    warning = path + " may be read by " + ((st.st_mode & S_IROTH) != 0 ? "others" : "its group") +
              " (mode " + mode + "); chmod 600 it";
  }
  std::string content;
  if (!files::read_bounded(fd.get(), files::kCredentialLimit, content, why)) {
    error = "cannot read " + path + ": " + why;
    return false;
  }
  // Without a newline, find() gives npos and the whole content is taken. "right\r\nignored\n"
  // gives "right\r" here and "right" once the carriage return is dropped below.
  password.assign(content, 0, content.find('\n'));
  std::fill(content.begin(), content.end(), '\0');
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    error = path + " holds no password: its first line is empty";
    return false;
  }
  return true;
}

namespace {

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected; it is inherited, so it
// counts only while standard error is still that stream.
bool stderr_is_journal() {
  const char* const stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace

void vsay(StatusLine* around, Priority priority, const char* format, va_list args) {
  // Decided at the first message and kept for the rest of the run.
  static const bool journal = stderr_is_journal();
  // Longer text is cut to 1023 bytes. With the 18 bytes of the longest prefix and the newline that
  // makes 1042, so `line` holds it and the newline survives.
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  // One write per line: nothing of another writer lands inside it.
  char line[1100];
  const int size = journal ? std::snprintf(line, sizeof line, "<%d>wenvo-consume: %s\n",
                                           static_cast<int>(priority), text)
                           : std::snprintf(line, sizeof line, "wenvo-consume: %s\n", text);
  std::fflush(stderr);
  if (around) around->hide();
  write_all(STDERR_FILENO, line, std::min(static_cast<std::size_t>(size), sizeof line - 1));
  if (around) around->redraw();
}

void say(Priority priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsay(nullptr, priority, format, args);
  va_end(args);
}

bool prompt_password(const std::string& prompt, std::string& password, std::string& error) {
  // Its destructor restores the terminal on each return below.
  const EchoOff echo_off;
  if (echo_off.error() != 0) {
    error = std::string("cannot turn off the terminal's echo: ") + std::strerror(echo_off.error());
    return false;
  }
  std::cerr << prompt << std::flush;
  if (!std::getline(std::cin, password)) {
    std::cerr << '\n';
    error = "no password entered";
    return false;
  }
  return true;
}

int write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    // A short write is no error: the loop goes on with the remainder.
    if (written >= 0) {
      bytes += written;
      size -= static_cast<std::size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor inherited in non-blocking mode: wait until it takes more.
      pollfd entry{fd, POLLOUT, 0};
      if (poll(&entry, 1, -1) < 0 && errno != EINTR) return errno;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

std::string format_bytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // 1536 becomes 1.5 with unit 1, "1.5 KiB"; 1023 stays "1023 B". Beyond the last unit the number
  // just grows.
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

void StatusLine::show(std::string text) {
  text_ = std::move(text);
  if (in_place_) {
    write_all(fd_, kClearLine, sizeof kClearLine - 1);
    write_all(fd_, text_.data(), text_.size());
    visible_ = true;
  } else {
    text_ += '\n';
    write_all(fd_, text_.data(), text_.size());
    // text_ keeps the line without its newline; visible_ stays false, so hide() and finish() do
    // nothing in this mode.
    text_.pop_back();
  }
}

void StatusLine::hide() {
  if (!visible_) return;
  write_all(fd_, kClearLine, sizeof kClearLine - 1);
  // text_ is kept for redraw().
  visible_ = false;
}

void StatusLine::redraw() {
  if (!in_place_ || visible_ || text_.empty()) return;
  write_all(fd_, text_.data(), text_.size());
  visible_ = true;
}

void StatusLine::finish() {
  if (!visible_) return;
  write_all(fd_, "\n", 1);
  visible_ = false;
  // With the text gone, a later redraw() cannot bring the finished line back.
  text_.clear();
}

}  // namespace wenvo::consume
