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

}  // namespace
}  // namespace virelantix::base
