// Builds against the installed library only: constructs a consumer on a loop, configures
// it and tears it down again.
#include <systemd/sd-event.h>
#include <wenvo/consumer.h>

#include <cstdio>
#include <cstring>

#define HELLO_STR_(x) #x
#define HELLO_STR(x) HELLO_STR_(x)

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
  // The header and the library loaded are of one version.
  const char* const header_version = HELLO_STR(WENVO_CONSUMER_VERSION_MAJOR) "." HELLO_STR(
      WENVO_CONSUMER_VERSION_MINOR) "." HELLO_STR(WENVO_CONSUMER_VERSION_PATCH);
  if (std::strcmp(wenvo::version(), header_version) != 0) return 1;
  if (std::strcmp(wenvo::connection_state_name(wenvo::ConnectionState::kIdle), "idle") != 0) {
    return 1;
  }
  std::puts("hello: ok");
  return 0;
}
