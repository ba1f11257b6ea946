/*
 * Checks hex digits against all 256 byte values, and decimal text around the 64-bit boundary and
 * at the 128-bit limits. It also checks that read_c_double refuses forms strtod would take, and
 * that a process locale with a decimal comma changes nothing.
 */
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

namespace virelantix::base {
namespace {

TEST(NumberText, HexDigitValue) {
  for (int c = 0; c < 256; ++c) {
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(hex_digit_value(static_cast<unsigned char>(c)), want) << c;
  }
}

TEST(NumberText, DecimalTextOf128Bits) {
  using u128 = unsigned __int128;
  const u128 max = ~static_cast<u128>(0);
  struct Case {
    u128 v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {UINT64_MAX, "18446744073709551615"},
      {static_cast<u128>(UINT64_MAX) + 1, "18446744073709551616"},
      {static_cast<u128>(1) << 127, "170141183460469231731687303715884105728"},
      {max, "340282366920938463463374607431768211455"},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal_text(c.v), c.text);
}

TEST(NumberText, ReadCDouble) {
  struct Case {
    const char* why;
    std::string_view text;
    std::optional<double> value;
  } cases[] = {
      {"integer", "12", 12.0},
      {"fraction", "-0.5", -0.5},
      {"exponent", "1e3", 1000.0},
      {"leading point", ".5", 0.5},
      {"sign", "+2.5", 2.5},
      {"correctly rounded", "0.1", 0.1},
      {"largest double", "1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"too small reads as zero", "1e-400", 0.0},
      {"beyond a double", "1e309", std::nullopt},
      {"infinity word", "inf", std::nullopt},
      {"NaN word", "nan", std::nullopt},
      {"text left over", "1.5x", std::nullopt},
      {"NUL inside",
       std::string_view("1\0"
                        "5",
                        3),
       std::nullopt},
      {"leading space", " 1", std::nullopt},
      {"trailing space", "1 ", std::nullopt},
      {"decimal comma", "1,5", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // 1e309 overflows to infinity and is refused, while 1e-400 underflows to a finite zero and is
  // kept. The NUL case copies all three bytes, but strtod stops at the NUL after the 1, so text is
  // left over.
  for (const auto& c : cases) EXPECT_EQ(read_c_double(c.text), c.value) << c.why;
}

TEST(NumberText, ReadCDoubleIgnoresTheProcessLocale) {
  // A locale whose decimal separator is a comma: scripts/setup.sh generates
  // de_DE.UTF-8.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr &&
        std::string(std::localeconv()->decimal_point) == ",") {
      switched = true;
      break;
    }
  }
  // These checks run whether or not a comma locale was found. Without one they check only the C
  // behaviour.
  EXPECT_EQ(read_c_double("2.5"), 2.5);
  EXPECT_EQ(read_c_double("2,5"), std::nullopt);
  // The locale is restored before any skip, so later tests see the process locale unchanged.
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!switched)
    GTEST_SKIP() << "no locale with a decimal comma is installed (neither de_DE.UTF-8 nor "
                    "fr_FR.UTF-8), so the process locale could not be switched; "
                    "scripts/setup.sh generates de_DE.UTF-8";
}

}  // namespace
}  // namespace virelantix::base
