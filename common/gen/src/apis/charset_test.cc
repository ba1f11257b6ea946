/*
 * Tests decode_body_text and charset_of from the outside, with every expected result written as
 * UTF-8 bytes. One table covers the precedence rules (byte-order mark, then declared charset, then
 * UTF-8), how the charset parameter is parsed (case, quotes, spacing, other parameters), and how
 * undecodable input is replaced by U+FFFD. Two long-body tests check that decoding in chunks loses
 * no bytes and splits no surrogate pair at a chunk edge.
 */
#include "apis/charset.h"

#include <gtest/gtest.h>

namespace virelantix::apis {
namespace {

// `what` labels a failing case in the test output; `expected` is the exact UTF-8 result.
struct Case {
  const char* what;
  std::string body;
  std::string content_type;
  std::string expected;
};

TEST(DecodeBodyText, ByBomThenCharsetThenUtf8) {
  // Bodies holding NUL bytes are built as std::string(pointer, length), because a plain literal
  // would end at the first NUL.
  const Case cases[] = {
      {"plain UTF-8", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"declared UTF-8", "caf\xC3\xA9", "application/json; charset=utf-8", "caf\xC3\xA9"},
      {"Latin-1 declared", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"quoted label, odd spacing", "caf\xE9", "text/plain;CHARSET = \"latin1\" ", "caf\xC3\xA9"},
      {"charset after other params", "caf\xE9", "text/plain; q=1; charset=iso-8859-1",
       "caf\xC3\xA9"},
      {"windows-1252 euro", "\x80", "text/plain; charset=windows-1252", "\xE2\x82\xAC"},
      {"UTF-16LE declared", std::string("h\0i\0", 4), "application/json; charset=utf-16le", "hi"},
      {"UTF-8 BOM stripped", "\xEF\xBB\xBF{}", "", "{}"},
      {"UTF-16LE BOM", std::string("\xFF\xFE{\0}\0", 6), "", "{}"},
      {"UTF-16BE BOM beats declared charset", std::string("\xFE\xFF\0{\0}", 6),
       "application/json; charset=iso-8859-1", "{}"},
      {"invalid UTF-8 byte",
       "a\xFF"
       "b",
       "",
       "a\xEF\xBF\xBD"
       "b"},
      {"truncated sequence at end", "a\xE2\x82", "", "a\xEF\xBF\xBD"},
      {"overlong encoding", "\xC0\xAF", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"unknown label falls back to UTF-8", "caf\xC3\xA9", "text/plain; charset=no-such-thing",
       "caf\xC3\xA9"},
      {"UTF-16 lone high surrogate", std::string("\x00\xD8", 2), "text/plain; charset=utf-16le",
       "\xEF\xBF\xBD"},
      {"Shift_JIS invalid byte", "a\xA0", "text/plain; charset=shift_jis", "a\xEF\xBF\xBD"},
      {"empty body", "", "text/plain; charset=iso-8859-1", ""},
  };
  for (const auto& c : cases) {
    // Streaming `what` names the case that failed. EXPECT_EQ does not stop the test, so every row
    // is checked on each run.
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.expected) << c.what;
  }
}

TEST(DecodeBodyText, LongBodyAcrossConversionChunks) {
  // Latin-1 body larger than one conversion chunk; every byte maps to one
  // two-byte UTF-8 character.
  const std::string body(200000, '\xE9');
  const std::string text = decode_body_text(body, "text/plain; charset=iso-8859-1");
  // ASSERT rather than EXPECT, so that substr below never runs on a short result; 200000 input
  // bytes should give 400000 output bytes.
  ASSERT_EQ(text.size(), body.size() * 2);
  EXPECT_EQ(text.substr(text.size() - 2), "\xC3\xA9");
}

TEST(DecodeBodyText, SurrogatePairsAcrossConversionChunks) {
  // UTF-16LE U+1F600 repeated, with a one-unit offset so that pairs straddle
  // every chunk boundary.
  std::string body("a\0", 2);
  for (int i = 0; i < 70000; ++i) body += std::string("\x3D\xD8\x00\xDE", 4);
  const std::string text = decode_body_text(body, "text/plain; charset=utf-16le");
  // A split pair would decode as U+FFFD, so finding none shows that every pair was joined across
  // chunk edges.
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
  // One byte for "a", plus 4 UTF-8 bytes for each of the 70000 supplementary characters.
  EXPECT_EQ(text.size(), 1 + 70000u * 4);
}

TEST(CharsetOf, Parameter) {
  EXPECT_EQ(charset_of("application/json"), "");
  EXPECT_EQ(charset_of("application/json; charset=UTF-8"), "UTF-8");
  // The ";" inside the quoted foo value must not end that parameter, so the label after it is
  // still found.
  EXPECT_EQ(charset_of("text/html; foo=\"a;b\"; charset=koi8-r"), "koi8-r");
}

}  // namespace
}  // namespace virelantix::apis
