#include "base/debug_str.h"

#include <gtest/gtest.h>

namespace virelantix::base {
namespace {

TEST(DebugStr, EscapesAsTheDebugFormSays) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"e\xcc\x81", R"("e\u{301}")"},     // combining acute extends a grapheme
      {"\xe2\x80\x8b", R"("\u{200b}")"},  // zero-width space is a format char
      {"\xc2\xa0", R"("\u{a0}")"},        // no-break space
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xff", R"("\u{fffd}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_str(c.in), c.out) << c.in;
  }
}

TEST(DebugStr, WithinALimitCutsBetweenWholeEscapesAndSaysHowLongTheTextWas) {
  struct Case {
    std::string_view in;
    std::size_t limit;
    std::string_view out;
  };
  // These raw strings use the x delimiter because the expected forms contain )" which would end a
  // plain raw string.
  const Case cases[] = {
      {"", 2, R"x("")x"},
      {"abc", 5, R"x("abc")x"},  // quotes included: exactly the limit
      {"abcd", 5, R"x("abc... (4 bytes in all)")x"},
      {"\x01\x01", 12, R"x("\u{1}\u{1}")x"},
      {"\x01\x01", 11, R"x("\u{1}... (2 bytes in all)")x"},  // an escape is never split
      {"a\"b", 4, R"x("a... (3 bytes in all)")x"},
      {"caf\xc3\xa9!", 7, "\"caf\xc3\xa9... (6 bytes in all)\""},
      {"\xc3\xa9", 3, R"x("... (2 bytes in all)")x"},  // a character is never split
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str_within(c.in, c.limit), c.out) << c.in;

  // 100 kB of control bytes: five bytes of form each, still within the
  // limit plus the marker.
  const std::string controls(100'000, '\x01');
  // The text is 100'000 control bytes at five escaped bytes each, and only 818 escapes fit in 4096
  // bytes with both quotes. So the form stops far short of the text and ends with the marker.
  const std::string form = debug_str_within(controls, 4096);
  EXPECT_LE(form.size(), 4096 + std::string_view("... (100000 bytes in all)").size());
  EXPECT_TRUE(form.ends_with("\\u{1}... (100000 bytes in all)\"")) << form.substr(4000);
}

TEST(DebugStr, FitCountsTheBytesOfTextWhoseEscapedFormFitsTheBudget) {
  struct Case {
    std::string_view in;
    std::size_t budget, fit;
  };
  // "\x01" and "a" are separate literals because "\x01a" would read as the single hex escape \x1a.
  const Case cases[] = {
      {"abc", 2, 2},
      {"abc", 9, 3},
      {"\x01"
       "a",
       4, 0},
      {"\x01"
       "a",
       5, 1},
      {"\x01"
       "a",
       6, 2},
      {"\xc3\xa9", 1, 0},
      {"\xc3\xa9", 2, 2},
      {"\\x", 1, 0},
      {"\\x", 2, 1},
      {"\xff"
       "a",
       7, 0},
      {"\xff"
       "a",
       8, 1},
      {"", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str_fit(c.in, c.budget), c.fit) << c.in;
}

}  // namespace
}  // namespace virelantix::base
