#include "opawasm/builtins/impls/base64url.h"

#include <gtest/gtest.h>

#include <string>

namespace virelantix::opawasm::builtins::impls::base64url {
namespace {

TEST(Base64UrlTest, EncodesWithoutPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // RFC 4648 section 10 vectors, padding removed.
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // The two URL-safe characters where the standard alphabet has / and +.
      {"???", "Pz8_"},
      {"~~~", "fn5-"},
      {"\xff\xff\xff", "____"},
      {std::string(3, '\0'), "AAAA"},
      {"\xc3\xa9", "w6k"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_no_pad(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::base64url
