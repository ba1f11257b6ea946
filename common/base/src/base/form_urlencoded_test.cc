/*
 * Tests the per-byte encoding, including bytes outside ASCII and NUL, and the joining of pairs.
 */
#include "base/form_urlencoded.h"

#include <gtest/gtest.h>

namespace virelantix::base {
namespace {

struct EncodeCase {
  std::string input;
  std::string expected;
};

TEST(FormUrlencode, EncodesEachByte) {
  // "~" and "+" are escaped too: only the four listed marks are kept, and a raw "+" would read
  // back as a space.
  const EncodeCase cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"web app", "web+app"},
      {"a/b", "a%2Fb"},
      {"~", "%7E"},
      {"+", "%2B"},
      {"\xC3\xA9", "%C3%A9"},
      {"%", "%25"},
      {"&=?#", "%26%3D%3F%23"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
      {"\r\n", "%0D%0A"},
      {"..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_urlencode(c.input), c.expected) << c.input;
  }
}

TEST(FormUrlencode, PairsJoinedByAmpersand) {
  EXPECT_EQ(form_urlencode_pairs({}), "");
  EXPECT_EQ(form_urlencode_pairs({{"nickname", "web app"}}), "nickname=web+app");
  // An empty value still gets its '=', as in "a+b=".
  EXPECT_EQ(form_urlencode_pairs({{"a b", ""}, {"c", "d&e"}}), "a+b=&c=d%26e");
}

}  // namespace
}  // namespace virelantix::base
