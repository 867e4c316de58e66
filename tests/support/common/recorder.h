// SPDX-License-Identifier: MIT
// What the library handed the application, and when: the payloads and reports of the data
// and error callbacks, and the times at which transfers started.

#ifndef WENVO_TESTS_COMMON_RECORDER_H_
#define WENVO_TESTS_COMMON_RECORDER_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "loop.h"
#include "wenvo/consumer.h"

namespace wenvo::test {

// One call of the error callback.
struct ErrorReport {
  int code;
  std::string text;
  bool operator==(const ErrorReport& other) const {
    return code == other.code && text == other.text;
  }
};

inline void PrintTo(const ErrorReport& report, std::ostream* os) {
  *os << "{" << report.code << ", \"" << report.text << "\"}";
}

// What the callbacks were handed, with the arrival time of each call.
struct Recorder {
  struct Error : ErrorReport {
    SteadyClock::time_point at;
  };
  std::vector<std::string> payloads;
  std::vector<SteadyClock::time_point> payload_times;
  std::vector<Error> errors;
  // Run after the call has been recorded, e.g. to disconnect from inside the callback.
  std::function<void(const std::string&)> on_payload;
  std::function<void(int, const std::string&)> on_error;

  DataCallback data_callback() {
    return [this](const unsigned char* data, size_t size) {
      payloads.emplace_back(reinterpret_cast<const char*>(data), size);
      payload_times.push_back(SteadyClock::now());
      if (on_payload) on_payload(payloads.back());
    };
  }
  ErrorCallback error_callback() {
    return [this](int code, const char* text) {
      errors.push_back({{code, text}, SteadyClock::now()});
      if (on_error) on_error(code, errors.back().text);
    };
  }
  void attach(Consumer& consumer) {
    consumer.set_data_callback(data_callback());
    consumer.set_error_callback(error_callback());
  }
};

inline void PrintTo(const Recorder::Error& error, std::ostream* os) {
  PrintTo(static_cast<const ErrorReport&>(error), os);
}

// Notes the current time for every transfer that `transfers_started` counts beyond those in
// `starts`. Polled after every step of the loop, each time is at most a step late.
inline void note_transfer_starts(std::vector<SteadyClock::time_point>& starts,
                                 std::uint64_t transfers_started) {
  while (starts.size() < transfers_started) starts.push_back(SteadyClock::now());
}

}  // namespace wenvo::test

#endif  // WENVO_TESTS_COMMON_RECORDER_H_
