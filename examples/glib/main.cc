// SPDX-License-Identifier: MIT
// Prints the size of each frame of a device's stream, with the consumer's sd-event loop run
// inside a GLib main loop: wenvo-glib HOST PORT SERIAL [FRAMES]
#include <glib.h>
#include <systemd/sd-event.h>
#include <wenvo/consumer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// A GSource that runs an sd-event loop: GLib's prepare, check and dispatch steps call
// sd-event's. sd-event's whole state sits behind one epoll descriptor (sd_event_get_fd)
// that GLib polls; it turns readable when one of sd-event's sources has an event or one of
// its timers is due. sd_event_prepare() arms those timers and runs on every iteration of
// the GLib loop, so sources changed from GLib's own callbacks are taken into account.
struct SdEventSource {
  GSource source;  // first: GLib hands out a GSource* to this struct
  sd_event* event;
  GMainLoop* main_loop;
  int result;  // the exit code of the sd-event loop, or the negative errno of a failed step
};

namespace {

SdEventSource* self(GSource* source) { return reinterpret_cast<SdEventSource*>(source); }

// Ends the GLib loop with `r` as the result when sd-event failed.
void fail(SdEventSource* s, int r) {
  std::fprintf(stderr, "sd-event: %s\n", std::strerror(-r));
  s->result = r;
  g_main_loop_quit(s->main_loop);
}

// sd-event's prepare and wait return > 0 when events are pending, 0 when none are, and a
// negative errno when they failed.
gboolean pending(SdEventSource* s, int r) {
  if (r < 0) fail(s, r);
  return r > 0;
}

// Brings sd-event to "events pending" (TRUE) or to "armed, nothing pending yet" (FALSE).
// GLib may skip check and dispatch for this source when a source of higher priority is
// ready, so prepare also meets sd-event still armed or pending from the last iteration.
gboolean prepare(GSource* source, gint* timeout) {
  SdEventSource* const s = self(source);
  *timeout = -1;  // the descriptor turns readable when a timer is due
  switch (sd_event_get_state(s->event)) {
    case SD_EVENT_PENDING:
      return TRUE;
    case SD_EVENT_ARMED:
      if (const int r = sd_event_wait(s->event, 0); r != 0) return pending(s, r);
      break;  // back to initial: prepare anew, the timers may have changed
    case SD_EVENT_FINISHED:
      return FALSE;
  }
  return pending(s, sd_event_prepare(s->event));
}

gboolean check(GSource* source) {
  SdEventSource* const s = self(source);
  switch (sd_event_get_state(s->event)) {
    case SD_EVENT_PENDING:
      return TRUE;
    case SD_EVENT_ARMED:
      return pending(s, sd_event_wait(s->event, 0));
    default:
      return FALSE;
  }
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  SdEventSource* const s = self(source);
  if (sd_event_get_state(s->event) != SD_EVENT_PENDING) return G_SOURCE_CONTINUE;
  if (const int r = sd_event_dispatch(s->event); r < 0) {
    fail(s, r);
    return G_SOURCE_REMOVE;
  }
  if (sd_event_get_state(s->event) == SD_EVENT_FINISHED) {
    sd_event_get_exit_code(s->event, &s->result);
    g_main_loop_quit(s->main_loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs sd_event_source_funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

// A new source for `event` on the default context; the caller owns the returned reference.
SdEventSource* attach_sd_event(sd_event* event, GMainLoop* main_loop) {
  GSource* source = g_source_new(&sd_event_source_funcs, sizeof(SdEventSource));
  SdEventSource* const s = self(source);
  s->event = event;
  s->main_loop = main_loop;
  s->result = 0;
  g_source_add_unix_fd(source, sd_event_get_fd(event), G_IO_IN);
  g_source_attach(source, nullptr);
  return s;
}

}  // namespace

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
  GMainLoop* main_loop = g_main_loop_new(nullptr, FALSE);
  SdEventSource* source = attach_sd_event(loop, main_loop);
  int status = 0;
  {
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
    g_main_loop_run(main_loop);  // until the sd-event loop finished (or failed)
    status = source->result < 0 ? 1 : source->result;
  }
  g_source_destroy(&source->source);
  g_source_unref(&source->source);
  g_main_loop_unref(main_loop);
  sd_event_unref(loop);
  return status;
}
