/*
 * Tests encode and decode directly and through call_json. The cases cover digit case, every exact
 * error text in the order decode checks for it, the quoted form of offending bytes across the
 * whole byte range, a round trip, and argument conversion from JSON.
 */
#include "opawasm/builtins/impls/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"

namespace virelantix::opawasm::builtins::impls::hex {
namespace {

// Each byte becomes two digits, high half first, including NUL and bytes above 0x7f; an empty
// input gives an empty output.
TEST(HexEncodeTest, WritesLowerCaseDigitsHighHalfFirst) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"J", "4a"},
      {std::string("\0\x7f", 2), "007f"},
      {"\xc3\xa9", "c3a9"},
      {"\xff\xfe", "fffe"},
  };
  // On failure the wanted digits are printed to identify the case.
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.out;
}

// Upper, lower and mixed case are all accepted. "00" must give a one-byte string holding NUL, so
// embedded zero bytes survive.
TEST(HexDecodeTest, DecodesEitherCase) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"4A", "J"},
      {"4a", "J"},
      {"c3a9", "\xc3\xa9"},
      {"C3A9", "\xc3\xa9"},
      {"00", std::string(1, '\0')},
      {"f09f9880", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

// Positions are byte indexes into the hex input. In "00 1" the space is at index 2, and in "0x41"
// the 'x' is at index 1. The UTF-8 rows expect the texts made by base::utf8::error_text, whose
// indexes count decoded bytes.
TEST(HexDecodeTest, FailsWithExactTexts) {
  struct Case {
    std::string in, message;
  } cases[] = {
      // An odd length is reported before any digit is looked at.
      {"abc", "Odd number of digits"},
      {"xyz", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"0x41", "Invalid character 'x' at position 1"},
      {"g0", "Invalid character 'g' at position 0"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"0\t", "Invalid character '\\t' at position 1"},
      {"0\n", "Invalid character '\\n' at position 1"},
      {"0\r", "Invalid character '\\r' at position 1"},
      {std::string("0\0", 2), "Invalid character '\\0' at position 1"},
      {"0'", "Invalid character '\\'' at position 1"},
      {"0\\", "Invalid character '\\\\' at position 1"},
      {"0\"", "Invalid character '\"' at position 1"},
      {"0\x1b", "Invalid character '\\u{1b}' at position 1"},
      {"0\x7f", "Invalid character '\\u{7f}' at position 1"},
      // A character beyond ASCII is reported by its first byte as U+00C3.
      {"\xc3\xa9\xc3\xa9", "Invalid character '\xc3\x83' at position 0"},
      {"0\xc2\xa0"
       "0",
       "Invalid character '\xc3\x82' at position 1"},
      // Decoded bytes that are not UTF-8.
      {"ff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"c3", "incomplete utf-8 byte sequence from index 0"},
      {"41c3", "incomplete utf-8 byte sequence from index 1"},
      {"e282", "incomplete utf-8 byte sequence from index 0"},
      {"e28228", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"f09f9828", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"c0af", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"eda080", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
      {"f4908080", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"41c328", "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  // ASSERT_FALSE stops at the first input that decodes, so no error() is read from a success.
  for (const auto& c : cases) {
    auto r = decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.message) << c.in;
  }
}

TEST(HexDecodeTest, InvalidCharacterFormsCoverTheLatin1Range) {
  // The digit before the offending byte keeps the position at 1.
  struct Case {
    unsigned char byte;
    std::string shown;
  } cases[] = {
      {0x01, "\\u{1}"},   {0x1f, "\\u{1f}"}, {0x20, " "},
      {0x7e, "~"},        {0x80, "\\u{80}"}, {0xa0, "\\u{a0}"},
      {0xa1, "\xc2\xa1"}, {0xad, "\\u{ad}"}, {0xff, "\xc3\xbf"},
  };
  for (const auto& c : cases) {
    std::string in = "0";
    in += static_cast<char>(c.byte);
    auto r = decode(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid character '" + c.shown + "' at position 1")
        << int(c.byte);
  }
}

// Only bytes that form well-formed UTF-8 can round-trip, because decode rejects anything else. The
// text therefore uses all ASCII bytes plus a few multi-byte sequences.
TEST(HexDecodeTest, RoundTripsEveryByteThatFormsText) {
  std::string text;
  for (int c = 0; c < 0x80; ++c) text += static_cast<char>(c);
  text += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  auto r = decode(encode(text));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, text);
}

using test_support::call_json;

TEST(HexAdapterTest, ArgumentsAndResultsAsJson) {
  EXPECT_EQ(*call_json<&decode>({R"("00")"}), R"("\u0000")");
  EXPECT_EQ(*call_json<&decode>({R"("c3a9")"}), "\"\xc3\xa9\"");
  EXPECT_EQ(*call_json<&encode>({R"("\u00e9")"}), R"("c3a9")");
  EXPECT_EQ(call_json<&decode>({R"("0g")"}).error().message(),
            "Invalid character 'g' at position 1");
  // The bare JSON number 41 is not a string, so the adapter fails before decode runs, with its own
  // message.
  EXPECT_EQ(call_json<&decode>({"41"}).error().message(), "failed to convert first argument");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::hex
