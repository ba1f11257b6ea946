/*
 * Tests the calendar functions in four ways. It checks known day numbers of edge dates in both
 * directions, the leap-year rules and month lengths, a day-by-day round trip across four thousand
 * years, and floor division and remainder at the ends of the int64_t range.
 */
#include "base/calendar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <tuple>

namespace virelantix::base {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Day numbers of dates at the calendar's edges, both ways.
TEST(Calendar, EdgeDatesAndTheirDayNumbers) {
  struct Case {
    const char* what;
    CivilDate date;
    int64_t days;
  } cases[] = {
      {"the epoch", {1970, 1, 1}, 0},
      {"the day before the epoch", {1969, 12, 31}, -1},
      {"the first day of year 1", {1, 1, 1}, -719'162},
      {"a leap day of a year divisible by 400", {2000, 2, 29}, 11'016},
      {"the day after it", {2000, 3, 1}, 11'017},
      {"a leap day four centuries earlier", {1600, 2, 29}, -135'081},
      {"1 March of a century year without a leap day", {1900, 3, 1}, -25'508},
      {"the last day of year 9999", {9999, 12, 31}, 2'932'896},
      {"1 March of year 0, where an era begins", {0, 3, 1}, -719'468},
      {"the first day of year 0, a leap year", {0, 1, 1}, -719'528},
      {"the last day of year -1", {-1, 12, 31}, -719'529},
      {"a leap day of a negative year", {-4, 2, 29}, -720'930},
  };
  // Each case is checked in both directions; year, month and day are compared at once through
  // std::tie.
  for (const Case& c : cases) {
    EXPECT_EQ(days_from_civil(c.date), c.days) << c.what;
    const CivilDate back = civil_from_days(c.days);
    EXPECT_EQ(std::tie(back.year, back.month, back.day),
              std::tie(c.date.year, c.date.month, c.date.day))
        << c.what;
  }
}

TEST(Calendar, LeapYearsAndMonthLengths) {
  struct Case {
    int64_t year;
    bool leap;
  } years[] = {{2024, true}, {2023, false}, {2000, true}, {1900, false}, {1600, true},
               {0, true},    {-1, false},   {-4, true},   {-100, false}, {-400, true}};
  for (const Case& c : years) {
    EXPECT_EQ(is_leap_year(c.year), c.leap) << c.year;
    EXPECT_EQ(days_in_month(c.year, 2), c.leap ? 29u : 28u) << c.year;
  }
  const uint32_t lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (uint32_t m = 1; m <= 12; ++m) EXPECT_EQ(days_in_month(2023, m), lengths[m - 1]) << m;
}

// Every day of a wide span converts to a date and back, and consecutive days
// give consecutive dates, so month lengths and leap days are all right.
TEST(Calendar, DayNumbersRoundTripAndAdvanceByOneDay) {
  // The span runs from 1 January -1000 to 31 December 3000, about 1.46 million days, so it crosses
  // year 0 and every leap-year rule.
  const int64_t first = days_from_civil({-1000, 1, 1});
  const int64_t last = days_from_civil({3000, 12, 31});
  // Starting prev one day early, at 31 December -1001, lets the first day of the span be checked
  // like every other.
  CivilDate prev = civil_from_days(first - 1);
  for (int64_t d = first; d <= last; ++d) {
    const CivilDate c = civil_from_days(d);
    ASSERT_EQ(days_from_civil(c), d);
    const bool next_in_month =
        c.year == prev.year && c.month == prev.month && c.day == prev.day + 1;
    // A day may instead start a month, but only when the previous day was the last of its month;
    // December wraps to January of the next year.
    const bool next_month = c.day == 1 && prev.day == days_in_month(prev.year, prev.month) &&
                            ((c.year == prev.year && c.month == prev.month + 1) ||
                             (c.year == prev.year + 1 && c.month == 1 && prev.month == 12));
    // ASSERT stops at the first bad day instead of reporting every later one.
    ASSERT_TRUE(next_in_month || next_month) << d;
    prev = c;
  }
  // Years far beyond the daily span, up to a billion either way, are only round-tripped. For
  // example, -1'000'000'000 is a leap year because it divides by 400.
  for (const CivilDate c : {CivilDate{-262144, 1, 1}, CivilDate{262143, 12, 31},
                            CivilDate{-1'000'000'000, 2, 29}, CivilDate{1'000'000'000, 12, 31}}) {
    const CivilDate back = civil_from_days(days_from_civil(c));
    EXPECT_EQ(std::tie(back.year, back.month, back.day), std::tie(c.year, c.month, c.day));
  }
}

// Floor division and remainder over the whole range: the remainder must not
// go through the quotient's product, which leaves the range at the ends.
TEST(Calendar, FloorDivisionAndRemainderAtTheEndsOfTheRange) {
  struct Case {
    int64_t a, b, div, mod;
  };
  // The kMin cases need floor_mod to work from the remainder. Over 10^9, kMin floors to
  // -9'223'372'037, and that quotient times 10^9 is below kMin, while the remainder 145'224'192
  // comes straight from a % b.
  const Case cases[] = {
      {7, 2, 3, 1},
      {-7, 2, -4, 1},
      {-8, 2, -4, 0},
      {0, 1'000'000'000, 0, 0},
      {-1, 1'000'000'000, -1, 999'999'999},
      {kMin, 1'000'000'000, -9'223'372'037, 145'224'192},
      {kMax, 1'000'000'000, 9'223'372'036, 854'775'807},
      {kMin, 86'400, -106'751'991'167'301, 30'592},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(floor_div(c.a, c.b), c.div) << c.a << " / " << c.b;
    EXPECT_EQ(floor_mod(c.a, c.b), c.mod) << c.a << " % " << c.b;
  }
}

}  // namespace
}  // namespace virelantix::base
