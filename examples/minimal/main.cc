// SPDX-License-Identifier: MIT
// Prints the size of each frame of a device's stream: minimal HOST PORT SERIAL [FRAMES]
#include <systemd/sd-event.h>
#include <wenvo/consumer.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HOST PORT SERIAL [FRAMES]\n", argv[0]);
    return 2;
  }
  const long frames_wanted = argc > 4 ? std::atol(argv[4]) : 0;  // 0: no end
  sd_event* loop = nullptr;
  sd_event_default(&loop);
  int status = 0;
  {
    wenvo::Consumer consumer(loop);
    consumer.set_host(argv[1], std::atoi(argv[2]), "operator", "secret", argv[3]);
    // consumer.set_use_tls(true);  // HTTPS: certificate and name are verified by default
    long frames = 0;
    consumer.set_data_callback([&](const unsigned char* data, size_t size) {
      std::printf("frame of %zu bytes, first byte %u\n", size, size ? data[0] : 0u);
      if (++frames == frames_wanted) sd_event_exit(loop, 0);  // `data` is valid until we return
    });
    consumer.set_error_callback([&](int code, const char* text) {
      std::fprintf(stderr, "stream ended: %d %s\n", code, text);
      sd_event_exit(loop, 1);
    });
    consumer.connect();
    status = sd_event_loop(loop);  // runs until a callback calls sd_event_exit
  }
  sd_event_unref(loop);
  return status;
}
