/*
 * Tests the string builtins strings.any_prefix_match, strings.any_suffix_match, count and split_n,
 * together with glob::quote_meta, mostly through case tables. Builtins called through call_json
 * take each operand as JSON text. outcome then yields either the JSON result or the error message
 * prefixed with the builtin's name, so one expected string covers both success and failure. count
 * and split_n are also called directly with C++ strings, and the split_n result is checked for an
 * error before it is compared.
 */
#include "opawasm/builtins/impls/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "opawasm/builtins/impls/glob.h"
#include "opawasm/builtins/impls/json_call_test_util.h"

namespace virelantix::opawasm::builtins::impls::strings {
namespace {

using nlohmann::json;
using test_support::call_json;
using test_support::outcome;

// Turns a C++ string into its JSON string literal for use as a call_json operand, e.g. q("a.b")
// gives "\"a.b\"".
std::string q(const std::string& s) { return json(s).dump(); }

// A result is true when any search text starts (or ends) with any base text. A bare string acts as
// a one-item list, as in "a/b/c" with "a/", and an empty list on either side gives false.
TEST(StringsAffixMatch, AnyTextStartsOrEndsWithAnyOther) {
  struct Case {
    std::string search, base;
    bool prefix, suffix;
  } cases[] = {
      {R"(["a/b/c","a/b/d","e/f/g"])", R"(["a/","d/"])", true, false},
      {R"(["a/b/c","a/b/d","e/f/g"])", R"(["f/","d/"])", false, false},
      {R"(["aa/bb/cc","aa/bb/dd"])", R"(["aa/b","e/f"])", true, false},
      {R"(["aa/bb/cc","aa/bb/dd"])", R"(["a/b","e/f"])", false, false},
      {R"("a/b/c")", R"("a/")", true, false},
      {R"("a/b/c")", R"(["x","b/c"])", false, true},
      {R"(["x.com","y.org"])", R"(".org")", false, true},
      {"[]", R"(["a"])", false, false},
      {R"(["a"])", "[]", false, false},
      // The empty text begins and ends every text.
      {R"(["abc"])", R"([""])", true, true},
      {R"("")", R"("")", true, true},
      // Endings are compared by bytes.
      {R"("caf\u00e9")", R"("\u00e9")", false, true},
  };
  // Both builtins run on the same operands, and the streamed operands identify which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call_json<&any_prefix_match>({c.search, c.base})),
              c.prefix ? "true" : "false")
        << c.search << " " << c.base;
    EXPECT_EQ(outcome(call_json<&any_suffix_match>({c.search, c.base})),
              c.suffix ? "true" : "false")
        << c.search << " " << c.base;
  }
}

// The search operand is checked first, and a non-text member is an error
// even after a match.
TEST(StringsAffixMatch, OperandsOfTheWrongKindFailWithOpasTexts) {
  // The expected texts leave out the builtin's name, which the loop prepends for each of the two
  // builtins.
  struct Case {
    std::string search, base, want;
  } cases[] = {
      {"1", R"("a")", "operand 1 must be one of {string, set, array} but got number"},
      {R"("a")", "{}", "operand 2 must be one of {string, set, array} but got object"},
      {R"(["a",null])", R"("a")",
       "operand 1 must be array of strings but got array containing null"},
      {R"(["a"])", R"(["a",1])",
       "operand 2 must be array of strings but got array containing number"},
      {"true", "[1]", "operand 1 must be one of {string, set, array} but got boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call_json<&any_prefix_match>({c.search, c.base})),
              "strings.any_prefix_match: " + c.want);
    EXPECT_EQ(outcome(call_json<&any_suffix_match>({c.search, c.base})),
              "strings.any_suffix_match: " + c.want);
  }
}

// Matches do not overlap, so "11111" holds "11" twice, not four times. An empty substring matches
// between characters: "dummy" (5 bytes) gives 6, and the two two-byte é characters give 3, not 5.
TEST(StringsCount, CountsNonOverlappingOccurrences) {
  struct Case {
    std::string search, substring;
    int64_t want;
  } cases[] = {
      {"cheese", "e", 3},
      {"hello hello hello world", "hello", 3},
      {"dummy", "x", 0},
      {"dummy", "", 6},
      {"", "", 1},
      {"", "x", 0},
      {"11111", "11", 2},
      {"11111", "11111", 1},
      {"\u00e9\u00e9", "", 3},
  };
  // In the long case a naive search would make about 150000 comparisons at each of 150000 starting
  // points.
  for (const auto& c : cases) EXPECT_EQ(count(c.search, c.substring), c.want) << c.search;
  // Linear however the texts are built.
  EXPECT_EQ(count(std::string(300000, 'a'), std::string(150000, 'a') + "b"), 0);
}

// A positive n keeps the first n parts and a negative n keeps the last |n|. Zero keeps none, and a
// size beyond the part count keeps all of them, even at INT64_MIN. An empty delimiter splits by
// UTF-8 character, and a trailing delimiter leaves an empty last part.
TEST(StringsSplitN, FirstOrLastNParts) {
  struct Case {
    std::string value, delimiter;
    int64_t n;
    std::vector<std::string> want;
  } cases[] = {
      {"a.b.c.d", ".", 2, {"a", "b"}},
      {"a.b.c.d", ".", 1, {"a"}},
      {"a.b.c.d", ".", 4, {"a", "b", "c", "d"}},
      {"a.b.c.d", ".", 10, {"a", "b", "c", "d"}},
      {"a.b.c.d", ".", 0, {}},
      {"a.b.c.d", ".", -2, {"c", "d"}},
      {"a.b.c.d", ".", -1, {"d"}},
      {"a.b.c.d", ".", -4, {"a", "b", "c", "d"}},
      {"a.b.c.d", ".", -10, {"a", "b", "c", "d"}},
      {"abc", ".", 2, {"abc"}},
      {"abc", ".", -2, {"abc"}},
      {"", ".", 2, {""}},
      {"abc", "", 2, {"a", "b"}},
      {"abc", "", -2, {"b", "c"}},
      {"\u00e9\u00e8x", "", 2, {"\u00e9", "\u00e8"}},
      {"a::b::", "::", 5, {"a", "b", ""}},
      {"a.b", ".", INT64_MAX, {"a", "b"}},
      {"a.b", ".", INT64_MIN, {"a", "b"}},
  };
  // ASSERT stops at the first failing call and prints its error message, since *r would not be
  // valid after a failure.
  for (const auto& c : cases) {
    auto r = split_n(c.value, c.delimiter, c.n);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want) << c.value << " " << c.n;
  }
  // The count is any number without a fraction, as the reference reads it.
  EXPECT_EQ(outcome(call_json<&split_n>({q("a.b.c"), q("."), "2.0"})), R"(["a","b"])");
  // 2.0 is accepted as 2 above, while 1.5 is rejected because it has a fraction.
  EXPECT_EQ(outcome(call_json<&split_n>({q("a.b"), q("."), "1.5"})),
            "strings.split_n: operand 3 must be integer number but got floating-point number");
  EXPECT_EQ(outcome(call_json<&split_n>({q("a.b"), q("."), R"("1")"})),
            "strings.split_n: operand 3 must be number but got string");
}

TEST(GlobQuoteMeta, EscapesEveryGlobMetaCharacter) {
  EXPECT_EQ(glob::quote_meta("*.github.com"), "\\*.github.com");
  EXPECT_EQ(glob::quote_meta("a?[b]{c,d}\\e.f-!"), "a\\?\\[b\\]\\{c,d\\}\\\\e.f-!");
  EXPECT_EQ(glob::quote_meta(""), "");
  EXPECT_EQ(glob::quote_meta("\u00e9*"), "\u00e9\\*");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::strings
