/*
 * Tests that encoding and decoding invert each other for inputs of every length remainder, and
 * that the decoder refuses each kind of malformed text with the expected reason.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace virelantix::base {
namespace {

// Success yields the decoded bytes and failure yields the prefixed reason, so one expected string
// per case covers both outcomes.
std::string decode_or_error(std::string_view text) {
  std::vector<uint8_t> out;
  Base64DecodeError error;
  if (!base64_decode(text, out, error)) return "error: " + error.message;
  return std::string(out.begin(), out.end());
}

TEST(Base64, RoundTripsEveryLengthModuloThree) {
  const struct {
    std::string_view plain, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\xff\xfe\xfd", "//79"},
      {std::string_view("\0\0", 2), "AAA="},
  };
  // Each case is checked both ways: encoding must give exactly the padded text, and decoding that
  // text must give back the bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.text);
    EXPECT_EQ(decode_or_error(c.text), c.plain) << c.text;
  }
}

TEST(Base64, DecodingIsStrict) {
  const struct {
    const char* why;
    std::string_view text, result;
  } cases[] = {
      {"missing padding", "Zg", "error: Invalid input length"},
      {"one symbol in the last group", "Zm9vY===", "error: Invalid padding"},
      {"padding inside", "Zg==Zg==", "error: Invalid byte 61, offset 2."},
      {"url-safe alphabet", "-_8=", "error: Invalid byte 45, offset 0."},
      {"whitespace", "Zm9v\n", "error: Invalid byte 10, offset 4."},
      {"non-zero trailing bits", "Zh==", "error: Invalid last symbol 104, offset 1."},
      {"non-zero trailing bits, one pad", "Zm9=", "error: Invalid last symbol 57, offset 2."},
      {"lone symbol", "Z", "error: Invalid input length"},
      {"five symbols", "Zm9vY", "error: Invalid input length"},
      {"only padding", "====", "error: Invalid byte 61, offset 0."},
  };
  // The cases also pin the order of the checks: a byte outside the alphabet is reported before
  // length or padding, so "Zg==Zg==" fails on the '=' at offset 2.
  for (const auto& c : cases) EXPECT_EQ(decode_or_error(c.text), c.result) << c.why;
}

TEST(Base64, HexIsLowerCase) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fabff");
}

}  // namespace
}  // namespace virelantix::base
