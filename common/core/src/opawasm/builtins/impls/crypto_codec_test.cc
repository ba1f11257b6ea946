// The text codecs under the token and key built-ins. Every expected outcome
// below is what Go's encoding/base64 and encoding/pem give for the same
// input, the reference host's readers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "opawasm/builtins/impls/crypto_internal.h"

namespace virelantix::opawasm::builtins::impls::crypto::internal {
namespace {

// Flattens a result into one comparable text, "= " and the bytes on success or "error " and the
// message on failure, so a single expected string pins both the outcome and the exact error
// offset.
std::string outcome(const Result<std::string>& r) {
  return r ? "= " + *r : "error " + r.error().message();
}

// The offsets follow base64_decode: "YQ=" fails at 3 because the text ends where the second "=" is
// required, while "YQ=x" fails at 2, the "=" whose partner is wrong.
TEST(GoBase64, DecodesAndRefusesAsTheReference) {
  struct Case {
    std::string_view in;
    std::string want;
  } cases[] = {
      {"", "= "},
      {"YQ==", "= a"},
      {"YWI=", "= ab"},
      {"YWJj", "= abc"},
      {"YR==", "= a"},  // bits below the last symbol are ignored
      {"YW\nJj", "= abc"},
      {"YW\r\nJj\n", "= abc"},  // line breaks are skipped anywhere
      {"YQ=\n=", "= a"},
      {"\n\n", "= "},
      // A group cut short: the offset is where the group began.
      {"YQ", "error illegal base64 data at input byte 0"},
      {"YWJ", "error illegal base64 data at input byte 0"},
      {"YWJjZA", "error illegal base64 data at input byte 4"},
      {"YWJjZ\n", "error illegal base64 data at input byte 5"},
      // Padding out of place, short, or followed by anything.
      {"YQ=", "error illegal base64 data at input byte 3"},
      {"YQ===", "error illegal base64 data at input byte 4"},
      {"YQ==YQ==", "error illegal base64 data at input byte 4"},
      {"YQ=x", "error illegal base64 data at input byte 2"},
      {"Y===", "error illegal base64 data at input byte 1"},
      {"YWJj=", "error illegal base64 data at input byte 4"},
      {"YWJjZA=\n", "error illegal base64 data at input byte 8"},
      // A byte outside the alphabet.
      {"YWJ!", "error illegal base64 data at input byte 3"},
  };
  // Every case uses the standard alphabet, and the input is streamed so a mismatch names it.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(base64_decode(c.in, Alphabet::kStandard)), c.want) << c.in;
  // In the URL alphabet "_" is 63, "-" is 62 and "8" is 60, so the 18 bits 111111 111110 111100
  // give the bytes 0xff 0xef; "/" is outside that alphabet and fails at its own offset 0.
  EXPECT_EQ(outcome(base64_decode("_-8=", Alphabet::kUrl)), "= \xff\xef");
  EXPECT_EQ(outcome(base64_decode("/+8=", Alphabet::kUrl)),
            "error illegal base64 data at input byte 0");
}

// base64url_decode restores the padding from the length modulo 4 unless the text already ends in
// "="; a remainder of 1, as with the five symbols of "YWJjZ", has no completion and fails before
// any decoding.
TEST(GoBase64, TokenSegmentsGetTheirPaddingBack) {
  struct Case {
    std::string_view in;
    std::string want;
  } cases[] = {
      {"YQ", "= a"},      // two missing "="
      {"YWI", "= ab"},    // one missing "="
      {"YWJj", "= abc"},  // none missing
      {"YQ==", "= a"},    // padding kept as written
      {"_-8", "= \xff\xef"},
      {"YWJjZ", "error illegal base64url string"},  // no padding completes it
      {"YQ=", "error illegal base64 data at input byte 3"},
      {"eyJhbGciOiJIU^%zI1NiI+sInR5cCI6IkpXVCJ9", "error illegal base64 data at input byte 13"},
  };
  // Text ending in "=" is decoded as written, so "YQ=" fails at 3 as in the standard test; the
  // 39-symbol segment gets one "=" and then fails at "^", its byte 13.
  for (const auto& c : cases) EXPECT_EQ(outcome(base64url_decode(c.in)), c.want) << c.in;
}

// Checks both encoders against fixed outputs, then round-trips binary bytes (NUL, 0xff, 0xfe,
// 0x01, a space) through each encoder and its decoder.
TEST(GoBase64, EncodersRoundTrip) {
  // The length argument is needed so the string does not stop at the leading NUL byte.
  const std::string bytes("\x00\xff\xfe\x01 binary", 10);
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64url_encode("\xff\xef"), "_-8");
  EXPECT_EQ(*base64_decode(base64_encode(bytes), Alphabet::kStandard), bytes);
  EXPECT_EQ(*base64url_decode(base64url_encode(bytes)), bytes);
}

// Each case names the expected block type or none. With none, rest must still be the whole input;
// otherwise it must be what follows the END line.
TEST(GoPem, FindsTheFirstWellFormedBlock) {
  struct Case {
    std::string_view note;
    std::string_view in;
    std::optional<std::string> type;  // nothing: no block found
    std::string bytes;
    std::string rest;
  } cases[] = {
      {"plain", "-----BEGIN X-----\nYWJj\n-----END X-----\n", "X", "abc", ""},
      {"no final newline", "-----BEGIN X-----\nYWJj\n-----END X-----", "X", "abc", ""},
      {"text around", "junk\n-----BEGIN X-----\nYWJj\n-----END X-----\ntail", "X", "abc", "tail"},
      {"BEGIN inside a line", "junk-----BEGIN X-----\nYWJj\n-----END X-----\n", std::nullopt, "",
       ""},
      {"END of another type", "-----BEGIN X-----\nYWJj\n-----END Y-----\n", std::nullopt, "", ""},
      {"blanks after END", "-----BEGIN X-----\nYWJj\n-----END X----- \t\n", "X", "abc", ""},
      {"text after END", "-----BEGIN X-----\nYWJj\n-----END X----- z\n", std::nullopt, "", ""},
      {"headers", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nYWJj\n-----END X-----\n", "X",
       "abc", ""},
      {"header then END", "-----BEGIN X-----\nk: v\n-----END X-----\n", std::nullopt, "", ""},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", "X", "", ""},
      {"blanks in the body", "-----BEGIN X-----\nYW Jj\t\n-----END X-----\n", "X", "abc", ""},
      {"bad body skipped",
       "-----BEGIN X-----\nYWJ\n-----END X-----\n-----BEGIN Y-----\nYWJj\n-----END Y-----\n", "Y",
       "abc", ""},
      {"repeated BEGIN", "-----BEGIN A-----\n-----BEGIN X-----\nYWJj\n-----END X-----\n", "X",
       "abc", ""},
      {"CRLF", "-----BEGIN X-----\r\nYWJj\r\n-----END X-----\r\n\r\n", "X", "abc", "\r\n"},
      {"blank line after", "-----BEGIN X-----\nYWJj\n-----END X-----\n\n", "X", "abc", "\n"},
      {"four dashes", "-----BEGIN X----\nYWJj\n-----END X-----\n", std::nullopt, "", ""},
      {"empty", "", std::nullopt, "", ""},
      {"no END", "-----BEGIN X-----\nYWJj\n", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    std::string_view rest;
    auto block = pem_decode(c.in, &rest);
    ASSERT_EQ(block.has_value(), c.type.has_value()) << c.note;
    if (!block) {
      // pem_decode sets *rest to the whole input before searching and only moves it when a block
      // is returned.
      EXPECT_EQ(rest, c.in) << c.note;
      continue;
    }
    EXPECT_EQ(block->type, *c.type) << c.note;
    EXPECT_EQ(block->bytes, c.bytes) << c.note;
    // rest starts after the newline that ends the END line, so the CRLF case keeps the "\r\n" of
    // the blank line after it.
    EXPECT_EQ(rest, c.rest) << c.note;
  }
}

// Each segment between END markers is searched once for a BEGIN, so the work grows with the text
// length, not with the square of the marker count.
TEST(GoPem, ManyUnmatchedMarkersAreReadOnce) {
  // 200,000 END lines without a BEGIN: the search passes over each once.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "\n-----END X-----";
  std::string_view rest;
  EXPECT_FALSE(pem_decode(text, &rest));
}

// Unequal lengths return false at once, two empty views return true without calling CRYPTO_memcmp,
// and equal lengths compare every byte.
TEST(ConstantTimeEquality, ComparesBytesAndLengths) {
  EXPECT_TRUE(equal_constant_time("", ""));
  EXPECT_TRUE(equal_constant_time("abc", "abc"));
  EXPECT_FALSE(equal_constant_time("abc", "abd"));
  EXPECT_FALSE(equal_constant_time("abc", "ab"));
  // The explicit lengths keep the bytes after the embedded NUL, so only the third byte differs.
  EXPECT_FALSE(equal_constant_time(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::crypto::internal
