/*
 * Tests semver.compare and semver.is_valid by direct calls, by calls through the JSON adapter, and
 * through internal::parse. OrderTable checks each pair in both argument orders, so a correct
 * result must flip sign when swapped; PrecedenceChains checks every pair of a sorted list.
 * ErrorTexts pins the exact parser message for each malformed text in both argument positions and
 * checks is_valid refuses it, and AcceptedTexts covers edge forms the grammar allows.
 */
#include "opawasm/builtins/impls/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"

namespace virelantix::opawasm::builtins::impls::semver {
namespace {

// One call through the runtime's adapter, as a compiled policy makes it.
template <auto F>
std::string call(std::vector<std::string_view> args) {
  // outcome renders either the result as JSON text or the outermost error message, so tests
  // compare one string.
  return test_support::outcome(test_support::call_json<F>(std::move(args)));
}

struct OrderCase {
  std::string a;
  std::string b;
  int expected;
};

TEST(SemverCompare, OrderTable) {
  const OrderCase cases[] = {
      {"1.2.3", "1.2.3", 0},
      {"1.2.3", "1.2.4", -1},
      {"2.0.0", "10.0.0", -1},
      {"1.10.0", "1.9.0", 1},
      {"1.0.0-9", "1.0.0-10", -1},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},
      {"1.0.0-99999999999999999999999", "1.0.0-99999999999999999999998", 1},
      {"1.0.0-alpha", "1.0.0-alpha", 0},
      {"1.0.0-1", "1.0.0-a", -1},
      {"1.0.0--", "1.0.0-0a", -1},
      {"1.0.0-A", "1.0.0-a", -1},
      {"1.0.0-rc.1+zzz", "1.0.0", -1},
      {"1.0.0+build.1", "1.0.0+build.2", -1},
      {"1.0.0", "1.0.0+anything", -1},
      {"1.0.0+5", "1.0.0+05", -1},
      {"1.0.0+a.1", "1.0.0+a", 1},
      {"1.0.0+1", "1.0.0+a", -1},
      {"1.0.0+x", "1.0.0+x", 0},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
      {"0.0.0", "0.0.0-0", 1},
  };
  for (const auto& c : cases) {
    auto got = compare(c.a, c.b);
    ASSERT_TRUE(got.has_value()) << c.a << " vs " << c.b << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.a << " vs " << c.b;
    // Every case is also run swapped and must give the negated result.
    auto reverse = compare(c.b, c.a);
    ASSERT_TRUE(reverse.has_value());
    EXPECT_EQ(*reverse, -c.expected) << c.b << " vs " << c.a;
  }
}

// Every earlier member of each chain orders before every later one.
TEST(SemverCompare, PrecedenceChains) {
  // Each chain is checked over all pairs i < j in both directions; eight members give 28 pairs and
  // 56 checks.
  const std::vector<std::vector<std::string>> chains = {
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      // Build metadata numbers: by value, then fewer leading zeros first.
      {"1.0.0+0", "1.0.0+00", "1.0.0+1", "1.0.0+01", "1.0.0+001", "1.0.0+2", "1.0.0+02",
       "1.0.0+10"},
  };
  for (const auto& chain : chains) {
    for (size_t i = 0; i < chain.size(); ++i) {
      for (size_t j = i + 1; j < chain.size(); ++j) {
        EXPECT_EQ(compare(chain[i], chain[j]).value(), -1) << chain[i] << " < " << chain[j];
        EXPECT_EQ(compare(chain[j], chain[i]).value(), 1) << chain[j] << " > " << chain[i];
      }
    }
  }
}

struct ErrorCase {
  std::string text;
  std::string message;
};

TEST(SemverParse, ErrorTexts) {
  // "1.2" reports the minor number, not the patch, because the missing dot after minor is the
  // failure; later entries pin the quoting done by base::char_literal for quotes, backslash,
  // control bytes and multi-byte characters.
  const ErrorCase cases[] = {
      {"", "empty string, expected a semver version"},
      {"1", "unexpected end of input while parsing major version number"},
      {"1.", "unexpected end of input while parsing minor version number"},
      {"1.2", "unexpected end of input while parsing minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {"=1.2.3", "unexpected character '=' while parsing major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1.x.3", "unexpected character 'x' while parsing minor version number"},
      {"1.2.x", "unexpected character 'x' while parsing patch version number"},
      {"1a.2.3", "unexpected character 'a' after major version number"},
      {"1.2-3.4", "unexpected character '-' after minor version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"1.0.0-a+b+c", "unexpected character '+' after build metadata"},
      {"1.0.0-a b", "unexpected character ' ' after pre-release identifier"},
      {"01.0.0", "invalid leading zero in major version number"},
      {"00.0.0", "invalid leading zero in major version number"},
      {"1.01.0", "invalid leading zero in minor version number"},
      {"1.0.01", "invalid leading zero in patch version number"},
      {"1.0.0-01", "invalid leading zero in pre-release identifier"},
      {"1.0.0-a.00", "invalid leading zero in pre-release identifier"},
      {"18446744073709551616.0.0", "value of major version number exceeds UINT64_MAX"},
      {"1.99999999999999999999.0", "value of minor version number exceeds UINT64_MAX"},
      {"1.0.18446744073709551620", "value of patch version number exceeds UINT64_MAX"},
      {"1.0.0-", "empty identifier segment in pre-release identifier"},
      {"1.0.0-.a", "empty identifier segment in pre-release identifier"},
      {"1.0.0-a..b", "empty identifier segment in pre-release identifier"},
      {"1.0.0-a.", "empty identifier segment in pre-release identifier"},
      {"1.0.0-+b", "empty identifier segment in pre-release identifier"},
      {"1.0.0+", "empty identifier segment in build metadata"},
      {"1.0.0+a..b", "empty identifier segment in build metadata"},
      // The first failing segment, left to right, is the one reported.
      {"1.0.0-a..01", "empty identifier segment in pre-release identifier"},
      {"1.0.0-01..a", "invalid leading zero in pre-release identifier"},
      // Quoting of the character found.
      {"1.2.3\xC3\xA9", "unexpected character '\xC3\xA9' after patch version number"},
      {"1.0.0-\xC3\xA9", "empty identifier segment in pre-release identifier"},
      {"1.2.3'", "unexpected character '\\'' after patch version number"},
      {"1.2.3\"", "unexpected character '\"' after patch version number"},
      {"1.2.3\\", "unexpected character '\\\\' after patch version number"},
      {std::string("1.2.3\0", 6), "unexpected character '\\0' after patch version number"},
      {"1.2.3\t", "unexpected character '\\t' after patch version number"},
      {"1.2.3\n", "unexpected character '\\n' after patch version number"},
      {"1.2.3\r", "unexpected character '\\r' after patch version number"},
      {"1.2.3\x1b", "unexpected character '\\u{1b}' after patch version number"},
      {"1.2.3\x7f", "unexpected character '\\u{7f}' after patch version number"},
      {"1.2.3~", "unexpected character '~' after patch version number"},
      // U+0301 combining acute accent extends a grapheme; U+200B is a format
      // character; U+00A0 is a space other than U+0020.
      {"1.2.3\xCC\x81", "unexpected character '\\u{301}' after patch version number"},
      {"1.2.3\xE2\x80\x8B", "unexpected character '\\u{200b}' after patch version number"},
      {"1.2.3\xC2\xA0", "unexpected character '\\u{a0}' after patch version number"},
      {"\xF0\x9F\x98\x80",
       "unexpected character '\xF0\x9F\x98\x80' while parsing major version number"},
  };
  // Each bad text is tried as both first and second argument against a valid "1.0.0"; a null cause
  // shows the parser message is not wrapped.
  for (const auto& c : cases) {
    EXPECT_FALSE(is_valid(c.text)) << c.text;
    auto got = compare(c.text, "1.0.0");
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.message) << c.text;
    EXPECT_EQ(got.error().cause(), nullptr);
    auto second = compare("1.0.0", c.text);
    ASSERT_FALSE(second.has_value()) << c.text;
    EXPECT_EQ(second.error().message(), c.message) << c.text;
  }
}

TEST(SemverCompare, FirstMalformedArgumentIsReported) {
  // Both texts are malformed; a is parsed first, so its error wins.
  auto got = compare("1.2", "v1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unexpected end of input while parsing minor version number");
}

TEST(SemverIsValid, AcceptedTexts) {
  // Build metadata may keep leading zeros ("+01"), "0a" passes because it is not all digits, and
  // "-" alone is a valid identifier.
  for (const char* text :
       {"0.0.0", "1.0.0-x-y-z.--", "1.0.0-alpha+001", "1.0.0+01", "1.0.0-0", "1.0.0-0a",
        "18446744073709551615.18446744073709551615.18446744073709551615",
        "1.0.0-alpha.1+build.5.sha-0abc", "1.0.0+-", "1.0.0-a.0.b"}) {
    EXPECT_TRUE(is_valid(text)) << text;
  }
}

TEST(SemverAdapter, ArgumentsAndResults) {
  // Results reach policies as JSON integers; non-string arguments are refused by the adapter
  // before compare runs.
  EXPECT_EQ(call<&compare>({R"("1.2.3")", R"("1.2.4")"}), "-1");
  EXPECT_EQ(call<&compare>({R"("1.10.0")", R"("1.9.0")"}), "1");
  EXPECT_EQ(call<&compare>({R"("1.0.0")", R"("1.0.0")"}), "0");
  EXPECT_EQ(call<&compare>({R"("v1")", R"("1.0.0")"}),
            "unexpected character 'v' while parsing major version number");
  EXPECT_EQ(call<&compare>({R"("1.0.0")", "1"}), "failed to convert second argument");
  EXPECT_EQ(call<&is_valid>({R"("1.0.0-alpha+001")"}), "true");
  EXPECT_EQ(call<&is_valid>({R"("01.0.0")"}), "false");
  EXPECT_EQ(call<&is_valid>({"1"}), "failed to convert first argument");
  EXPECT_EQ(call<&is_valid>({}), "invalid arguments");
}

TEST(SemverParse, Components) {
  // Pre-release and build keep their dot-joined text, including the leading zero in "02".
  auto v = internal::parse("1.22.333-rc.1+b.02");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "b.02");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::semver
