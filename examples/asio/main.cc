// SPDX-License-Identifier: MIT
// Prints the size of each frame of a device's stream, with the consumer's sd-event loop run
// inside a standalone asio io_context: wenvo-asio HOST PORT SERIAL [FRAMES]
#include <systemd/sd-event.h>
#include <wenvo/consumer.h>

#include <asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Runs an sd-event loop inside an io_context. sd-event's whole state sits behind one epoll
// descriptor (sd_event_get_fd) that turns readable when one of its sources has an event or
// one of its timers is due, provided sd_event_prepare() armed the timers since they last
// changed. So: wait until the descriptor is readable, then prepare / wait(0) / dispatch
// until nothing is pending, and wait again. The pass ends with a prepare, which arms the
// timers for the next wait.
class SdEventInAsio {
 public:
  SdEventInAsio(asio::io_context& io, sd_event* event)
      : io_(io), event_(event), descriptor_(io, sd_event_get_fd(event)) {}

  // The descriptor belongs to sd-event: asio must not close it.
  ~SdEventInAsio() { descriptor_.release(); }

  SdEventInAsio(const SdEventInAsio&) = delete;
  SdEventInAsio& operator=(const SdEventInAsio&) = delete;

  // Call once to start, and again after changing sd-event sources from outside sd-event's
  // own handlers (from an asio handler): a new timer is armed only by the next prepare.
  void run_pending() {
    asio::post(io_, [this] { pass(); });
  }

  // The loop's exit code once sd_event_exit() ended it, or the negative errno of a failed
  // step; the io_context then has no more work from this loop.
  int result() const { return result_; }

 private:
  void pass() {
    // A bounded number of dispatches per pass, so that a source that is always pending
    // cannot starve the io_context's other handlers; the rest follows on a later pass.
    for (int dispatches = 0; dispatches < 64; ++dispatches) {
      int r = sd_event_prepare(event_);
      if (r == 0) r = sd_event_wait(event_, 0);
      if (r < 0) return fail(r);
      if (r == 0) return wait_readable();  // nothing pending; the timers are armed
      r = sd_event_dispatch(event_);
      if (r < 0) return fail(r);
      if (sd_event_get_state(event_) == SD_EVENT_FINISHED) {
        sd_event_get_exit_code(event_, &result_);
        descriptor_.cancel();  // an outstanding wait would keep the io_context running
        return;
      }
    }
    run_pending();
  }

  // One wait at a time: a pass that run_pending() started while a wait is outstanding
  // leaves that wait in place.
  void wait_readable() {
    if (waiting_) return;
    waiting_ = true;
    descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                           [this](const asio::error_code& error) {
                             waiting_ = false;
                             if (error == asio::error::operation_aborted) return;
                             if (error) return fail(-error.value());
                             pass();
                           });
  }

  void fail(int r) {
    std::fprintf(stderr, "sd-event: %s\n", std::strerror(-r));
    result_ = r;
  }

  asio::io_context& io_;
  sd_event* const event_;
  asio::posix::stream_descriptor descriptor_;
  bool waiting_ = false;
  int result_ = 0;
};

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HOST PORT SERIAL [FRAMES]\n", argv[0]);
    return 2;
  }
  const long frames_wanted = argc > 4 ? std::atol(argv[4]) : 0;  // 0: no end
  sd_event* loop = nullptr;
  if (const int r = sd_event_new(&loop); r < 0) {
    std::fprintf(stderr, "sd_event_new: %s\n", std::strerror(-r));
    return 1;
  }
  int status = 0;
  {
    asio::io_context io;
    SdEventInAsio bridge(io, loop);
    wenvo::Consumer consumer(loop);
    consumer.set_host(argv[1], std::atoi(argv[2]), "operator", "secret", argv[3]);
    long frames = 0;
    consumer.set_data_callback([&](const unsigned char* data, size_t size) {
      std::printf("frame of %zu bytes, first byte %u\n", size, size ? data[0] : 0u);
      if (++frames == frames_wanted) sd_event_exit(loop, 0);
    });
    consumer.set_error_callback([&](int code, const char* text) {
      std::fprintf(stderr, "stream ended: %d %s\n", code, text);
      sd_event_exit(loop, 1);
    });
    consumer.connect();
    bridge.run_pending();
    io.run();  // returns once the sd-event loop has finished and nothing else is queued
    status = bridge.result() < 0 ? 1 : bridge.result();
  }
  sd_event_unref(loop);
  return status;
}
