// Builds against the installed library only: constructs a consumer on a loop, configures
// it and tears it down again.
#include <systemd/sd-event.h>
#include <wenvo/consumer.h>

#include <cstdio>

int main() {
  sd_event* event = nullptr;
  if (sd_event_new(&event) < 0) return 1;
  {
    wenvo::Consumer consumer(event);
    consumer.set_host("127.0.0.1", 9, "user", "secret", "SN1");
    consumer.set_data_callback([](const unsigned char*, size_t) {});
    consumer.set_error_callback([](int, const char*) {});
    consumer.disconnect();
  }
  sd_event_unref(event);
  std::puts("hello: ok");
  return 0;
}
