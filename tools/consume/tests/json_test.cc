// SPDX-License-Identifier: MIT
// The JSON pieces of --output json: every line must parse whatever bytes a message holds.
#include "json.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using wenvo::consume::base64;
using wenvo::consume::json_string;
using wenvo::consume::JsonObject;
using wenvo::consume::utc_time;

// Invalid input costs one U+FFFD per byte, not per sequence: the truncated two-byte end gives two,
// the three-byte surrogate three. The string with a NUL needs its explicit length of 13, or it
// would end at "nul"; its literal is split so that \x07 doesn't take the "de" of "del" as further
// hex digits.
TEST(Json, StringsEscapeWhatJsonForbidsAndReplaceInvalidUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a \"quoted\" \\ path", R"("a \"quoted\" \\ path")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("nul\0bell\x07"
                   "del\x7f",
                   13),
       R"("nul\u0000bell\u0007del\u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1\""},
      // A lone continuation byte, a truncated sequence, an overlong form, a surrogate.
      {"a\x80z", "\"a\xef\xbf\xbdz\""},
      {"end\xe2\x82", "\"end\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

// Lengths 0 to 4 go through the remainders 0, 1 and 2: one byte left gives "==", two give "=". The
// bytes ff fe fd split into 63, 63, 59, 61, which is "//79", and show that high bytes aren't
// sign-extended.
TEST(Json, Base64PadsEveryRemainder) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()), c.out);
  }
}

TEST(Json, ObjectsAndTimes) {
  EXPECT_EQ(utc_time(0), "1970-01-01T00:00:00.000000Z");
  // The argument counts microseconds: 1767225600 seconds and 1 microsecond.
  EXPECT_EQ(utc_time(1'767'225'600'000'001), "2026-01-01T00:00:00.000001Z");
  // The large number is the highest 64-bit unsigned value, which a detour through a signed integer
  // or a double would change. NaN has no JSON form and becomes null.
  EXPECT_EQ(JsonObject()
                .add("type", "stats")
                .add("n", std::uint64_t{18446744073709551615u})
                .add("code", -104)
                .add("rate", 2.5)
                .add("nan", 0.0 / 0.0)
                .add_null("last_error")
                .line(),
            R"({"type":"stats","n":18446744073709551615,"code":-104,"rate":2.500,"nan":null,)"
            R"("last_error":null})"
            "\n");
  EXPECT_EQ(JsonObject().line(), "{}\n");
}

}  // namespace
