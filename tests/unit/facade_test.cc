// SPDX-License-Identifier: MIT
// The Consumer facade: the device URL, settings, callback replacement and connect()'s
// preconditions.

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "consumer_impl.h"
#include "fault_injection.h"
#include "unit_support.h"

namespace wenvo::test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// One part of a URL object, or "<none>" when libcurl reports it as absent.
std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return "<none>";
  const std::unique_ptr<char, CurlFree> owned(text);
  return text;
}

// What the last transfer was configured with.
struct TransferSetup {
  std::string scheme, host, port, path, query, username, password;
};

TransferSetup last_transfer() {
  TransferSetup setup;
  const auto url = fault::last_value("curl_easy_setopt", CURLOPT_CURLU);
  const auto username = fault::last_value("curl_easy_setopt", CURLOPT_USERNAME);
  const auto password = fault::last_value("curl_easy_setopt", CURLOPT_PASSWORD);
  EXPECT_TRUE(url && username && password);
  if (!url || !username || !password) return setup;
  auto* const handle = reinterpret_cast<CURLU*>(*url);
  setup.scheme = url_part(handle, CURLUPART_SCHEME);
  setup.host = url_part(handle, CURLUPART_HOST);
  setup.port = url_part(handle, CURLUPART_PORT);
  setup.path = url_part(handle, CURLUPART_PATH);
  setup.query = url_part(handle, CURLUPART_QUERY);
  setup.username = reinterpret_cast<const char*>(*username);
  setup.password = reinterpret_cast<const char*>(*password);
  return setup;
}

void expect_setup(const TransferSetup& actual, const TransferSetup& expected) {
  EXPECT_EQ(actual.scheme, expected.scheme);
  EXPECT_EQ(actual.host, expected.host);
  EXPECT_EQ(actual.port, expected.port);
  EXPECT_EQ(actual.path, expected.path);
  EXPECT_EQ(actual.query, expected.query);
  EXPECT_EQ(actual.username, expected.username);
  EXPECT_EQ(actual.password, expected.password);
}

using test::expected::kStreamPath;

class FacadeTest : public ::testing::Test {
 protected:
  FacadeTest() {
    consumer().set_data_callback([](const unsigned char*, size_t) {});
    consumer().set_error_callback([](int, const char*) {});
  }
  Consumer& consumer() { return harness_.consumer(); }

  ConsumerHarness harness_;
  const fault::Reset reset_;
};

TEST_F(FacadeTest, SetHostBuildsTheDeviceUrlPartByPart) {
  const struct {
    const char* name;
    std::string host;
    int port;
    std::string serial;
    bool tls;
    TransferSetup expected;
  } cases[] = {
      {"plain, no serial",
       "192.0.2.10",
       80,
       "",
       false,
       {"http", "192.0.2.10", "80", kStreamPath, "<none>", "operator", "pw"}},
      {"tls with serial",
       "192.0.2.10",
       80,
       "ABC123",
       true,
       {"https", "192.0.2.10", "80", kStreamPath, "serno=ABC123", "operator", "pw"}},
      {"name and high port",
       "radar.example",
       65535,
       "7",
       false,
       {"http", "radar.example", "65535", kStreamPath, "serno=7", "operator", "pw"}},
      // An IPv6 literal gets its brackets; one that has them keeps them.
      {"bare IPv6 literal",
       "2001:db8::7",
       80,
       "",
       false,
       {"http", "[2001:db8::7]", "80", kStreamPath, "<none>", "operator", "pw"}},
      {"bare IPv6 loopback",
       "::1",
       80,
       "",
       false,
       {"http", "[::1]", "80", kStreamPath, "<none>", "operator", "pw"}},
      {"bracketed IPv6 literal",
       "[::1]",
       80,
       "",
       false,
       {"http", "[::1]", "80", kStreamPath, "<none>", "operator", "pw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    consumer().set_use_tls(c.tls);
    consumer().set_host(c.host, c.port, "operator", "pw", c.serial);
    consumer().connect();
    expect_setup(last_transfer(), c.expected);
  }
}

TEST_F(FacadeTest, RefusedPartThrowsAndKeepsThePreviousSettings) {
  consumer().set_host("192.0.2.10", 8080, "first", "one", "SN1");
  const std::string libcurl_refusal = "failed with error code ";
  const struct {
    const char* name;
    std::string host;
    int port;
    std::vector<std::string> texts;  // each in what()
  } refusals[] = {
      // A port names itself and the range, not libcurl's bare code.
      {"port 0", "192.0.2.20", 0, {"set_host: the port must be 1 to 65535, not 0"}},
      {"negative port", "192.0.2.20", -1, {"the port must be 1 to 65535, not -1"}},
      {"port above 65535", "192.0.2.20", 65536, {"the port must be 1 to 65535, not 65536"}},
      {"lowest int", "192.0.2.20", INT_MIN, {"not " + std::to_string(INT_MIN)}},
      {"host with a blank", "bad host", 80, {"CURLUPART_HOST", libcurl_refusal}},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      consumer().set_host(r.host, r.port, "second", "two", "");
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      for (const std::string& text : r.texts) EXPECT_THAT(e.what(), HasSubstr(text));
      if (r.host != "bad host") {
        EXPECT_THAT(e.what(), Not(HasSubstr(libcurl_refusal)));
      }
    }
    consumer().connect();
    expect_setup(last_transfer(),
                 {"http", "192.0.2.10", "8080", kStreamPath, "serno=SN1", "first", "one"});
  }
  // The ends of the range are ports.
  for (const int port : {1, 65535}) {
    consumer().set_host("192.0.2.30", port, "third", "three", "");
    consumer().connect();
    expect_setup(last_transfer(), {"http", "192.0.2.30", std::to_string(port), kStreamPath,
                                   "<none>", "third", "three"});
  }
}

// Bytes that would end the request line or add header lines, in the two parts that go into
// the request as they are: the serial's query and, with Digest, the quoted user name. In the
// host, a NUL would cut the name libcurl resolves short ("127.0.0.1\0evil.example" from a
// config line), and other control characters have no place in a name or an address.
TEST_F(FacadeTest, RequestBreakingBytesInHostSerialOrUserNameAreRefused) {
  consumer().set_host("192.0.2.10", 8080, "first", "one", "SN1");
  const std::string control = {'\0', '\t', '\n', '\r', '\x1f', '\x7f'};
  const struct {
    const char* part;
    std::string refused;
    std::function<void(const std::string&)> set_host;
  } parts[] = {
      {"host", control,
       [&](const std::string& v) { consumer().set_host(v, 80, "second", "two", "SN2"); }},
      {"serial", control + " #",
       [&](const std::string& v) { consumer().set_host("192.0.2.20", 80, "second", "two", v); }},
      {"user name", control + "\"",
       [&](const std::string& v) { consumer().set_host("192.0.2.20", 80, v, "two", "SN2"); }},
  };
  for (const auto& part : parts) {
    for (const char byte : part.refused) {
      const std::string value = std::string("AB") + byte + "CD";
      char where[32];
      std::snprintf(where, sizeof where, "byte 0x%02x at offset 2",
                    static_cast<unsigned char>(byte));
      SCOPED_TRACE(std::string(part.part) + ", " + where);
      try {
        part.set_host(value);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), AllOf(HasSubstr(std::string("set_host: the ") + part.part +
                                              " must not contain control characters"),
                                    HasSubstr(where)));
      }
      consumer().connect();
      expect_setup(last_transfer(),
                   {"http", "192.0.2.10", "8080", kStreamPath, "serno=SN1", "first", "one"});
    }
  }
  // The host of a config line, cut short at its NUL, would have been a valid address.
  EXPECT_THROW(consumer().set_host(std::string("127.0.0.1\0evil.example", 22), 80, "u", "p", ""),
               std::invalid_argument);

  // What may break neither: blanks and '#' in a user name, and every other printable byte
  // of a serial, which reaches the query byte for byte, its escapes unchanged.
  const std::string serial = "A&b=C+d%2F%2f~!$'()*,;:@/?";
  consumer().set_host("192.0.2.20", 80, "op er#1", "two", serial);
  consumer().connect();
  expect_setup(last_transfer(),
               {"http", "192.0.2.20", "80", kStreamPath, "serno=" + serial, "op er#1", "two"});
}

TEST_F(FacadeTest, SecondSetHostReplacesUrlAndCredentialsCompletely) {
  consumer().set_host("192.0.2.10", 80, "first", "one", "SN1");
  consumer().set_host("192.0.2.30", 81, "second", "two", "");
  consumer().connect();
  expect_setup(last_transfer(),
               {"http", "192.0.2.30", "81", kStreamPath, "<none>", "second", "two"});
}

// The text an option of the last transfer was set to: "<unset>" when it never was, "<null>"
// for a null pointer.
std::string option_text(CURLoption option) {
  const auto value = fault::last_value("curl_easy_setopt", option);
  if (!value) return "<unset>";
  if (*value == 0) return "<null>";
  return reinterpret_cast<const char*>(*value);
}

// A CA directory or a CA file replaces libcurl's built-in store (bundle and directory) for
// the check: the option not given is set to nothing rather than left at its built-in value.
TEST_F(FacadeTest, CaDirectoryOrFileIsTheOnlyTrustStore) {
  // A CA file that can be read comes from the process's cache, so libcurl is given none to
  // read itself; one that cannot be read is left to libcurl, which reports why.
  char* builtin_path = nullptr;
  const CurlEasyPtr probe(curl_easy_init());
  ASSERT_TRUE(probe);
  curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &builtin_path);
  const std::string builtin = builtin_path != nullptr ? builtin_path : "";
  const bool builtin_readable = !builtin.empty() && access(builtin.c_str(), R_OK) == 0;
  const struct {
    const char* name;
    std::string path, file;
    std::string capath, cainfo;
  } cases[] = {
      {"neither: built-in store", "", "", "<unset>", builtin_readable ? "<null>" : "<unset>"},
      {"directory only", "/srv/ca.d", "", "/srv/ca.d", "<null>"},
      {"file only, unreadable", "", "/srv/ca.pem", "<null>", "/srv/ca.pem"},
      {"both, file unreadable", "/srv/ca.d", "/srv/ca.pem", "/srv/ca.d", "/srv/ca.pem"},
      {"file only, readable", "", builtin, "<null>", builtin_readable ? "<null>" : builtin},
      {"both, file readable", "/srv/ca.d", builtin, "/srv/ca.d",
       builtin_readable ? "<null>" : builtin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fault::Reset reset;
    consumer().set_host("192.0.2.10", 443, "u", "p", "");
    consumer().set_use_tls(true);
    consumer().set_ca_path(c.path);
    consumer().set_ca_file(c.file);
    consumer().connect();
    EXPECT_EQ(option_text(CURLOPT_CAPATH), c.capath);
    EXPECT_EQ(option_text(CURLOPT_CAINFO), c.cainfo);
  }
}

TEST_F(FacadeTest, TlsSwitchTakesEffectWithTheNextTransfer) {
  consumer().set_host("192.0.2.10", 80, "u", "p", "");
  consumer().connect();
  consumer().set_use_tls(true);
  EXPECT_EQ(last_transfer().scheme, "http");
  consumer().connect();
  EXPECT_EQ(last_transfer().scheme, "https");
}

TEST_F(FacadeTest, ReplacedUrlLivesWhileItsTransferExists) {
  consumer().set_host("192.0.2.10", 80, "u", "p", "");
  consumer().connect();
  auto* const first_url =
      reinterpret_cast<CURLU*>(*fault::last_value("curl_easy_setopt", CURLOPT_CURLU));

  consumer().set_host("192.0.2.40", 80, "u", "p", "");
  EXPECT_EQ(fault::calls("curl_url_cleanup"), 0);
  EXPECT_EQ(url_part(first_url, CURLUPART_HOST), "192.0.2.10");  // still readable

  consumer().disconnect();
  EXPECT_EQ(fault::calls("curl_url_cleanup"), 0);
  EXPECT_GT(sd_event_run(harness_.loop(), 0), 0);
  EXPECT_EQ(fault::calls("curl_url_cleanup"), 1);
  EXPECT_EQ(fault::last_value("curl_url_cleanup"), reinterpret_cast<std::uintptr_t>(first_url));

  // Not in use by any transfer: replaced and freed at once.
  consumer().set_host("192.0.2.50", 80, "u", "p", "");
  EXPECT_EQ(fault::calls("curl_url_cleanup"), 2);
  consumer().connect();
  EXPECT_EQ(last_transfer().host, "192.0.2.50");
}

// Callables that record their own destruction.
struct Token {
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch() const { return alive; }
};

TEST_F(FacadeTest, ReplacingACallbackDestroysThePreviousOneAtOnce) {
  Token data_token, error_token;
  const std::weak_ptr<int> data_watch = data_token.watch();
  const std::weak_ptr<int> error_watch = error_token.watch();
  consumer().set_data_callback([t = std::move(data_token)](const unsigned char*, size_t) {});
  consumer().set_error_callback([t = std::move(error_token)](int, const char*) {});
  EXPECT_FALSE(data_watch.expired());
  EXPECT_FALSE(error_watch.expired());

  consumer().set_data_callback([](const unsigned char*, size_t) {});
  EXPECT_TRUE(data_watch.expired());
  consumer().set_error_callback(nullptr);
  EXPECT_TRUE(error_watch.expired());
}

TEST_F(FacadeTest, DisconnectWithoutTransferIsSilent) {
  const test::Output output = test::capture_output([&] {
    consumer().disconnect();
    consumer().disconnect();
  });
  EXPECT_EQ(output.err + output.out, "");
  EXPECT_EQ(sd_event_run(harness_.loop(), 0), 0);
}

// The application's connect() starts a fresh attempt budget; disconnect() leaves it.
TEST_F(FacadeTest, ConnectRestartsTheReconnectionCountDisconnectKeepsIt) {
  consumer().set_host("192.0.2.10", 80, "u", "p", "");
  consumer().connect();
  ConsumerImpl* const engine = ConsumerHarness::engine_of_last_transfer();
  engine->TEST_set_reconnect_attempts(4);
  consumer().disconnect();
  EXPECT_EQ(engine->TEST_reconnect_attempts(), 4);
  consumer().connect();
  EXPECT_EQ(engine->TEST_reconnect_attempts(), 0);
}

TEST(FacadeStats, CountTransfersStarted) {
  const fault::Reset reset;
  ConsumerHarness harness;
  EXPECT_EQ(harness.consumer().stats().transfers_started, 0u);
  harness.connect_recording();
  harness.consumer().connect();
  EXPECT_EQ(harness.consumer().stats().transfers_started, 2u);
}

// ---- Preconditions -------------------------------------------------------------------------

void ignore_data(const unsigned char*, size_t) {}
void ignore_error(int, const char*) {}

TEST(ConnectPreconditionDeathTest, EachMissingSettingAbortsWithItsExpression) {
  using namespace std::string_literals;
  // Checked in order: the host first, then the data callback, then the error callback.
  const struct {
    const char* name;
    void (*configure)(Consumer&);
    std::string expression;
  } cases[] = {
      {"nothing set", [](Consumer&) {},
       "impl_->url_ != nullptr && \""s + expected::kNoHostAssertion + "\""},
      {"no data callback",
       [](Consumer& c) {
         c.set_host("192.0.2.10", 80, "u", "p", "");
         c.set_error_callback(ignore_error);
       },
       "impl_->data_callback_ != nullptr && \""s + expected::kNoDataCallbackAssertion + "\""},
      {"no error callback",
       [](Consumer& c) {
         c.set_host("192.0.2.10", 80, "u", "p", "");
         c.set_data_callback(ignore_data);
       },
       "impl_->error_callback_ != nullptr && \""s + expected::kNoErrorCallbackAssertion + "\""},
      // An empty callable is stored as given, and then fails the precondition.
      {"empty data callback",
       [](Consumer& c) {
         c.set_host("192.0.2.10", 80, "u", "p", "");
         c.set_error_callback(ignore_error);
         c.set_data_callback(ignore_data);
         c.set_data_callback(DataCallback{});
       },
       expected::kNoDataCallbackAssertion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          const auto loop = test::new_loop();  // a loop cannot be used across fork()
          Consumer fresh(loop.get());
          c.configure(fresh);
          fresh.connect();
        },
        AllOf(HasSubstr(expected::kAssertionFile), HasSubstr(expected::kFacadeConnectSignature),
              HasSubstr(c.expression)));
  }
}

TEST(WriteCallbackDeathTest, ElementSizeOtherThanOneAborts) {
  test::EngineHarness harness;
  char byte = 0;
  EXPECT_DEATH(
      body_write_function()(&byte, 2, 1, &harness.engine()),
      AllOf(HasSubstr("src/consumer"), HasSubstr("curl_write_function"), HasSubstr("size == 1")));
}

}  // namespace
}  // namespace wenvo::test
