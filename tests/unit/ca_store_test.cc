// SPDX-License-Identifier: MIT
// The process's cache of CA files: one parse per version of a file, shared across threads.

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ca_store.h"
#include "device_sim.h"

namespace wenvo::test {
namespace {

// Exercises the CA file cache on real files in temporary directories, telling a cached answer from
// a fresh parse by whether the returned shared pointer is the same. The fixture makes two separate
// CA certificates, and the tests write them singly or joined to a path, ask the cache for that
// path, change the file and ask again. Unreadable input and several threads asking at once are
// covered as well.
std::string content_of(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CaFileCacheTest : public ::testing::Test {
 protected:
  CaFileCacheTest()
      : first_(content_of(make_test_certificates(first_dir_.path()).ca_cert)),
        second_(content_of(make_test_certificates(second_dir_.path()).ca_cert)) {}

  // The directories have to be declared before the two strings, since members are initialised in
  // declaration order and the strings are read from files created there.
  const TempDir first_dir_{"wenvo-ca-cache-a"};
  const TempDir second_dir_{"wenvo-ca-cache-b"};
  const TempDir store_{"wenvo-ca-cache"};
  const std::string first_;
  const std::string second_;
  CaFileCache cache_;
};

TEST_F(CaFileCacheTest, AFileIsParsedOnceUntilItChanges) {
  ASSERT_FALSE(first_.empty());
  const std::string path = store_.write_file("ca.pem", first_);
  const auto parsed = cache_.certificates(path);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 1u);
  EXPECT_EQ(cache_.certificates(path), parsed) << "unchanged: the same certificates";

  const struct {
    const char* name;
    std::function<void()> change;
    std::size_t certificates;
  } changes[] = {
      {"rewritten in place, same size", [&] { store_.write_file("ca.pem", second_); }, 1},
      {"grown", [&] { store_.write_file("ca.pem", first_ + second_); }, 2},
      {"replaced by a rename",
       [&] {
         const std::string next = store_.write_file("next.pem", first_);
         ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
       },
       1},
  };
  auto previous = parsed;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.change();
    const auto now = cache_.certificates(path);
    ASSERT_TRUE(now);
    // `previous` still owns the old certificates, so a new parse cannot be given their address and
    // a different pointer really means a new object.
    EXPECT_NE(now, previous) << "parsed again";
    EXPECT_EQ(now->size(), c.certificates);
    EXPECT_EQ(cache_.certificates(path), now);
    previous = now;
  }
  // What a transfer holds stays usable after the file moved on.
  EXPECT_EQ(parsed->size(), 1u);
}

TEST_F(CaFileCacheTest, WhatCannotBeReadIsLeftToTheCaller) {
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing", store_.path() + "/missing.pem"},
      {"a directory", store_.path()},
      {"no certificate", store_.write_file("empty.pem", "# nothing here\n")},
      {"garbage", store_.write_file("garbage.pem", "-----BEGIN CERTIFICATE-----\nxx\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file that yields no certificate gives an empty pointer instead of an exception or an empty
    // set.
    EXPECT_FALSE(cache_.certificates(c.path));
  }
}

// Loops on several threads ask at once: every one gets the same certificates.
TEST_F(CaFileCacheTest, ThreadsAskingAtOnceShareOneParse) {
  const std::string path = store_.write_file("ca.pem", first_ + second_);
  const auto expected = cache_.certificates(path);
  ASSERT_TRUE(expected);
  std::vector<std::shared_ptr<const CaCertificates>> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so the references stay valid. Each
  // thread writes only its own slot and the slots are read after the joins, so they need no lock.
  for (auto& slot : seen) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) slot = cache_.certificates(path);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& got : seen) EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace wenvo::test
