// SPDX-License-Identifier: MIT
#include "shard.h"

#include <string>

#include <gtest/gtest.h>

#include "nats_sink.h"

namespace wenvo::sink {
namespace {

// The hash is a documented contract between hosts: its values must never move.
TEST(Shard, HashIsFnv1a64) {
  // With no bytes to mix in, the result is the bare 64-bit FNV offset basis.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(Shard, ParsesOnlyValidShares) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t index, count;
  };
  // The index must stay below the count, so 1/2 parses and 2/2 does not, and the count runs from 1
  // to 65536. The last number overflows 64 bits and must be refused, not wrapped.
  for (const Case& c :
       {Case{"0/1", true, 0, 1}, Case{"1/2", true, 1, 2}, Case{"65535/65536", true, 65535, 65536},
        Case{"2/2", false, 0, 0}, Case{"0/0", false, 0, 0}, Case{"0/65537", false, 0, 0},
        Case{"-1/2", false, 0, 0}, Case{"1", false, 0, 0}, Case{"/2", false, 0, 0},
        Case{"1/", false, 0, 0}, Case{" 1/2", false, 0, 0}, Case{"1/2x", false, 0, 0},
        Case{"99999999999999999999/2", false, 0, 0}}) {
    const auto shard = parse_shard(c.text);
    // A fatal assertion, so a wrongly refused share ends the test before the empty optional is
    // dereferenced.
    ASSERT_EQ(shard.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(shard->index, c.index) << c.text;
      EXPECT_EQ(shard->count, c.count) << c.text;
    }
  }
}

TEST(Shard, SharesSplitAListWithNoOverlapAndNoGap) {
  for (const std::uint64_t count : {1u, 2u, 3u, 7u}) {
    for (int i = 0; i < 200; ++i) {
      const std::string serial = "SN" + std::to_string(i);
      int takers = 0;
      // Asks every share about the same serial: a sum of 0 is a gap, 2 or more an overlap.
      for (std::uint64_t k = 0; k < count; ++k) takers += Shard{k, count}.takes(serial) ? 1 : 0;
      EXPECT_EQ(takers, 1) << serial << " over " << count;
    }
  }
}

TEST(Subject, ExpandsPlaceholdersIntoSafeTokens) {
  EXPECT_EQ(expand_subject(kDefaultSubject, "SN-1_a", "h"), "wenvo.SN-1_a.frames");
  // A dot inside a value would split it into extra tokens, and * or > are NATS wildcards, so each
  // becomes an underscore.
  EXPECT_EQ(expand_subject("x.<host>.<serial>", "a.b*c>d e", "192.0.2.1"), "x.192_0_2_1.a_b_c_d_e");
  // An empty value still needs a token, or the subject would end in a dot.
  EXPECT_EQ(expand_subject("x.<serial>", "", "h"), "x._");
  EXPECT_EQ(subject_wildcard("x.<host>.<serial>.y"), "x.*.*.y");
}

TEST(Subject, RefusesTemplatesThatMakeNoValidSubject) {
  EXPECT_EQ(check_subject_template(kDefaultSubject), "");
  EXPECT_EQ(check_subject_template("plain"), "");
  // An empty result means accepted; these fail for empty tokens, wildcards, a space or an unknown
  // placeholder.
  for (const char* bad : {"", "a..b", ".a", "a.", "a.*", "a.>", "a b", "a.<serno>"}) {
    EXPECT_NE(check_subject_template(bad), "") << bad;
  }
}

}  // namespace
}  // namespace wenvo::sink
