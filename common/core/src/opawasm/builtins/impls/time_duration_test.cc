/*
 * Table-driven tests of parse_duration_ns, the public entry to the duration parser. One table
 * pairs texts with expected nanoseconds, and the other pairs texts with the exact error message.
 * Together they cover joining terms, units and their spellings, trailing white space, the "+" and
 * "*" modes, and where 64-bit limits are hit. They also fix which error wins when several apply.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "opawasm/builtins/impls/time.h"

namespace virelantix::opawasm::builtins::impls::time {
namespace {

constexpr uint64_t kS = 1'000'000'000;
constexpr uint64_t kMaxU64 = UINT64_MAX;

TEST(ParseDuration, Values) {
  struct Case {
    std::string text;
    uint64_t ns;
  };
  // Worked values: "3ns*500ms" is 3 × 500,000,000 / 10^9 = 1.5, truncated to 1. "2h*3m" is 7,200 s
  // × 180 s = 1,296,000 s. "584y" is 18,417,024,000,000,000,000 ns, still below 2^64 - 1, while
  // 585y exceeds it.
  const Case cases[] = {
      // Terms join by nothing, blanks or "+".
      {"1h30m", 5400 * kS},
      {"1h 30m", 5400 * kS},
      {"1h+30m", 5400 * kS},
      {"1h + 30m", 5400 * kS},
      {"1h\t+\r\n30m", 5400 * kS},
      {"1h30m15s", 5415 * kS},
      // A later term without unit counts seconds.
      {"1m+30", 90 * kS},
      {"1h 2", 3602 * kS},
      {"1s 2 3", 6 * kS},
      // "*" multiplies the terms read as seconds, truncating to whole ns.
      {"1m*10", 600 * kS},
      {"1m*10ms", 600'000'000},
      {"2h*3m", 1'296'000 * kS},
      {"1h*0", 0},
      {"1ns*1ns", 0},
      {"3ns*500ms", 1},
      {"10s*2*3", 60 * kS},
      {"1s*18446744073709551615ns", kMaxU64},
      // Units and their spellings, in any case.
      {"1d", 86400000000000},
      {"1w", 604800000000000},
      {"1mon", 2592000000000000},
      {"1y", 31536000000000000},
      {"2year", 2ull * 31536000000000000},
      {"2month", 2 * 2592000000000000},
      {"2week", 2 * 604800000000000},
      {"2day", 2 * 86400000000000},
      {"2hour", 7200 * kS},
      {"1H", 3600000000000},
      {"1Hr", 3600000000000},
      {"2min", 120 * kS},
      {"2minute", 120 * kS},
      {"1M", 60 * kS},
      {"2sec", 2 * kS},
      {"2second", 2 * kS},
      {"1MS", 1'000'000},
      {"2msec", 2'000'000},
      {"2millisecond", 2'000'000},
      {"1US", 1000},
      {"1\xC2\xB5s", 1000},
      {"2\xC2\xB5sec", 2000},
      {"2\xC2\xB5second", 2000},
      {"2usec", 2000},
      {"2usecond", 2000},
      {"2microsecond", 2000},
      {"2nsec", 2},
      {"2nanosecond", 2},
      {"2NanoSecond", 2},
      {"0s", 0},
      {"007s", 7 * kS},
      {"584y", 584ull * 31536000000000000},
      {"18446744073709551615ns", kMaxU64},
      // Trailing white space of any kind.
      {"1h ", 3600 * kS},
      {"1h\t\n", 3600 * kS},
      {"1h\xC2\xA0", 3600 * kS},
      {"1h\xE3\x80\x80", 3600 * kS},
      {"1h30m\v", 5400 * kS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // SCOPED_TRACE puts the input text into every failure reported inside this iteration.
    auto r = parse_duration_ns(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The result is an unsigned 128-bit integer, so it is compared with == and printed after a
    // cast to 64 bits.
    EXPECT_TRUE(*r == c.ns) << static_cast<uint64_t>(*r);
  }
}

TEST(ParseDuration, Errors) {
  const std::string kDigit = "dls express error: `Parsing Error: expected a digit at ";
  const std::string kLetter = "dls express error: `Parsing Error: expected a letter at ";
  // An unknown first unit word quotes the fixed hint, not the input text.
  const std::string kUnknownUnit =
      kLetter + "\"expect one of [y,mon,w,d,h,m,s,ms,\xC2\xB5s,us,ns] or their longer forms\"`";
  // Builds the message for a rest that does not read as later terms; both the whole text and the
  // rest appear unescaped.
  auto unsupported = [](const std::string& whole, const std::string& rest) {
    return "dls express error: `unsupported duration string: [" + whole + "], caused by: [" + rest +
           "],`";
  };
  const std::string kNumber = "parser error: `number too large to fit in target type`";
  const std::string kOverflow = "overflow error";
  struct Case {
    std::string text;
    std::string error;
  };
  // Later terms are evaluated before the first one. So "585y+99999999999999999999s" reports the
  // later number, and "99999999999999999999s+600000000000y" reports the later term's overflow. A
  // mixed operator is reported before that term's number is read.
  const Case cases[] = {
      // No digit first: Q is the whole text.
      {"", kDigit + "\"\"`"},
      {" 1h", kDigit + "\" 1h\"`"},
      {"-1h", kDigit + "\"-1h\"`"},
      {"+1h", kDigit + "\"+1h\"`"},
      {"h", kDigit + "\"h\"`"},
      {"\t1h", kDigit + "\"\\t1h\"`"},
      // No unit word after the first digits: Q is the text after them.
      {"10", kLetter + "\"\"`"},
      {"1.5h", kLetter + "\".5h\"`"},
      {"10 s", kLetter + "\" s\"`"},
      {"1\"x", kLetter + "\"\\\"x\"`"},
      {"1\\", kLetter + "\"\\\\\"`"},
      {"1\r\n", kLetter + "\"\\r\\n\"`"},
      {"1\xCE\xBCs", kLetter + "\"\xCE\xBCs\"`"},  // Greek mu is not the micro sign
      // An unknown first unit word: the fixed hint.
      {"1x", kUnknownUnit},
      {"1mo", kUnknownUnit},
      {"1hours", kUnknownUnit},
      {"1\xC2\xB5", kUnknownUnit},
      {"1hx30m", kUnknownUnit},
      // The rest after the first term does not read as later terms.
      {"1h+30 m", unsupported("1h+30 m", "+30 m")},
      {"1h-30m", unsupported("1h-30m", "-30m")},
      {"1h+", unsupported("1h+", "+")},
      {"1h++2m", unsupported("1h++2m", "++2m")},
      {"1h+*2m", unsupported("1h+*2m", "+*2m")},
      {"1h 30x", unsupported("1h 30x", " 30x")},
      {"1h 1.5s", unsupported("1h 1.5s", " 1.5s")},
      {"1h30m x", unsupported("1h30m x", "30m x")},
      {"1h\xC2\xA0"
       "30m",
       unsupported("1h\xC2\xA0"
                   "30m",
                   "\xC2\xA0"
                   "30m")},
      {"1h\v30m", unsupported("1h\v30m", "\v30m")},
      // Mixed operators, checked before a term's value.
      {"1h+2m*3", "`not support '+' with '*' calculate`"},
      {"1h 2m*3", "`not support '+' with '*' calculate`"},
      {"1h*2m+3", "`not support '*' with '+' calculate`"},
      {"1h*2m 3", "`not support '*' with '+' calculate`"},
      {"1h*2m+99999999999999999999", "`not support '*' with '+' calculate`"},
      // Numbers and values beyond 64 bits; later terms are checked first.
      {"99999999999999999999s", kNumber},
      {"1s+99999999999999999999s", kNumber},
      {"1h+99999999999999999999s*2", kNumber},
      {"18446744073709551616ns", kNumber},
      {"585y", kOverflow},
      {"584y+1y", kOverflow},
      {"18446744073709551615ns+1ns", kOverflow},
      {"5000000000s*5000000000s", kOverflow},
      {"1s*18446744073709551615ns*2", kOverflow},
      {"99999999999999999999s+600000000000y", kOverflow},
      {"585y+99999999999999999999s", kNumber},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_duration_ns(c.text);
    // On an unexpected success, the message shows the value that came back.
    ASSERT_FALSE(r.has_value()) << static_cast<uint64_t>(*r);
    EXPECT_EQ(r.error().message(), c.error);
    // Each error is a single message with no chained cause.
    EXPECT_EQ(r.error().cause(), nullptr);
  }
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::time
