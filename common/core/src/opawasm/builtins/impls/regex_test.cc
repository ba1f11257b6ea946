/*
 * Table-driven tests for the regex built-ins split, find_n, replace, template_match and
 * globs_match. Each call goes through call_json with JSON-encoded arguments, and the result is
 * compared as parsed JSON or as exact text. The match tables pin Go's rules for regexp results:
 * matches are non-overlapping, an empty match that abuts the previous match is skipped, and
 * empty-width matches fall only between UTF-8 characters. Other tests fix the exact error texts
 * for bad patterns, wrongly typed arguments, non-integral counts, bad delimiters and malformed
 * globs. The rest check the bounds on replacement size and on glob comparison work.
 */
#include "opawasm/builtins/impls/regex.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"

namespace virelantix::opawasm::builtins::impls::regex {
namespace {

using nlohmann::json;
using test_support::call_json;
using test_support::outcome;

// Turns s into a JSON string literal with its quotes and escapes, which is the form call_json
// takes for a string argument; q("a") gives the four characters "a" with its quotes, and q("[")
// gives "[" with its quotes.
std::string q(const std::string& s) { return json(s).dump(); }

// Go's "all matches": successive, non-overlapping, and an empty match that
// abuts the previous match is skipped; ^ and \b see the whole text.
TEST(RegexSplit, CutsAtEveryMatchAsGoDoes) {
  // One split case: the pattern, the text it cuts and the expected JSON array of pieces, written
  // as raw JSON text.
  struct Case {
    std::string pattern, value, want;
  } cases[] = {
      {"^[a-z]+\\[[0-9]+\\]$", "", R"([""])"},
      {"^[a-z]+", "foobar baz", R"(["", " baz"])"},
      {"[a-z]+$", "foobar baz", R"(["foobar ", ""])"},
      {"^[a-z]+$", "foobar baz", R"(["foobar baz"])"},
      {"^[a-z ]+$", "foobar baz", R"(["", ""])"},
      {"a", "banana", R"(["b", "n", "n", ""])"},
      {"z+", "pizza", R"(["pi", "a"])"},
      {"", "abc", R"(["a", "b", "c"])"},
      {"", "", "[]"},
      {"x*", "axb", R"(["a", "b"])"},
      {"", "h\u00e9\u20acx", R"(["h", "\u00e9", "\u20ac", "x"])"},
      {"\\b", "ab cd", R"(["ab", " ", "cd"])"},
      {"(?i)B", "abcBd", R"(["a", "c", "d"])"},
      // Go's own spelling of a named group, and "(?<" where it is no group.
      {"(?<n>a)", "bab", R"(["b", "b"])"},
      {"[(?<]", "a(b", R"(["a", "b"])"},
      {"[]a]", "x]yaz", R"(["x", "y", "z"])"},
      {"[[:alpha:]]", "1a2", R"(["1", "2"])"},
      {"\\Q(?<\\E", "a(?<b", R"(["a", "b"])"},
      // Empty-width matches fall only between characters, never inside one.
      {"\\B", "a\u00e9\u65e5\U0001F600b", R"(["a\u00e9", "\u65e5", "\ud83d\ude00b"])"},
  };
  // Both sides are parsed before comparing, so spacing and escapes in want do not matter; for
  // example "z+" on "pizza" matches "zz" at bytes 2..4, which leaves "pi" before it and "a" after
  // it.
  for (const auto& c : cases) {
    auto r = call_json<&split>({q(c.pattern), q(c.value)});
    ASSERT_TRUE(r) << c.pattern << ": " << r.error().message();
    EXPECT_EQ(json::parse(*r), json::parse(c.want)) << c.pattern << " on " << c.value;
  }
}

// A negative n returns every match, 0 returns none, and a positive n keeps the first n; "a." on
// "paranormal" finds "ar", "an" and "al", so n=2 stops after "an" and n=-7 behaves like -1.
TEST(RegexFindN, ReturnsTheFirstNMatches) {
  struct Case {
    std::string pattern, value;
    int64_t n;
    std::string want;
  } cases[] = {
      {"a.", "paranormal", -1, R"(["ar", "an", "al"])"},
      {"a.", "paranormal", 2, R"(["ar", "an"])"},
      {"a.", "paranormal", 0, "[]"},
      {"a.", "paranormal", -7, R"(["ar", "an", "al"])"},
      {"^a.", "abacadaeaf", -1, R"(["ab"])"},
      {".$", "abacadaeaf", -1, R"(["f"])"},
      {"[abcdef]{2}", "abacadaeaf", -1, R"(["ab", "ac", "ad", "ae", "af"])"},
      {"bork", "paranormal", -1, "[]"},
      {"x*", "axxb", -1, R"(["", "xx", ""])"},
      {"", "ab", -1, R"(["", "", ""])"},
      {"\\p{Greek}+", "a\u03b1\u03b2b\u03b3", -1, R"(["\u03b1\u03b2", "\u03b3"])"},
      {"\\B", "a\u00e9\u65e5\U0001F600b", -1, R"(["", ""])"},
      {"\\B|b", "a\u00e9b", -1, R"(["b"])"},
  };
  // The count goes in as a bare JSON number, not as a string, because find_n's third operand must
  // be a number.
  for (const auto& c : cases) {
    auto r = call_json<&find_n>({q(c.pattern), q(c.value), std::to_string(c.n)});
    ASSERT_TRUE(r) << c.pattern << ": " << r.error().message();
    EXPECT_EQ(json::parse(*r), json::parse(c.want)) << c.pattern << " " << c.n;
  }
}

// Every match is replaced by the template after $-expansion. For "-wy-wxxy-" with "w(x*)y", both
// "wy" and "wxxy" become "0" and the dashes stay. In the long Expand case, ${first} gives a, $2
// gives b, $$ gives $, and $3 and $x give nothing because no such groups exist; ${1}z gives "az",
// $1z names the missing group "1z" and gives nothing, and the unmatched "c" follows.
TEST(RegexReplace, ReplacesEveryMatchExpandingGroups) {
  struct Case {
    std::string s, pattern, value, want;
  } cases[] = {
      {"-wy-wxxy-", "w(x*)y", "0", "-0-0-"},
      {"foo", "(foo)", "$1$1", "foofoo"},
      {"foo", "^[a-z]", "F", "Foo"},
      {"foo", "^[a-z]$", "F", "foo"},
      {"foo", "^[a-z]+$", "M", "M"},
      {"foo", "[a-z]$", "F", "foF"},
      {"foo", "x[a-z]$", "F", "foo"},
      {"foo bar", "[a-z]", "_", "___ ___"},
      {"foo barx", "[a-z]{3}", "_", "_ _x"},
      {"foo barx", "[a-z]{2}", "_", "_o __"},
      {"abc", "x*", "-", "-a-b-c-"},
      {"baaac", "a*", "-", "-b-c-"},
      {"h\u00e9", "", ".", ".h.\u00e9."},
      // Expand: named and numbered groups, $$, missing groups, names that
      // run on ($1z is the group "1z"), and a "$" that starts no name.
      {"abc", "(?P<first>a)(b)", "${first}-$2-$$-$3-$x-${1}z-$1z", "a-b-$---az-c"},
      {"ab", "(a)", "$", "$b"},
      {"ab", "(a)", "${1", "${1b"},
      {"ab", "(a)", "$-", "$-b"},
      {"ab", "(a)", "$01|$00|${0}", "||ab"},
      {"ab", "(a)", "$\u00e9", "b"},
      {"ab", "(a)|(x)", "[$2]", "[]b"},
      {"ab", "(?<n>a)", "[${n}]", "[a]b"},
      {"a\u00e9\u65e5\U0001F600b", "\\B", "-", "a\u00e9-\u65e5-\U0001F600b"},
      {"\u00e9\u00e9", "\\B", "-", "-\u00e9-\u00e9-"},
  };
  // want is a plain std::string, so the parsed result must be a JSON string that equals it
  // exactly.
  for (const auto& c : cases) {
    auto r = call_json<&replace>({q(c.s), q(c.pattern), q(c.value)});
    ASSERT_TRUE(r) << c.pattern << ": " << r.error().message();
    EXPECT_EQ(json::parse(*r), c.want) << c.s << " " << c.pattern << " " << c.value;
  }
}

// Every message starts with the built-in's name and then Go's parse error with the offending
// fragment in backquotes; successful calls here compare as their JSON text, so one column holds
// both kinds of outcome.
TEST(RegexFamily, InvalidPatternsFailWithGoTexts) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {outcome(call_json<&split>({q("["), q("a")})),
       "regex.split: error parsing regexp: missing closing ]: `[`"},
      {outcome(call_json<&find_n>({q("a(b"), q("a"), "1"})),
       "regex.find_n: error parsing regexp: missing closing ): `a(b`"},
      {outcome(call_json<&replace>({q("foo"), q("["), q("$1")})),
       "regex.replace: error parsing regexp: missing closing ]: `[`"},
      {outcome(call_json<&split>({q("a**"), q("a")})),
       "regex.split: error parsing regexp: invalid nested repetition operator: `**`"},
      {outcome(call_json<&split>({q("x{1001}"), q("a")})),
       "regex.split: error parsing regexp: invalid repeat count: `{1001}`"},
      {outcome(call_json<&split>({q("\\8"), q("a")})),
       "regex.split: error parsing regexp: invalid escape sequence: `\\8`"},
      // RE2's "any byte" escape can cut a character in two; Go refuses it.
      {outcome(call_json<&split>({q("a\\C"), q("a\u00e9")})),
       "regex.split: error parsing regexp: invalid escape sequence: `\\C`"},
      {outcome(call_json<&split>({q("\\\\C"), q("a\\Cb")})), R"(["a","b"])"},
      {outcome(call_json<&split>({q("(?<=a)"), q("a")})),
       "regex.split: error parsing regexp: invalid named capture: `(?<=a)`"},
      {outcome(call_json<&split>({q("(?<n"), q("a")})),
       "regex.split: error parsing regexp: invalid named capture: `(?<n`"},
      {outcome(call_json<&split>({q("\\Q\\C\\E"), q("a\\Cb")})), R"(["a","b"])"},
  };
  // These calls are all made while the table is built; the loop only compares the recorded
  // strings.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A JSON number where a string is expected, and null as a replace template, fail before any
// pattern is compiled, with a message that names the argument's position.
TEST(RegexFamily, ArgumentsOfTheWrongKindAreConversionErrors) {
  EXPECT_EQ(outcome(call_json<&split>({"1", q("a")})), "failed to convert first argument");
  EXPECT_EQ(outcome(call_json<&replace>({q("a"), q("a"), "null"})),
            "failed to convert third argument");
}

// The count is read as the policy language reads an integer: any number
// without a fraction, however it is spelled.
TEST(RegexFindN, CountIsAnyIntegralNumber) {
  // Each n is raw JSON text: "2.0" and "-1.0" count as integers, while "1.5", "1e30", a quoted
  // string and null are refused with the operand's kind in the message.
  struct Case {
    std::string n, want;
  } cases[] = {
      {"2", R"(["a","a"])"},
      {"2.0", R"(["a","a"])"},
      {"-1.0", R"(["a","a","a"])"},
      {"1.5", "regex.find_n: operand 3 must be integer number but got floating-point number"},
      {"1e30", "regex.find_n: operand 3 must be integer number but got floating-point number"},
      {"\"2\"", "regex.find_n: operand 3 must be number but got string"},
      {"null", "regex.find_n: operand 3 must be number but got null"},
  };
  // The pattern "a" over "aaa" has three matches, so -1.0 returns all three and 2 returns two.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(call_json<&find_n>({q("a"), q("aaa"), c.n})), c.want) << c.n;
}

// One match of a long text, written many times by the template: the result
// is refused once it outgrows the inputs by the output limit.
TEST(RegexReplace, ResultThatOutgrowsTheInputsFails) {
  // One match of 4096 bytes, copied 5000 times by the template, makes 20,480,000 bytes of output,
  // while all three inputs come to roughly 14,100 bytes; the excess is above 16,777,216.
  const std::string s(4096, 'x');
  std::string value;
  // Each "$0" expands to the whole match; the template alone is 10,000 bytes.
  for (int i = 0; i < 5000; ++i) value += "$0";
  auto r = call_json<&replace>({q(s), q("^.*$"), q(value)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "regex.replace: result exceeds the input by more than 16777216 bytes");
  // Just within: the same template over a shorter text.
  auto ok = call_json<&replace>({q(std::string(1000, 'x')), q("^.*$"), q(value)});
  ASSERT_TRUE(ok) << ok.error().message();
  // 1000 bytes times 5000 copies is 5,000,000 bytes, well inside the limit.
  EXPECT_EQ(json::parse(*ok).get<std::string>().size(), 5000000u);
}

// Linear-time matching: a pattern that backtracking engines take
// exponential time over answers at once.
TEST(RegexFamily, PathologicalPatternMatchesInLinearTime) {
  // Thirty optional "a?" followed by thirty required "a" can match thirty a's only when every "a?"
  // matches empty, so the single match is the whole text.
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "a?";
  pattern += std::string(30, 'a');
  // "-1" asks for every match; only one exists because the match takes the whole text.
  auto r = call_json<&find_n>({q(pattern), q(std::string(30, 'a')), "-1"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::parse(*r), json::parse("[\"" + std::string(30, 'a') + "\"]"));
}

// Only the parts inside the open and close delimiters are regular expressions; the result text is
// the JSON boolean "true" or "false".
TEST(RegexTemplateMatch, MatchesLiteralTextWithDelimitedExpressions) {
  struct Case {
    std::string pattern, value, open, close;
    bool want;
  } cases[] = {
      {"urn:foo:{.*}", "urn:foo:bar:baz", "{", "}", true},
      {"urn:foo:<.*>", "urn:foo:bar:baz", "<", ">", true},
      {"urn:foo:{[a-z]+}", "urn:foo:BAR", "{", "}", false},
      {"urn:{[a-z]+}:{[0-9]+}", "urn:ab:12", "{", "}", true},
      {"urn:{[a-z]+}:{[0-9]+}", "urn:ab:12x", "{", "}", false},
      // Text outside the delimiters is literal.
      {"a.b{[0-9]}", "axb1", "{", "}", false},
      {"a.b{[0-9]}", "a.b1", "{", "}", true},
      // Delimiters nest, so the expression may use them itself.
      {"{a{1,2}}", "aa", "{", "}", true},
      {"{a{1,2}}", "aaa", "{", "}", false},
      // Alternatives stay inside their part.
      {"x{a|b}y", "xby", "{", "}", true},
      {"x{a|b}y", "a", "{", "}", false},
  };
  // The four arguments are passed in order: pattern, value, start delimiter, end delimiter.
  for (const auto& c : cases) {
    auto r = call_json<&template_match>({q(c.pattern), q(c.value), q(c.open), q(c.close)});
    ASSERT_TRUE(r) << c.pattern << ": " << r.error().message();
    EXPECT_EQ(*r, c.want ? "true" : "false") << c.pattern << " on " << c.value;
  }
}

// A delimiter must be exactly one character, braces must balance, and a bad expression inside them
// fails with the regexp parse error.
TEST(RegexTemplateMatch, RefusesBadDelimitersAndParts) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"{abc", "x", "{", "}"}, R"(regex.template_match: unbalanced braces in "{abc")"},
      {{"abc}", "x", "{", "}"}, R"(regex.template_match: unbalanced braces in "abc}")"},
      {{"a", "a", "{{", "}"},
       "regex.template_match: start delimiter has to be exactly one character long but is 2 long"},
      // OPA reports the start delimiter's length for the end delimiter too.
      {{"a", "a", "{", ""},
       "regex.template_match: end delimiter has to be exactly one character long but is 1 long"},
      {{"{[}", "x", "{", "}"},
       "regex.template_match: error parsing regexp: missing closing ]: `[$`"},
  };
  // outcome yields the error message for the failing cases, so the table holds only the expected
  // texts.
  for (const auto& c : cases) {
    auto r = call_json<&template_match>({q(c.args[0]), q(c.args[1]), q(c.args[2]), q(c.args[3])});
    EXPECT_EQ(outcome(r), c.want);
  }
}

// The intersection rule's own expectations, and OPA's cases for it.
TEST(RegexGlobsMatch, DecidesAsOpasIntersectionRule) {
  // Two globs made of literals, ".", classes and the flags "*" and "+" are compared for whether
  // some string matches both; for example "b.*" and "bar" are true, while "[a-z]+" and "[0-9]*"
  // share nothing.
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"a.a.[0-9]+z", ".b.b2359825792*594823z", true},
      {"[a-z]+", "[0-9]*", false},
      {"b.*", "bar", true},
      {"[a-z]+\\[[0-9]+\\]", "foo\\[1\\]", true},
      {"[a-z]+\\[[0-9]+\\]", "foo[\"bar\"]", false},
      {"abcd", "abcd", true},
      {"abcd", "....", true},
      {"abcd", "[a-d]*", true},
      {"pqrs", "pq.s", true},
      {".*", "asdklfj", true},
      {"d*", "[abcd][abcd]", true},
      {"d*", "d[a-z]+", true},
      {"d*", "[d]*", true},
      {"[a-p]+", "[p-z]+", true},
      {"[a-p]+", "abcdefgh*", true},
      {"abcd[a-c]z+", "abcd[b-d][yz]*", true},
      {"abcd[a-c]z+", "abcdazzzz", true},
      {".*\\\\", "asdfasdf\\\\", true},
      {".a.a", "b.b.", true},
      {".*.*.*.*.*.*.*.*.*.*.*.*.*.*.*", ".*.*.*.*.*.*.*.*.*.*.*", true},
      {"foo.*bar", "fooalkdsjfbar", true},
      {"[ab]+c", "[bc]*", true},
      {"abcd", "abcdla", false},
      {"[a-d]+", "p+", false},
      {"[a-d]+", "[e-f]+", false},
      {"[0-9]*", ".\\*", false},
      {"mamama.*", "dadada.*", false},
      {".*mamama", ".*nanana", false},
      {".xyz.", ".*pqr.*", false},
      {"ab+", "abc", false},
      {".*.*.*.*f", ".*.*.*.*g", false},
      {".*", "", false},
      {"", "", true},
      // A class that holds nothing still matches "." under the rule.
      {"[]", ".", true},
      {"[]", "a", false},
      // Flagged neighbours merge: a*a+ is a+.
      {"a*a+", "a", true},
      {"\u00e9+", "[\u00e0-\u00ea]", true},
  };
  // A true or false answer must come back as the bare JSON text "true" or "false".
  for (const auto& c : cases) {
    auto r = call_json<&globs_match>({q(c.a), q(c.b)});
    ASSERT_TRUE(r) << c.a << " / " << c.b << ": " << r.error().message();
    EXPECT_EQ(*r, c.want ? "true" : "false") << c.a << " / " << c.b;
  }
}

// Each message gives the glob, a position and a reason, followed by the rule's fixed suffix.
TEST(RegexGlobsMatch, InvalidGlobsFailWithTheRulesTexts) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"pqrs]", "[a-b]+",
       "input:pqrs], pos:5, set-close ']' with no preceding '[': the input provided is invalid"},
      {"a", "+a",
       "input:+a, pos:1, flag '+' must be preceded by a non-flag: the input provided is "
       "invalid"},
      {"a+*", "a",
       "input:a+*, pos:3, flag '*' must be preceded by a non-flag: the input provided "
       "is invalid"},
      {"[b-a]", "a",
       "input:[b-a], pos:4, range is out of order: 'a' comes before 'b' in Unicode: "
       "the input provided is invalid"},
      {"[-a]", "a",
       "input:[-a], pos:2, range character '-' must be preceded by a Unicode "
       "character: the input provided is invalid"},
      {"[a-", "a",
       "input:[a-, pos:3, range character '-' must be followed by a Unicode "
       "character: the input provided is invalid"},
      {"[a-]", "a",
       "input:[a-], pos:3, range character '-' must be followed by a Unicode "
       "character: the input provided is invalid"},
      {"[a-]]", "a",
       "input:[a-]], pos:4, range character '-' cannot be followed by a special "
       "symbol: the input provided is invalid"},
      {"[ab", "a", "input:[ab, pos:3, found [ without matching ]: the input provided is invalid"},
      {"a\\", "a",
       "input:a\\, pos:1, input ends with a \\ (escape) character: the input "
       "provided is invalid"},
      {"a", "[\u00e9",
       "input:[\u00e9, pos:2, found [ without matching ]: the input provided is "
       "invalid"},
  };
  // The loop adds the built-in's name as a prefix, so the table holds only the rule's own text.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(call_json<&globs_match>({q(c.a), q(c.b)})), "regex.globs_match: " + c.want);
}

// The rule takes time exponential in the flags; here its answers are
// remembered per pair of suffixes, too many flags fail at once, and a pair
// that would need too many steps fails with a clear text instead of hanging.
TEST(RegexGlobsMatch, HostileGlobsAreBounded) {
  // Repeats s n times; rep("a*b", 2) is "a*ba*b".
  const auto rep = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Three hundred copies of "a*b" carry 300 stars, above the cap of 256 flags across both globs,
  // so the call fails before any comparison starts.
  EXPECT_EQ(outcome(call_json<&globs_match>({q(rep("a*b", 300)), q("ab")})),
            "regex.globs_match: more than 256 \"*\" and \"+\" in the two globs");
  // A hundred stars over fifty thousand tokens: answered, not explored
  // path by path.
  EXPECT_EQ(outcome(call_json<&globs_match>(
                {q("x" + rep(".*a", 100) + "z"), q("x" + rep(".", 50000) + "z")})),
            "true");
  // With 120 stars against 20,000 classes and a "d+" that no star can absorb, the search needs
  // more steps than its allowance and ends with an error rather than an answer.
  EXPECT_EQ(outcome(call_json<&globs_match>(
                {q("x" + rep("a*b*", 60) + "cz"), q("x" + rep("[ab]", 20000) + "d+z")})),
            "regex.globs_match: globs too complex to compare");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::regex
