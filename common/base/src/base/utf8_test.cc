/*
 * Tests the UTF-8 module against a table of edge cases that carries Python's results, and against
 * ICU on over 230,000 short texts. The table drives check, is_valid, lossy and a manual walk of
 * next_unit, so all four must agree on every row. Separate tests cover append_lossy keeping what
 * it appends to, clip, append_code_point and error_text.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

#include "base/debug_str.h"

namespace virelantix::base::utf8 {
namespace {

// Expected values are Python's: bytes.decode("utf-8", errors="replace") for
// the lossy text, and the start and length of the UnicodeDecodeError of a
// strict decode for the check ("unexpected end of data" is error_len 0).
struct Case {
  std::string_view why;
  std::string_view in;
  std::string_view lossy;
  bool ok;
  std::size_t valid_up_to;
  std::size_t error_len;
};

// Each row's lossy text has one EF BF BD for each unit that is not valid. E0 80 is two units, so
// it gets two replacements. E0 A0 "a" is one ill-formed unit of two bytes followed by "a".
const Case kCases[] = {
    {"empty", "", "", true, 0, 0},
    {"ASCII", "abc", "abc", true, 3, 0},
    {"two-byte", "\xc3\xa9", "\xc3\xa9", true, 2, 0},
    {"three-byte", "\xe2\x82\xac", "\xe2\x82\xac", true, 3, 0},
    {"four-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true, 4, 0},
    {"U+10FFFF, the last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", true, 4, 0},
    {"U+FFFF", "\xef\xbf\xbf", "\xef\xbf\xbf", true, 3, 0},
    {"lone continuation byte", "\x80", "\xef\xbf\xbd", false, 0, 1},
    {"two continuation bytes: one stretch each", "\xbf\x80", "\xef\xbf\xbd\xef\xbf\xbd", false, 0,
     1},
    {"overlong NUL: C0 never starts a sequence", "\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd", false, 0,
     1},
    {"overlong: C1 never starts a sequence", "\xc1\xbf", "\xef\xbf\xbd\xef\xbf\xbd", false, 0, 1},
    {"E0 80: overlong lead, two stretches", "\xe0\x80", "\xef\xbf\xbd\xef\xbf\xbd", false, 0, 1},
    {"overlong three-byte form", "\xe0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false, 0,
     1},
    {"overlong U+07FF", "\xe0\x9f\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false, 0, 1},
    {"truncated at the end: one stretch", "\xe0\xa0", "\xef\xbf\xbd", false, 0, 0},
    {"cut short by ASCII: one stretch",
     "\xe0\xa0"
     "a",
     "\xef\xbf\xbd"
     "a",
     false, 0, 2},
    {"surrogate U+D800", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false, 0, 1},
    {"surrogate U+DFFF", "\xed\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false, 0, 1},
    {"U+D7FF, just below the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf", true, 3, 0},
    {"overlong four-byte form", "\xf0\x80\x80\x80",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false, 0, 1},
    {"overlong U+FFFF", "\xf0\x8f\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
     false, 0, 1},
    {"truncated four-byte sequence", "\xf0\x90\x80", "\xef\xbf\xbd", false, 0, 0},
    {"four-byte sequence cut short by ASCII",
     "\xf0\x90\x80"
     "a",
     "\xef\xbf\xbd"
     "a",
     false, 0, 3},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
     false, 0, 1},
    {"F5 never starts a sequence", "\xf5\x80\x80\x80",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false, 0, 1},
    {"five-byte form", "\xf8\x88\x80\x80\x80",
     "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false, 0, 1},
    {"FE and FF", "\xfe\xff", "\xef\xbf\xbd\xef\xbf\xbd", false, 0, 1},
    {"trailing lead byte", "a\xc3", "a\xef\xbf\xbd", false, 1, 0},
    {"lead byte then ASCII", "\xc3(", "\xef\xbf\xbd(", false, 0, 1},
    {"two-byte stretch then ASCII", "\xe2\x82(", "\xef\xbf\xbd(", false, 0, 2},
    {"three-byte stretch then ASCII", "\xf0\x9f\x98(", "\xef\xbf\xbd(", false, 0, 3},
    {"stray continuation after a character", "\xc3\xa9\x80x", "\xc3\xa9\xef\xbf\xbdx", false, 2, 1},
    {"stretch followed by a whole character", "\xe2\x82\xe2\x82\xac", "\xef\xbf\xbd\xe2\x82\xac",
     false, 0, 2},
    {"NUL and DEL are ASCII", std::string_view("\x00\x7f", 2), std::string_view("\x00\x7f", 2),
     true, 2, 0},
};

TEST(Utf8, CheckFindsTheFirstIllFormedStretch) {
  for (const auto& c : kCases) {
    const Check got = check(c.in);
    EXPECT_EQ(got.ok, c.ok) << c.why;
    EXPECT_EQ(got.valid_up_to, c.valid_up_to) << c.why;
    EXPECT_EQ(got.error_len, c.error_len) << c.why;
    // is_valid must agree with check's ok on every row, even though it takes its own path over
    // ASCII runs.
    EXPECT_EQ(is_valid(c.in), c.ok) << c.why;
  }
}

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
  for (const auto& c : kCases) EXPECT_EQ(lossy(c.in), c.lossy) << c.why;
  std::string out = "kept:";
  // append_lossy appends, so the text already in `out` stays in front.
  append_lossy(out, "\xe0\x80");
  EXPECT_EQ(out, "kept:\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8, UnitsTileTheText) {
  // The units of a text cover it exactly, so a writer that walks them and
  // replaces each unit that is not valid produces the lossy text.
  for (const auto& c : kCases) {
    std::string rebuilt;
    std::string_view rest = c.in;
    while (!rest.empty()) {
      const Unit u = next_unit(rest);
      // Both bounds keep the walk correct: a length of 0 would loop forever, and a length past
      // rest.size() would cut beyond the text.
      ASSERT_GE(u.length, 1u) << c.why;
      ASSERT_LE(u.length, rest.size()) << c.why;
      if (u.kind == Unit::Kind::kValid)
        rebuilt.append(rest.substr(0, u.length));
      else
        rebuilt.append(kReplacement);
      rest.remove_prefix(u.length);
    }
    EXPECT_EQ(rebuilt, c.lossy) << c.why;
  }
}

TEST(Utf8, ClipCutsLongTextOnACharacterBoundaryAndGivesItsLength) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"short", 5, "short"},
      {"longer", 5, "longe... (6 bytes in all)"},
      {"ab\xC3\xA9", 3, "ab... (4 bytes in all)"},  // \xC3\xA9 is not split
      {"abc\xE2\x82\xAC", 5, "abc... (6 bytes in all)"},
      {"\xFF\xFE\xFD", 1, "\xFF... (3 bytes in all)"},  // ill-formed bytes are kept as they are
      {"", 0, ""},
  };
  // clip is called here without full_size, so the marker gives the text's own size. The empty row
  // shows that a zero limit on an empty text returns it unchanged.
  for (const auto& c : cases) EXPECT_EQ(clip(c.text, c.limit), c.want) << c.text;
  // The start of a longer text, cut with the longer text's length.
  EXPECT_EQ(clip("abcdef", 3, 1000), "abc... (1000 bytes in all)");
}

// Each pair of rows holds the first and the last code point of one width, from one byte up to
// four.
TEST(Utf8, AppendCodePointWritesTheShortestForm) {
  struct Case {
    char32_t cp;
    std::string_view want;
  } cases[] = {
      {0x0, std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_code_point(out, c.cp);
    EXPECT_EQ(out, "x" + std::string(c.want)) << std::hex << static_cast<uint32_t>(c.cp);
    // The prefix "x" and the appended bytes together must still be well formed.
    EXPECT_TRUE(is_valid(out));
  }
}

TEST(Utf8, ErrorTexts) {
  // The text ends inside E2 82, so error_len is 0 and the message says incomplete.
  EXPECT_EQ(error_text(check("ab\xe2\x82")), "incomplete utf-8 byte sequence from index 2");
  // The "(" breaks the sequence, which gives an ill-formed stretch of two bytes.
  EXPECT_EQ(error_text(check("ab\xe2\x82(")), "invalid utf-8 sequence of 2 bytes from index 2");
  // FF starts no sequence, so the stretch is one byte and the text reads "1 bytes".
  EXPECT_EQ(error_text(check("\xff")), "invalid utf-8 sequence of 1 bytes from index 0");
}

// ICU's U8_NEXT also substitutes per maximal subpart (since ICU 60): a second,
// independent decoder to hold this one against on many more texts than the
// table above.
std::string icu_lossy(std::string_view in) {
  std::string out;
  // U8_NEXT reads unsigned bytes and takes int32_t offsets, hence the casts.
  const auto* s = reinterpret_cast<const uint8_t*>(in.data());
  const auto n = static_cast<int32_t>(in.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one unit, valid or not, and sets c negative when the unit is
    // ill-formed. A valid unit is copied from the input as it was.
    U8_NEXT(s, i, n, c);
    if (c < 0)
      out.append(kReplacement);
    else
      out.append(in.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

TEST(Utf8, AgreesWithIcuOnEveryShortText) {
  // Every text of one and two bytes, and texts of three and four bytes built
  // from the bytes at the edges of every range a lead byte allows.
  const unsigned char edges[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0,
                                 0xc1, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  std::vector<std::string> texts;
  // All 256 one-byte texts and all 65,536 two-byte texts.
  for (int a = 0; a < 256; ++a) {
    texts.emplace_back(1, static_cast<char>(a));
    for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  // The 20 edge bytes give 8,000 three-byte texts and 160,000 four-byte texts.
  for (unsigned char a : edges)
    for (unsigned char b : edges)
      for (unsigned char c : edges) {
        const std::string three = {static_cast<char>(a), static_cast<char>(b),
                                   static_cast<char>(c)};
        texts.push_back(three);
        for (unsigned char d : edges) texts.push_back(three + static_cast<char>(d));
      }
  for (const auto& t : texts) {
    const std::string want = icu_lossy(t);
    // ASSERT ends the test at the first text that disagrees, instead of reporting every text after
    // it. The next check compares is_valid with whether ICU left the text unchanged.
    ASSERT_EQ(lossy(t), want) << debug_str(t);
    // Only a valid text decodes to itself.
    ASSERT_EQ(is_valid(t), want == t) << debug_str(t);
  }
}

}  // namespace
}  // namespace virelantix::base::utf8
