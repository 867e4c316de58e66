// Shared helpers of the unit tests: a private sd-event loop, output capture, frame encoding
// and an engine harness that plays libcurl's part by calling the write callback directly.

#ifndef WENVO_TESTS_UNIT_SUPPORT_H_
#define WENVO_TESTS_UNIT_SUPPORT_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "consumer_impl.h"
#include "fault_injection.h"
#include "loop.h"

namespace wenvo::test {

inline int open_fd_count() {
  int count = 0;
  DIR* const dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

struct Output {
  std::string out;
  std::string err;
};

// Runs `action` with the process's stdout and stderr descriptors redirected into temporary
// files and returns what it wrote to each. Keep assertions out of `action`: gtest reports
// failures on stdout, which is redirected meanwhile.
template <typename Action>
Output capture_output(Action&& action) {
  std::FILE* const out = std::tmpfile();
  std::FILE* const err = std::tmpfile();
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = dup(STDOUT_FILENO);
  const int saved_err = dup(STDERR_FILENO);
  dup2(fileno(out), STDOUT_FILENO);
  dup2(fileno(err), STDERR_FILENO);
  struct Restore {
    int saved_out, saved_err;
    ~Restore() {
      std::fflush(stdout);
      std::fflush(stderr);
      dup2(saved_out, STDOUT_FILENO);
      dup2(saved_err, STDERR_FILENO);
      close(saved_out);
      close(saved_err);
    }
  };
  {
    const Restore restore{saved_out, saved_err};
    action();
  }
  const auto read_all = [](std::FILE* file) {
    std::string text;
    char chunk[4096];
    for (off_t offset = 0;;) {
      const ssize_t n = pread(fileno(file), chunk, sizeof chunk, offset);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      offset += n;
    }
    std::fclose(file);
    return text;
  };
  Output result;
  result.out = read_all(out);
  result.err = read_all(err);
  return result;
}

using Bytes = std::string;

inline Bytes le32(std::uint32_t n) {
  return Bytes{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
               static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24 & 0xFF)};
}

inline Bytes varint(std::size_t n) {
  Bytes out;
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out;
}

// A serialized message of one length-delimited field 1.
inline Bytes field1(const Bytes& content) { return "\x0a" + varint(content.size()) + content; }

// The stream form of a frame whose serialized Frame message is `message`.
inline Bytes framed(const Bytes& message) { return le32(message.size()) + message; }

// The stream form of a frame carrying `payload` (encoded by hand, independently of protoc).
inline Bytes frame(const Bytes& payload) {
  return framed(payload.empty() ? field1("") : field1(field1(payload)));
}

inline Bytes hex(std::initializer_list<unsigned> bytes) {
  Bytes out;
  for (const unsigned b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

struct ErrorReport {
  int code;
  std::string text;
  bool operator==(const ErrorReport& other) const {
    return code == other.code && text == other.text;
  }
};

inline const ErrorReport kInvalidFrame{71, "Invalid protobuf blob received from producer"};

// The enabled state of an event source, SD_EVENT_OFF, SD_EVENT_ON or SD_EVENT_ONESHOT.
inline int enabled_state(sd_event_source* source) {
  int state = -1;
  EXPECT_GE(sd_event_source_get_enabled(source, &state), 0);
  return state;
}

inline void PrintTo(const ErrorReport& report, std::ostream* os) {
  *os << "{" << report.code << ", \"" << report.text << "\"}";
}

// An engine on a private loop with recording callbacks and a current easy handle, so that
// bytes fed to the write callback belong to a live transfer.
class EngineHarness {
 public:
  EngineHarness() : loop_(new_loop()), engine_(std::make_unique<ConsumerImpl>(loop_.get())) {
    engine_->data_callback_ = [this](const unsigned char* data, size_t size) {
      EXPECT_NE(data, nullptr);
      payloads_.emplace_back(reinterpret_cast<const char*>(data), size);
    };
    engine_->error_callback_ = [this](int code, const char* text) {
      errors_.push_back({code, text});
    };
    engine_->curl_.reset(curl_easy_init());
  }

  ConsumerImpl& engine() { return *engine_; }
  sd_event* loop() { return loop_.get(); }
  std::unique_ptr<ConsumerImpl>& engine_ptr() { return engine_; }

  // Hands `bytes` to the write callback as libcurl would; returns what it reports as taken.
  ssize_t feed(const Bytes& bytes) { return feed_to(engine_.get(), bytes); }

  static ssize_t feed_to(ConsumerImpl* engine, const Bytes& bytes) {
    // The write callback only reads the bytes; libcurl's signature lacks the const.
    return body_write_function()(const_cast<char*>(bytes.data()), 1, bytes.size(), engine);
  }

  std::string buffered() const {
    return std::string(engine_->receive_buffer_.begin(), engine_->receive_buffer_.end());
  }

  std::vector<std::string> payloads_;
  std::vector<ErrorReport> errors_;

 private:
  LoopPtr loop_;
  std::unique_ptr<ConsumerImpl> engine_;
};

// A Consumer on a private loop with recording callbacks. libcurl never runs: the loop is not
// dispatched, and the engine is reached the way libcurl reaches it, through the user pointer
// that connect() hands to CURLOPT_WRITEDATA. Needs wenvo_fault_injection for that record.
class ConsumerHarness {
 public:
  ConsumerHarness() : loop_(new_loop()), consumer_(std::make_unique<Consumer>(loop_.get())) {}

  Consumer& consumer() { return *consumer_; }
  std::unique_ptr<Consumer>& consumer_ptr() { return consumer_; }
  sd_event* loop() { return loop_.get(); }
  LoopPtr take_loop() { return std::move(loop_); }

  // Host, port 80, user name, password, no serial; recording callbacks; connect().
  void connect_recording(const std::string& host = "192.0.2.10") {
    consumer_->set_host(host, 80, "user", "secret", "");
    consumer_->set_data_callback([this](const unsigned char* data, size_t size) {
      payloads_.emplace_back(reinterpret_cast<const char*>(data), size);
    });
    consumer_->set_error_callback([this](int code, const char* text) {
      errors_.push_back({code, text});
    });
    consumer_->connect();
  }

  // The engine of the transfer set up last.
  static ConsumerImpl* engine_of_last_transfer() {
    const auto word = fault::last_value("curl_easy_setopt", CURLOPT_WRITEDATA);
    EXPECT_TRUE(word.has_value()) << "no transfer was set up";
    return word ? reinterpret_cast<ConsumerImpl*>(*word) : nullptr;
  }

  std::vector<std::string> payloads_;
  std::vector<ErrorReport> errors_;

 private:
  LoopPtr loop_;
  std::unique_ptr<Consumer> consumer_;
};

// A test with one such engine and clean fault plans; the plans end before the engine goes.
class EngineTest : public ::testing::Test {
 protected:
  ConsumerImpl& engine() { return harness_.engine(); }

  EngineHarness harness_;
  const fault::Reset reset_;
};

}  // namespace wenvo::test

#endif  // WENVO_TESTS_UNIT_SUPPORT_H_
