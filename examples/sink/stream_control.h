// SPDX-License-Identifier: MIT
// Pausing a device stream while a sink catches up.
#pragma once

namespace wenvo::sink {
namespace detail {

// Consumer::pause() and resume() where the library has them; else the stream is closed and
// opened again, which loses what the device sends meanwhile instead of holding it back.
template <typename C>
auto pause_stream(C& consumer, int) -> decltype(consumer.pause(), void()) {
  consumer.pause();
}
template <typename C>
void pause_stream(C& consumer, long) {
  consumer.disconnect();
}
template <typename C>
auto resume_stream(C& consumer, int) -> decltype(consumer.resume(), void()) {
  consumer.resume();
}
template <typename C>
void resume_stream(C& consumer, long) {
  consumer.connect();
}

}  // namespace detail

// Pauses `consumer` (pause true) or lets it read on.
template <typename C>
void pause_or_resume(C& consumer, bool pause) {
  if (pause) {
    detail::pause_stream(consumer, 0);
  } else {
    detail::resume_stream(consumer, 0);
  }
}

}  // namespace wenvo::sink
