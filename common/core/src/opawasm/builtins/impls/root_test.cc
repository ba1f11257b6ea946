/*
 * Tests the "sprintf", "indexof_n" and "trace" builtins by checking either the exact result text
 * or the exact error message for each case. Most sprintf tests are tables of Ok or Err cases run
 * by expect_ok and expect_err, which parse a JSON array literal with nlohmann::json, so the JSON
 * reader decides whether a number is unsigned, negative or double. Later tests go through
 * call_json, which takes JSON argument texts, and outcome, which turns the result or the outermost
 * error into one string. Together the tables cover refused value kinds, format parse errors, each
 * notation, the size bounds and character-counted searching.
 */
#include "opawasm/builtins/impls/root.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"

namespace virelantix::opawasm::builtins::impls {
namespace {

// The header gives this one message for every failure after the values are converted, so the
// parse, kind and size tables below all expect it.
constexpr const char* kFailed = "failed to call printf";

// get<array_t> throws on a non-array literal instead of reaching sprintf, so every table entry
// must be a JSON array. The reader picks number kinds here: "[1]" holds an integer and "[1.0]" a
// double, which is why "%f" with [1] fails while [1.0] succeeds.
Result<std::string> format_with(const std::string& format, const char* values_json) {
  return impls::sprintf(format, nlohmann::json::parse(values_json).get<nlohmann::json::array_t>());
}

struct Ok {
  const char* format;
  const char* values;
  std::string out;
};

// ASSERT_TRUE returns from this helper at the first failing case, so *r is only read from a
// success; any later cases of that table are then not checked.
void expect_ok(const Ok* begin, const Ok* end) {
  for (const Ok* c = begin; c != end; ++c) {
    auto r = format_with(c->format, c->values);
    ASSERT_TRUE(r) << c->format << " " << c->values << ": " << r.error().message();
    EXPECT_EQ(*r, c->out) << c->format << " " << c->values;
  }
}

struct Err {
  const char* format;
  const char* values;
  const char* message;
};

// ASSERT_FALSE leaves the helper on an unexpected success, so r.error() is only read from a
// failure.
void expect_err(const Err* begin, const Err* end) {
  for (const Err* c = begin; c != end; ++c) {
    auto r = format_with(c->format, c->values);
    ASSERT_FALSE(r) << c->format << " " << c->values << " gave " << *r;
    EXPECT_EQ(r.error().message(), c->message) << c->format << " " << c->values;
  }
}

// "%%" and "%" conversions carrying flags, width, precision or even "*" take no value, so the
// header's rule that values match the format exactly counts only the other conversions.
TEST(SprintfTest, LiteralsPercentAndArgumentCount) {
  const Ok ok[] = {
      {"", "[]", ""},
      {"plain text", "[]", "plain text"},
      {"%%", "[]", "%"},
      {"%d%%", "[50]", "50%"},
      {"%5%", "[]", "%"},
      {"%-08.3%", "[]", "%"},
      {"%*.*%", "[]", "%"},
      {"a%sb%sc", R"(["1","2"])", "a1b2c"},
      {"\xc3\xa9%s\xc3\xa9", R"(["\u00e9"])", "\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  expect_ok(std::begin(ok), std::end(ok));
  // "%*d" with [5] fails because the star uses 5 as width and leaves nothing for "d"; "%*%" with
  // [5] fails because "%" takes no star value at all, leaving 5 unused.
  const Err err[] = {
      {"no conversions", "[1]", kFailed},
      {"", "[1]", kFailed},
      {"%d", "[1,2]", kFailed},
      {"%d %d", "[1]", kFailed},
      {"%d", "[]", kFailed},
      {"%*d", "[5]", kFailed},
      {"%*%", "[5]", kFailed},
  };
  expect_err(std::begin(err), std::end(err));
}

// Values are converted before the format is parsed: "%" with [true] reports the boolean instead of
// the dangling "%", and "no conversions" with [null] reports null instead of the surplus value.
TEST(SprintfTest, RefusedValuesAreReportedFirst) {
  const Err err[] = {
      {"%s", "[null]", "can't format null"},
      {"no conversions", "[null]", "can't format null"},
      {"%", "[true]", "can't format a boolean"},
      {"%d", "[false]", "can't format a boolean"},
      {"%s", "[[1]]", "can't format array"},
      {"%s", "[{}]", "can't format object"},
      // The first refused element in array order wins.
      {"%d%d%d", "[1,{},null]", "can't format object"},
  };
  expect_err(std::begin(err), std::end(err));
}

// "%.0f" and "%8.05f" fail because a written width or precision must start with 1-9; "%5" ends
// before a conversion; "%hld" stacks two lengths; the 2147483648 cases are numbers that do not fit
// an int.
TEST(SprintfTest, ParseErrors) {
  const Err err[] = {
      {"%", "[]", kFailed},
      {"abc%", "[]", kFailed},
      {"%v", "[1]", kFailed},
      {"%y", "[1]", kFailed},
      {"%5", "[1]", kFailed},
      {"%.0f", "[1.5]", kFailed},
      {"%8.05f", "[1.5]", kFailed},
      {"%hld", "[5]", kFailed},
      {"%2147483648d", "[5]", kFailed},
      {"%.2147483648f", "[1.5]", kFailed},
  };
  expect_err(std::begin(err), std::end(err));
}

// Non-negative integers are unsigned, so " " and "+" add no sign ("% d" of 42 is "42"). Precision
// does nothing to integers ("%.3d" of 5 is "5"), "-" beats "0", "%p" prints like "%#x", and the
// full uint64 maximum prints in decimal and hex.
TEST(SprintfTest, UnsignedIntegers) {
  const Ok ok[] = {
      {"%d", "[42]", "42"},
      {"%i", "[42]", "42"},
      {"%u", "[42]", "42"},
      {"%5d", "[42]", "   42"},
      {"%-5d", "[42]", "42   "},
      {"%05d", "[42]", "00042"},
      {"%-05d", "[42]", "42   "},
      {"% d", "[42]", "42"},
      {"%+d", "[42]", "42"},
      {"%.3d", "[5]", "5"},
      {"%1d", "[42]", "42"},
      {"%d", "[0]", "0"},
      {"%x", "[255]", "ff"},
      {"%X", "[255]", "FF"},
      {"%#x", "[255]", "0xff"},
      {"%#X", "[255]", "0XFF"},
      {"%p", "[255]", "0xff"},
      {"%o", "[8]", "10"},
      {"%#o", "[8]", "010"},
      {"%#o", "[0]", "00"},
      {"%#x", "[0]", "0x0"},
      {"%#d", "[7]", "7"},
      {"%#06x", "[255]", "0x00ff"},
      {"%#6x", "[255]", "  0xff"},
      {"%#-6x", "[255]", "0xff  "},
      {"%d", "[18446744073709551615]", "18446744073709551615"},
      {"%x", "[18446744073709551615]", "ffffffffffffffff"},
      {"%lld", "[5]", "5"},
      {"%hhd", "[5]", "5"},
      {"%zu%jd%td%qd%Ld%Zd%hd%ld", "[1,2,3,4,5,6,7,8]", "12345678"},
  };
  expect_ok(std::begin(ok), std::end(ok));
}

// Negative integers are signed: "%05d" of -42 puts the sign before the zeros, "-0042", while "%x"
// shows the 64-bit two's complement, so -1 gives sixteen "f" digits and -255 ends in "01".
TEST(SprintfTest, NegativeIntegers) {
  const Ok ok[] = {
      {"%d", "[-42]", "-42"},
      {"%5d", "[-42]", "  -42"},
      {"%05d", "[-42]", "-0042"},
      {"%-5d", "[-42]", "-42  "},
      {"%+d", "[-42]", "-42"},
      {"%2d", "[-42]", "-42"},
      {"%d", "[-9223372036854775808]", "-9223372036854775808"},
      {"%x", "[-1]", "ffffffffffffffff"},
      {"%X", "[-255]", "FFFFFFFFFFFFFF01"},
      {"%o", "[-1]", "1777777777777777777777"},
      {"%#x", "[-1]", "0xffffffffffffffff"},
  };
  expect_ok(std::begin(ok), std::end(ok));
}

TEST(SprintfTest, WidthAndPrecisionFromArguments) {
  // A star value of -5 gives no padding rather than left alignment, a star precision of -3 renders
  // 1.5 as "2", and star widths leave texts unpadded.
  const Ok ok[] = {
      {"%*d", "[5,42]", "   42"},      {"%*d", "[-5,42]", "42"},
      {"%.*f", "[2,3.14159]", "3.14"}, {"%*.*f", "[8,2,3.14159]", "    3.14"},
      {"%.*f", "[-3,1.5]", "2"},       {"%*s", "[9,\"ab\"]", "ab"},
  };
  expect_ok(std::begin(ok), std::end(ok));
  // Star values must be integers inside the 32-bit int range: 2147483648 and -2147483649 fail, as
  // do 1.5 and the text "5".
  const Err err[] = {
      {"%*d", "[1.5,42]", kFailed},        {"%*d", "[\"5\",42]", kFailed},
      {"%*d", "[2147483648,42]", kFailed}, {"%*d", "[-2147483649,42]", kFailed},
      {"%.*f", "[1.5,1.5]", kFailed},
  };
  expect_err(std::begin(err), std::end(err));
}

// Each conversion takes one kind: f and e need doubles, so integers 1 and -1 fail; d and x need
// integers; s needs a text; c and C refuse both. 18446744073709551616 exceeds uint64 and is read
// as a double, so "%d" refuses it.
TEST(SprintfTest, WrongKindsFail) {
  const Err err[] = {
      {"%f", "[1]", kFailed},   {"%e", "[-1]", kFailed},
      {"%d", "[1.5]", kFailed}, {"%x", "[\"ff\"]", kFailed},
      {"%s", "[5]", kFailed},   {"%s", "[1.5]", kFailed},
      {"%c", "[65]", kFailed},  {"%c", "[\"A\"]", kFailed},
      {"%C", "[65]", kFailed},  {"%d", "[18446744073709551616]", kFailed},
  };
  expect_err(std::begin(err), std::end(err));
}

// Width and precision leave texts as they are ("%5s" and "%.1s"), and a text holding "%d" is
// copied, not parsed again.
TEST(SprintfTest, Texts) {
  const Ok ok[] = {
      {"%s", R"(["ab"])", "ab"},     {"%5s", R"(["ab"])", "ab"}, {"%-5s", R"(["ab"])", "ab"},
      {"%.1s", R"(["abc"])", "abc"}, {"%S", R"(["x"])", "x"},    {"%s", R"([""])", ""},
      {"[%s]", R"(["%d"])", "[%d]"},
  };
  expect_ok(std::begin(ok), std::end(ok));
}

TEST(SprintfTest, FixedNotation) {
  // "%.2f" of 2.675 gives "2.67" while "%.1f" of 0.25 gives "0.3" and "%.f" of 2.5 gives "3"; "+"
  // wins over " " when both flags are given, and "%f" of 18446744073709551616 shows shortest
  // digits padded with zeros.
  const Ok ok[] = {
      {"%f", "[1.5]", "1.500000"},
      {"%F", "[1.5]", "1.500000"},
      {"%f", "[-0.0]", "-0.000000"},
      {"%f", "[0.0]", "0.000000"},
      {"%f", "[1e20]", "100000000000000000000.000000"},
      // 2^70: its 17 shortest digits followed by zeros, not its exact value.
      {"%.f", "[1180591620717411303424.0]", "1180591620717411300000"},
      {"%f", "[18446744073709551616]", "18446744073709552000.000000"},
      {"%.f", "[2.5]", "3"},
      {"%.f", "[0.4]", "0"},
      {"%.10f", "[1.5]", "1.5000000000"},
      {"%.2f", "[2.675]", "2.67"},
      {"%.1f", "[0.25]", "0.3"},
      {"%5.1f", "[9.96]", " 10.0"},
      {"%.2f", "[0.999]", "1.00"},
      {"%+ f", "[1.5]", " 1.500000"},
      {"% f", "[1.5]", " 1.500000"},
      {"%+f", "[1.5]", "+1.500000"},
      {"%+f", "[-1.5]", "-1.500000"},
      {"%08.2f", "[-1.5]", "-0001.50"},
      {"%+08.2f", "[1.5]", "+0001.50"},
      {"%8.2f", "[1.5]", "    1.50"},
      {"%-8.2f", "[1.5]", "1.50    "},
      {"%#f", "[1.0]", "1.000000"},
      {"%.3f", "[1e-10]", "0.000"},
      // Precisions of 20 and more: 19 significant fraction digits, then zeros.
      {"%.25f", "[0.1]", "0.1000000000000000000000000"},
      {"%.20f", "[0.5]", "0.50000000000000000000"},
  };
  expect_ok(std::begin(ok), std::end(ok));
}

TEST(SprintfTest, ScientificNotation) {
  // Exponents have at least two digits and grow to three past 99, as in "1.000000e+100"; rounding
  // can carry into the exponent, so "%.2e" of 9.999 becomes "1.00e+01".
  const Ok ok[] = {
      {"%e", "[1234.5]", "1.234500e+03"},
      {"%E", "[0.000123]", "1.230000E-04"},
      {"%10.3e", "[-1234.5]", "-1.234e+03"},
      {"%12.3e", "[-1234.5]", "  -1.234e+03"},
      {"%012.3e", "[-1234.5]", "-001.234e+03"},
      {"%e", "[1e100]", "1.000000e+100"},
      {"%e", "[1e-100]", "1.000000e-100"},
      {"%.2e", "[9.999]", "1.00e+01"},
      {"%.e", "[960000.0]", "1e+06"},
      {"%.e", "[1.5]", "2e+00"},
      {"%e", "[1.0]", "1.000000e+00"},
      {"%e", "[1.7976931348623157e308]", "1.797693e+308"},
      // The double just below 1e23, whose log10 rounds up to 23.
      {"%.3e", "[9.999999999999997e22]", "1.000e+23"},
      {"%.15e", "[9.999999999999997e22]", "9.999999999999998e+22"},
      // Zero and the smallest magnitudes are rendered without leaving the
      // double range.
      {"%e", "[0.0]", "0.000000e+00"},
      {"%E", "[-0.0]", "-0.000000E+00"},
      {"%.e", "[0.0]", "0e+00"},
      {"%e", "[5e-324]", "4.940656e-324"},
      {"%e", "[2.2250738585072014e-308]", "2.225074e-308"},
  };
  expect_ok(std::begin(ok), std::end(ok));
}

TEST(SprintfTest, CompactNotation) {
  // With the default precision 6, 0.0001 (exponent -4) stays fixed while 0.00001 switches to
  // scientific, and 1.23456e5 (exponent 5) prints as "123456". Trailing zeros are dropped but a
  // whole value keeps its point, so 1.0 gives "1." even at precision 30.
  const Ok ok[] = {
      {"%g", "[0.5]", "0.5"},
      {"%g", "[1.0]", "1."},
      {"%g", "[100.0]", "100."},
      {"%g", "[1e10]", "1.e+10"},
      {"%g", "[0.0001]", "0.0001"},
      {"%g", "[0.00001]", "1.e-05"},
      {"%g", "[1.234567e6]", "1.23457e+06"},
      {"%g", "[1.23456e5]", "123456"},
      {"%.2g", "[9.9999]", "10"},
      {"%.g", "[2.5]", "3"},
      {"%G", "[1e20]", "1.E+20"},
      {"%G", "[1e-10]", "1.E-10"},
      {"%g", "[-1.5]", "-1.5"},
      {"%10g", "[1.5]", "       1.5"},
      {"%g", "[0.0]", "0."},
      {"%G", "[-0.0]", "-0."},
      {"%g", "[5e-324]", "4.94066e-324"},
      {"%.30g", "[1.0]", "1."},
  };
  expect_ok(std::begin(ok), std::end(ok));
}

TEST(SprintfTest, NonFiniteDoublesAreNamed) {
  // JSON text cannot hold infinities, so these values go straight into the array instead of
  // through format_with; the "0" flag pads them with spaces and uppercase conversions give "INF".
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* format;
    double value;
    std::string out;
  } cases[] = {
      {"%f", inf, "inf"}, {"%F", inf, "INF"},     {"%e", -inf, "-inf"},
      {"%G", inf, "INF"}, {"%05f", inf, "  inf"}, {"%-5g", -inf, "-inf "},
  };
  for (const auto& c : cases) {
    auto r = impls::sprintf(c.format, nlohmann::json::array_t{c.value});
    ASSERT_TRUE(r) << c.format;
    EXPECT_EQ(*r, c.out) << c.format;
  }
}

TEST(SprintfTest, SizesAreBounded) {
  // At the cap a width is honoured; above it, or above the output bound, the
  // call fails instead of allocating.
  const std::string at_cap = "%" + std::to_string(kMaxWidthOrPrecision) + "d";
  auto wide = format_with(at_cap, "[1]");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), static_cast<std::size_t>(kMaxWidthOrPrecision));
  const Err err[] = {
      {"%1048577d", "[1]", kFailed},      {"%.1048577f", "[1.5]", kFailed},
      {"%.1048577g", "[1.5]", kFailed},   {"%*d", "[1048577,1]", kFailed},
      {"%.*e", "[1048577,1.5]", kFailed}, {"%*d", "[2147483647,1]", kFailed},
  };
  expect_err(std::begin(err), std::end(err));
  std::string many;
  nlohmann::json::array_t values;
  // Each at_cap conversion renders kMaxWidthOrPrecision bytes and is legal alone; the loop adds
  // them until their combined width passes kMaxOutputBytes, so only the output bound can refuse
  // the call.
  for (std::size_t total = 0; total <= kMaxOutputBytes; total += kMaxWidthOrPrecision) {
    many += at_cap;
    values.emplace_back(1);
  }
  auto r = impls::sprintf(many, values);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kFailed);
  // Texts longer than the bound pass through unchanged.
  const std::string big(kMaxOutputBytes + 10, 'x');
  // The allowance grows by the bytes of text values, so echoing two texts each longer than
  // kMaxOutputBytes still succeeds.
  auto echoed = impls::sprintf("%s%s", nlohmann::json::array_t{big, big});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->size(), 2 * big.size());
}

using nlohmann::json;
using test_support::call_json;
using test_support::outcome;

TEST(SprintfTest, ThroughTheAdapter) {
  struct Case {
    std::vector<std::string_view> args;
    std::string outcome;  // result text, or the outermost error message
  } cases[] = {
      // The reader decides the kinds: unsigned, negative, double, text.
      {{R"("%d %d %s %.1f")", R"([18446744073709551615,-1,"x",1.25])"},
       R"("18446744073709551615 -1 x 1.3")"},
      {{R"("%f")", "[18446744073709551616]"}, R"("18446744073709552000.000000")"},
      {{R"("%f")", "[1]"}, "failed to call printf"},
      {{R"("%f")", "[1.0]"}, R"("1.000000")"},
      {{R"("%s")", "[null]"}, "can't format null"},
      {{"1", "[]"}, "failed to convert first argument"},
      {{R"("%d")", "5"}, "failed to convert second argument"},
      {{R"("%d")"}, "invalid arguments"},
  };
  for (const auto& c : cases) {
    auto r = call_json<&impls::sprintf>(c.args);
    EXPECT_EQ(outcome(r), c.outcome) << c.args[0];
  }
}

TEST(TraceTest, IsTrueForAnyNote) {
  // Any string, empty included, gives true; only a non-string note is refused, by the adapter.
  EXPECT_EQ(outcome(call_json<&trace>({R"("note")"})), "true");
  EXPECT_EQ(outcome(call_json<&trace>({R"("")"})), "true");
  EXPECT_EQ(outcome(call_json<&trace>({"1"})), "failed to convert first argument");
}

// Positions count characters, overlapping occurrences included; the search
// is linear, so a text built to make a naive search quadratic answers fast.
TEST(IndexOfNTest, EveryPositionInCharacters) {
  // want holds the JSON text of the result array, compared to outcome directly.
  struct Case {
    std::string string, search, want;
  } cases[] = {
      {"dogcat", "cat", "[3]"},
      {"dogcatdogcat", "cat", "[3,9]"},
      {"dogcat", "rabbit", "[]"},
      {"aaaa", "aa", "[0,1,2]"},
      {"\U0001F607\U0001F600\U0001F607\U0001F600\U0001F607\U0001F600", "\U0001F600", "[1,3,5]"},
      {"\u00e9a\u00e9a", "a", "[1,3]"},
      {"\u00e9\u00e9", "\u00e9\u00e9\u00e9", "[]"},
  };
  for (const auto& c : cases) {
    // Both strings are JSON-encoded with dump because call_json takes JSON argument texts; in the
    // multi-byte cases the positions count characters, so each one-character search lands on odd
    // indexes.
    auto r = call_json<&indexof_n>({json(c.string).dump(), json(c.search).dump()});
    EXPECT_EQ(outcome(r), c.want) << c.string << " / " << c.search;
  }
  // The empty-search error comes back as the outermost message.
  EXPECT_EQ(outcome(call_json<&indexof_n>({R"("abc")", R"("")"})),
            "indexof_n: empty search character");
  // A naive search would compare up to 100000 bytes at each of 100001 start positions before
  // meeting the "b" mismatch.
  const std::string text(200000, 'a');
  const std::string needle = std::string(100000, 'a') + "b";
  EXPECT_EQ(outcome(call_json<&indexof_n>({json(text).dump(), json(needle).dump()})), "[]");
  // 100000 "a"s overlap inside 200000 "a"s at starts 0 to 100000, giving 100001 positions.
  auto all = call_json<&indexof_n>({json(text).dump(), json(std::string(100000, 'a')).dump()});
  ASSERT_TRUE(all);
  EXPECT_EQ(json::parse(*all).size(), 100001u);
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls
