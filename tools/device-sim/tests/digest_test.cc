// SPDX-License-Identifier: MIT
#include "digest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace wenvo::sim {
namespace {

// Checks HTTP Digest authentication with fixed example values, a header parsing case and whole
// exchanges of challenge and answer. The fixed values come first because the fixture computes its
// client responses with digest_response too, so its exchanges alone could not show that function
// to be correct. The fixture takes the nonce out of a challenge, builds a client header around it
// and passes that to check, and these exchanges run once per hash algorithm.
TEST(Digest, ResponseMatchesPublishedExamples) {
  // The worked example of RFC 7616, section 3.9.1.
  const char* nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const char* cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  EXPECT_EQ(digest_response(false, "Mufasa", "http-auth@example.org", "Circle of Life", "GET",
                            "/dir/index.html", nonce, "00000001", cnonce, "auth"),
            "8ca523f5e9506fed4657c9700eebdbec");
  EXPECT_EQ(digest_response(true, "Mufasa", "http-auth@example.org", "Circle of Life", "GET",
                            "/dir/index.html", nonce, "00000001", cnonce, "auth"),
            "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
}

TEST(Digest, ParsesQuotedAndBareParameters) {
  // The header mixes an escaped quote, a missing space after a comma, an equals sign inside a
  // quoted value and unquoted values, so splitting on commas and equals signs alone would not do.
  const auto p = parse_digest_header(
      R"(Digest username="ad\"min", realm="r", nonce="n1",uri="/a?b=1", nc=00000002, qop=auth)");
  EXPECT_EQ(p.at("username"), "ad\"min");
  EXPECT_EQ(p.at("uri"), "/a?b=1");
  EXPECT_EQ(p.at("nc"), "00000002");
  EXPECT_EQ(p.at("qop"), "auth");
  EXPECT_TRUE(parse_digest_header("Basic YWRtaW46eA==").empty());
}

class DigestAuthTest : public ::testing::TestWithParam<bool> {
 protected:
  DigestAuth auth_{"device", "admin", "pw", GetParam(), "secret"};

  static std::string nonce_of(const std::string& challenge) {
    // The 7 is the length of the search text, which puts start on the first character of the
    // nonce.
    const auto start = challenge.find("nonce=\"") + 7;
    return challenge.substr(start, challenge.find('"', start) - start);
  }
  std::string header(const std::string& nonce, const std::string& nc,
                     const std::string& password = "pw", const std::string& uri = "/x?serno=1",
                     const std::string& user = "admin") const {
    const std::string response =
        digest_response(GetParam(), user, "device", password, "GET", uri, nonce, nc, "cn", "auth");
    return "Digest username=\"" + user + "\", realm=\"device\", nonce=\"" + nonce + "\", uri=\"" +
           uri + "\", qop=auth, nc=" + nc + ", cnonce=\"cn\", response=\"" + response + "\"";
  }
};

TEST_P(DigestAuthTest, AcceptsFreshCountsAndRefusesEverythingElse) {
  const std::string nonce = nonce_of(auth_.challenge(false));
  using R = DigestAuth::Result;
  EXPECT_EQ(auth_.check(header(nonce, "00000001"), "GET", "/x?serno=1"), R::kOk);
  EXPECT_EQ(auth_.check(header(nonce, "00000001"), "GET", "/x?serno=1"), R::kDenied);  // replay
  EXPECT_EQ(auth_.check(header(nonce, "00000002"), "GET", "/x?serno=1"), R::kOk);
  // Count 3 follows the accepted 2, so it is the password behind the response that gets this
  // refused, not a stale count.
  EXPECT_EQ(auth_.check(header(nonce, "00000003", "wrong"), "GET", "/x?serno=1"), R::kDenied);
  EXPECT_EQ(auth_.check(header(nonce, "00000003", "pw", "/x?serno=1", "eve"), "GET", "/x?serno=1"),
            R::kDenied);
  // The digest covers another URI than the one requested.
  EXPECT_EQ(auth_.check(header(nonce, "00000003", "pw", "/y"), "GET", "/x?serno=1"), R::kDenied);
  std::string forged = nonce;
  // Swapping in a or b guarantees a changed character whatever stood there; the nonce must be at
  // least 41 characters long.
  forged[40] = forged[40] == 'a' ? 'b' : 'a';
  EXPECT_EQ(auth_.check(header(forged, "00000001"), "GET", "/x?serno=1"), R::kDenied);
}

TEST_P(DigestAuthTest, EveryChallengeHasItsOwnNonce) {
  std::set<std::string> nonces;
  // All challenges are issued before any is answered, and the set drops duplicates, so a size of
  // 100 proves them distinct.
  for (int i = 0; i < 100; ++i) nonces.insert(nonce_of(auth_.challenge(false)));
  EXPECT_EQ(nonces.size(), 100u);
  // Clients challenged at the same moment each get in with their first count.
  for (const std::string& nonce : nonces) {
    EXPECT_EQ(auth_.check(header(nonce, "00000001"), "GET", "/x?serno=1"), DigestAuth::Result::kOk);
  }
}

INSTANTIATE_TEST_SUITE_P(Md5AndSha256, DigestAuthTest, ::testing::Bool());

}  // namespace
}  // namespace wenvo::sim
