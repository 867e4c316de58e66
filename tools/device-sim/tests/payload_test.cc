// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "payload.h"

namespace wenvo::sim {
namespace {

// Checks that generated payloads depend on seed, sequence number and size, and that verification
// accepts exactly those bytes while disregarding the send time. verify_payload returns an empty
// string for a match and a message otherwise. Sizes below the header size are legal and carry fill
// only, so the sequence number and time are read back just for larger ones.
TEST(Payload, RoundTripsAtEverySizeAndIgnoresTheTimestamp) {
  for (const std::size_t size : {0, 1, 7, 15, 16, 17, 24, 255, 4096}) {
    SCOPED_TRACE(size);
    const std::string a = make_payload(9, 42, size, 111);
    const std::string b = make_payload(9, 42, size, 222);
    ASSERT_EQ(a.size(), size);
    EXPECT_EQ(verify_payload(9, 42, a), "");
    EXPECT_EQ(verify_payload(9, 42, b), "");
    if (size >= kPayloadHeaderSize) {
      EXPECT_EQ(load_u64_le(reinterpret_cast<const std::uint8_t*>(a.data())), 42u);
      EXPECT_EQ(payload_sent_ns(a), 111u);
    }
  }
}

TEST(Payload, VerifyCatchesWrongBytesSequenceAndSeed) {
  const std::string good = make_payload(3, 5, 64, 0);
  for (const std::size_t offset : {0, 16, 17, 40, 63}) {
    SCOPED_TRACE(offset);
    std::string bad = good;
    // Flipping one bit always changes the byte; at offset 0 it turns sequence number 5 into 4.
    bad[offset] = static_cast<char>(bad[offset] ^ 0x01);
    EXPECT_NE(verify_payload(3, 5, bad), "");
  }
  EXPECT_NE(verify_payload(3, 6, good), "");  // other sequence number
  EXPECT_NE(verify_payload(4, 5, good), "");  // other seed
  // Without a header, the fill alone still tells frames apart.
  EXPECT_NE(verify_payload(3, 6, make_payload(3, 5, 8)), "");
}

TEST(Payload, SizesAreDeterministicAndCoverTheRange) {
  std::set<std::size_t> seen;
  for (std::uint64_t seq = 0; seq < 2000; ++seq) {
    const std::size_t size = payload_size(7, seq, 10, 20);
    ASSERT_GE(size, 10u);
    ASSERT_LE(size, 20u);
    ASSERT_EQ(size, payload_size(7, seq, 10, 20));
    seen.insert(size);
  }
  // Both bounds are inclusive, so 10 to 20 gives 20 - 10 + 1 = 11 sizes.
  EXPECT_EQ(seen.size(), 11u);
  EXPECT_EQ(payload_size(7, 3, 100, 100), 100u);
}

}  // namespace
}  // namespace wenvo::sim
