// SPDX-License-Identifier: MIT
// Which CAs vouch for the device: with a CA directory or a CA file set, the CAs found there
// are the only ones trusted, and the system's store is never even opened. This executable
// defines fopen and fopen64, so it sees every file that OpenSSL opens for the check.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "integration_support.h"

namespace {

// Records the path of each fopen and fopen64 call in one process-wide list, then runs TLS
// connections against a simulated device to see which CA store was read and whether the device was
// accepted. The hooks forward to the real functions, so OpenSSL still gets its files. The first
// suite sets one store per case and afterwards compares the recorded paths with it. The second
// keeps one consumer and one CA path, and rewrites the file between connections. The list is
// shared by every test in the process and guarded by the mutex.
std::mutex opened_mutex;
// A function-local static, so the list exists even if fopen is called before this file's globals
// are initialised. It takes no lock itself: callers hold opened_mutex while they use the
// reference.
std::vector<std::string>& opened() {
  static std::vector<std::string> paths;
  return paths;
}

// The lock ends with this function, so it is not held while the real fopen runs. A null path is
// left out because a std::string cannot be built from it.
void note_opened(const char* path) {
  if (path == nullptr) return;
  const std::lock_guard<std::mutex> lock(opened_mutex);
  opened().emplace_back(path);
}

using FopenFunction = FILE* (*)(const char*, const char*);

}  // namespace

// RTLD_NEXT finds the next definition after this one; calling fopen by name here would recurse.
// The path is noted before the open, so attempts on files that do not exist count too.
extern "C" FILE* fopen(const char* path, const char* mode) {
  static const auto real = reinterpret_cast<FopenFunction>(dlsym(RTLD_NEXT, "fopen"));
  note_opened(path);
  return real(path, mode);
}

// Code built with large-file support may call this name instead, and hooking fopen alone would
// miss those opens.
extern "C" FILE* fopen64(const char* path, const char* mode) {
  static const auto real = reinterpret_cast<FopenFunction>(dlsym(RTLD_NEXT, "fopen64"));
  note_opened(path);
  return real(path, mode);
}

namespace wenvo::test {
namespace {

constexpr char kSystemStore[] = "/etc/ssl/certs/";

// Files opened so far below `prefix`.
std::vector<std::string> opened_below(const std::string& prefix) {
  const std::lock_guard<std::mutex> lock(opened_mutex);
  std::vector<std::string> out;
  for (const std::string& path : opened()) {
    // Searching from position 0 matches at the start only: "/etc/ssl/certs/x.pem" counts,
    // "/tmp/etc/ssl/certs/x.pem" does not.
    if (path.rfind(prefix, 0) == 0) out.push_back(path);
  }
  return out;
}

enum class Store { kDefault, kCaDirectory, kCaFile, kOtherCaFile };

struct TrustCase {
  const char* name;
  Store store;
  bool trusted;
  bool system_store_opened;
};
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class TrustStoreTest : public IntegrationTest, public ::testing::WithParamInterface<TrustCase> {
 protected:
  // The list outlives each test, so without this the system store opened in the default case would
  // count against the cases after it.
  TrustStoreTest() {
    const std::lock_guard<std::mutex> lock(opened_mutex);
    opened().clear();
  }

  TempDir certs_dir_{"wenvo-trust-certs"};
  TempDir other_dir_{"wenvo-trust-other"};
};

TEST_P(TrustStoreTest, OnlyTheGivenStoreIsConsulted) {
  const TrustCase& c = GetParam();
  const TestCertificates certs = make_test_certificates(certs_dir_.path());
  start_sim("frames inf", {"--tls-cert", certs.server_cert, "--tls-key", certs.server_key});
  Consumer& consumer = make_consumer(sim_->port());
  consumer.set_use_tls(true);
  consumer.set_reconnect_policy(1, 0ms);
  std::string store_prefix = kSystemStore;
  switch (c.store) {
    case Store::kDefault:
      break;
    case Store::kCaDirectory:
      consumer.set_ca_path(certs.ca_dir);
      store_prefix = certs.ca_dir;
      break;
    case Store::kCaFile:
      consumer.set_ca_file(certs.ca_cert);
      store_prefix = certs.ca_cert;
      break;
    // The file is a valid CA, but the device still presents the certificate from certs, so
    // verification must fail.
    case Store::kOtherCaFile: {
      const TestCertificates other = make_test_certificates(other_dir_.path());
      consumer.set_ca_file(other.ca_cert);
      store_prefix = other.ca_cert;
      break;
    }
  }
  consumer.connect();

  if (c.trusted) {
    ASSERT_TRUE(run_until([&] { return payload_count() >= 3; }, 20s));
    expect_stream(0, 3);
  } else {
    ASSERT_TRUE(run_until([&] { return error_count() >= 1; }, 20s));
    EXPECT_NE(recorder_.errors[0].text.find("SSL certificate problem"), std::string::npos)
        << recorder_.errors[0].text;
    EXPECT_EQ(payload_count(), 0u);
  }
  EXPECT_EQ(!opened_below(kSystemStore).empty(), c.system_store_opened)
      << ::testing::PrintToString(opened_below(kSystemStore));
  // The store that was set is the one read.
  EXPECT_FALSE(opened_below(store_prefix).empty());
}

// The lambda supplies the test name suffix, so each case name must be unique and a valid
// identifier part.
INSTANTIATE_TEST_SUITE_P(Stores, TrustStoreTest,
                         ::testing::Values(
                             // The hook sees the system store when nothing else is set.
                             TrustCase{"DefaultStore", Store::kDefault, false, true},
                             TrustCase{"CaDirectoryOnly", Store::kCaDirectory, true, false},
                             TrustCase{"CaFileOnly", Store::kCaFile, true, false},
                             TrustCase{"CaFileOfAnotherCa", Store::kOtherCaFile, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string file_content(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ChangeCase {
  const char* name;
  bool trusted_first;  // the file first holds the device's CA, then another one; or reversed
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangedCaFileTest : public IntegrationTest, public ::testing::WithParamInterface<ChangeCase> {
 protected:
  TempDir certs_dir_{"wenvo-trust-certs"};
  TempDir other_dir_{"wenvo-trust-other"};

  // Connects, waits for three frames or a report, and disconnects.
  void expect_outcome(bool trusted) {
    // The recorder keeps counting across calls, so each outcome is measured from here: with 3
    // payloads already held, a trusted connection waits for 6.
    const std::size_t payloads = payload_count();
    const std::size_t errors = error_count();
    consumer_->connect();
    if (trusted) {
      ASSERT_TRUE(run_until([&] { return payload_count() >= payloads + 3; }, 20s));
      EXPECT_EQ(error_count(), errors);
      expect_stream(payloads, payloads + 3);
    } else {
      ASSERT_TRUE(run_until([&] { return error_count() > errors; }, 20s));
      EXPECT_NE(recorder_.errors.back().text.find("SSL certificate problem"), std::string::npos)
          << recorder_.errors.back().text;
      EXPECT_EQ(payload_count(), payloads);
    }
    // Ends the transfer, so the next connect() has to start a new one and verify the device again.
    consumer_->disconnect();
  }
};

// The next transfer reads the CA file as it is now, not as the consumer's first transfer
// found it.
TEST_P(ChangedCaFileTest, TheNextTransferReadsTheFileAnew) {
  const TestCertificates certs = make_test_certificates(certs_dir_.path());
  const TestCertificates other = make_test_certificates(other_dir_.path());
  const std::string device_ca = file_content(certs.ca_cert);
  const std::string other_ca = file_content(other.ca_cert);
  // file_content returns an empty string for a file it cannot open, and two equal CAs would make
  // the swaps below meaningless.
  ASSERT_FALSE(device_ca.empty());
  ASSERT_NE(device_ca, other_ca);
  const TempDir store("wenvo-trust-changing");
  const bool first = GetParam().trusted_first;
  const std::string ca_file = store.write_file("ca.pem", first ? device_ca : other_ca);

  start_sim("frames inf", {"--tls-cert", certs.server_cert, "--tls-key", certs.server_key});
  Consumer& consumer = make_consumer(sim_->port());
  consumer.set_use_tls(true);
  consumer.set_reconnect_policy(1, 0ms);
  consumer.set_ca_file(ca_file);

  // Three rounds cover both directions of change: with trusted_first the outcomes are accepted,
  // refused, accepted; otherwise refused, accepted, refused. The path given to the consumer stays
  // the same throughout.
  expect_outcome(first);
  store.write_file("ca.pem", first ? other_ca : device_ca);
  expect_outcome(!first);
  store.write_file("ca.pem", first ? device_ca : other_ca);
  expect_outcome(first);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedCaFileTest,
                         ::testing::Values(ChangeCase{"TrustedThenNot", true},
                                           ChangeCase{"UntrustedThenTrusted", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wenvo::test
