/*
 * Checks "units.parse" and "units.parse_bytes" against tables of inputs and what each should give.
 * Each table row holds a whole count, a milli value or an exact error text. The parse table covers
 * the grammar's edges: prefixes, the binary marker, rounding, mantissa overflow, exponent signs
 * and overflow. Further tests check how results are written as JSON, how parse_bytes wraps a
 * parser failure as the cause of its own error, and the JSON call path with its argument errors.
 */
#include "opawasm/builtins/impls/units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "opawasm/builtins/impls/json_call_test_util.h"

namespace virelantix::opawasm::builtins::impls::units {
namespace {

// These must match size_error_text word for word, because the tests compare the message strings.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalid = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";

// "units.parse" expectations: exactly one of count, milli or error is set.
struct ParseCase {
  std::string input;
  std::optional<uint64_t> count;
  std::optional<double> milli;
  // Null means the input should parse; a message means parse should fail with exactly this text.
  const char* error = nullptr;
};

// Each helper sets one field and leaves the other two empty, which keeps the one-of-three rule the
// loop below depends on.
ParseCase Count(std::string in, uint64_t v) { return {std::move(in), v, std::nullopt, nullptr}; }
ParseCase Milli(std::string in, double v) { return {std::move(in), std::nullopt, v, nullptr}; }
ParseCase Error(std::string in, const char* e) {
  return {std::move(in), std::nullopt, std::nullopt, e};
}

// Worked example for "2e-1Ei": the suffix "Ei" gives 2^60, so the result is 2 × 2^60 / 10 =
// 230584300921369395.2, rounded to 230584300921369395. In "184467440737095516159e-2" the final 9
// overflows the mantissa, so it rounds up to 2^64 and f becomes 1. The exponent is then -1, and
// (2^64 + 5) / 10 gives 1844674407370955162. "0e20" fails because 10^20 overflows before the zero
// mantissa is looked at.
TEST(UnitsParse, Table) {
  const ParseCase cases[] = {
      // Plain counts, prefixes, binary marker and byte suffix.
      Count("10", 10),
      Count("10K", 10000),
      Count("10k", 10000),
      Count("10KB", 10000),
      Count("10kb", 10000),
      Count("10Ki", 10240),
      Count("10KiB", 10240),
      Count("10kib", 10240),
      Count("10 KB", 10000),
      Count("10i", 10),
      Count("10B", 10),
      Count("1PiB", 1125899906842624),
      Count("1Ei", 1152921504606846976),
      Count("2G", 2000000000),
      Count("3T", 3000000000000),
      Count("1M", 1000000),
      Count("5MB", 5000000),
      Count("5mb", 5000000),
      // Fractions and exponents, rounded half up.
      Count("1.5M", 1500000),
      Count("1e3", 1000),
      Count("1E3", 1000),
      Count("1 000", 1000),
      Count("1_000", 1000),
      Count("0.5", 1),
      Count("0.4", 0),
      Count("1.5", 2),
      Count("2.5", 3),
      Count("1e-1", 0),
      Count("5e-1", 1),
      Count("12.345k", 12345),
      Count("1.", 1),
      Count("1.e2", 100),
      Count("1e+5", 100000),
      Count("1e -2", 0),
      Count("150e-2", 2),
      Count("1e-39", 0),
      Count("99e-40", 0),
      Count("2e-1Ei", 230584300921369395),
      Count("1e", 1000000000000000000),  // e ending the text is the exa prefix
      Count("16E", 16000000000000000000u),
      Count("18446744073709551615", 18446744073709551615u),
      Count("1844674407370955161.5", 1844674407370955162u),
      // Digits beyond 64 bits are dropped and counted as a power of ten.
      Count("184467440737095516150e-1", 18446744073709551615u),
      Count("18446744073709551615.4", 18446744073709551615u),
      // The rounding carry past 2^64 - 1 is kept and can be divided back.
      Count("184467440737095516159e-2", 1844674407370955162u),
      Count("0e19", 0),
      Count("1e-2147483648", 0),
      Count("1e-99999999999", 0),
      // A final lower-case m is milli.
      Milli("10m", 0.01),
      Milli("1500m", 1.5),
      Milli("9m", 0.009000000000000001),
      Milli("0m", 0.0),
      Milli("1.m", 0.001),
      Milli("5m", 0.005),
      Milli("5km", 5.0),
      Milli("1Kim", 1.024),
      // Failures.
      Error("", kEmpty),
      Error("m", kEmpty),
      Error("K", kEmpty),
      Error("KB", kEmpty),
      Error("   ", kEmpty),
      Error("i", kEmpty),
      Error(".5", kInvalid),
      Error("1..2", kInvalid),
      Error("1,000", kInvalid),
      Error("abc", kInvalid),
      Error("1 k ", kInvalid),
      Error("10K ", kInvalid),
      Error("10BK", kInvalid),
      Error("10bi", kInvalid),
      Error("-1", kInvalid),
      Error("+1", kInvalid),
      Error("1\t0", kInvalid),
      Error("1e2.5", kInvalid),
      Error("1ee2", kInvalid),
      Error("e5", kInvalid),
      Error("1\xc2\xb5", kInvalid),
      // A sign is only taken directly after the exponent letter.
      Error("1e5+", kInvalid),
      Error("1e5-3", kInvalid),
      Error("1e1-3", kInvalid),
      Error("1e+-5", kInvalid),
      Error("1e--5", kInvalid),
      Error("1+e5", kInvalid),
      Error("19E", kTooLarge),
      Error("18446744073709551616", kTooLarge),
      Error("0e20", kTooLarge),
      Error("1e2147483648", kTooLarge),
      Error("1e19k", kTooLarge),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    auto r = parse(c.input);
    // Errors from parse carry the parser text as their own message and have no cause, unlike
    // parse_bytes.
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().cause(), nullptr);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The variant alternative is checked before std::get, so a whole count where a float is
    // expected fails the assertion and does not throw.
    if (c.count) {
      ASSERT_FALSE(r->is_float());
      EXPECT_EQ(std::get<uint64_t>(r->value()), *c.count);
    } else {
      ASSERT_TRUE(r->is_float());
      EXPECT_EQ(std::get<double>(r->value()), *c.milli);
    }
  }
}

// A whole count is written as a JSON integer and a milli value as a floating-point number. So "0m"
// and "1000m" keep their ".0", and "9m" shows the inexact product of 9 and 0.001.
TEST(UnitsParse, ResultIsWrittenAsIntegerOrFloat) {
  EXPECT_EQ(parse("10K")->to_json().dump(), "10000");
  EXPECT_EQ(parse("18446744073709551615")->to_json().dump(), "18446744073709551615");
  EXPECT_EQ(parse("0m")->to_json().dump(), "0.0");
  EXPECT_EQ(parse("1000m")->to_json().dump(), "1.0");
  EXPECT_EQ(parse("9m")->to_json().dump(), "0.009000000000000001");
}

// Here a final "m" is the mega prefix, so "1500m" is 1500 × 10^6 bytes and not 1.5.
TEST(UnitsParseBytes, Table) {
  struct Case {
    std::string input;
    uint64_t count;
  };
  const Case cases[] = {
      {"1m", 1000000}, {"1500m", 1500000000}, {"1PiB", 1125899906842624}, {"12.345k", 12345},
      {"10", 10},      {"1MiB", 1048576},     {"1.5GB", 1500000000},      {"0.5", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    auto r = parse_bytes(c.input);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.count);
  }
}

// The parser text becomes the cause, and the top message is always "could not parse value".
TEST(UnitsParseBytes, FailureIsCouldNotParseValueOverTheParserText) {
  struct Case {
    std::string input;
    const char* cause;
  };
  const Case cases[] = {{"abc", kInvalid}, {"", kEmpty}, {"19E", kTooLarge}, {"1e5+", kInvalid}};
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    auto r = parse_bytes(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "could not parse value");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), c.cause);
  }
}

// The expected outcome is either the dumped JSON result or the error message. The bare 10 is a
// JSON number rather than a string, so the first argument fails to convert. An empty argument list
// gives "invalid arguments".
TEST(UnitsAdapter, ArgumentsAndResultsAsJson) {
  using test_support::call_json;
  using test_support::outcome;
  EXPECT_EQ(outcome(call_json<&parse>({R"("10K")"})), "10000");
  EXPECT_EQ(outcome(call_json<&parse>({R"("9m")"})), "0.009000000000000001");
  EXPECT_EQ(outcome(call_json<&parse>({R"("0m")"})), "0.0");
  EXPECT_EQ(outcome(call_json<&parse>({R"("1.m")"})), "0.001");
  EXPECT_EQ(outcome(call_json<&parse>({R"("19E")"})), kTooLarge);
  EXPECT_EQ(outcome(call_json<&parse>({"10"})), "failed to convert first argument");
  EXPECT_EQ(outcome(call_json<&parse_bytes>({R"("1m")"})), "1000000");
  EXPECT_EQ(outcome(call_json<&parse_bytes>({R"("abc")"})), "could not parse value");
  EXPECT_EQ(outcome(call_json<&parse_bytes>({})), "invalid arguments");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::units
