#pragma once

// Proleptic Gregorian calendar arithmetic on day numbers (days since
// 1970-01-01, negative before it), for every year an int64_t day count can
// reach, year 0 and negative years included (year 0 is 1 BC).

#include <cstdint>

namespace virelantix::base {

struct CivilDate {
  int64_t year = 1970;
  uint32_t month = 1;  // 1 to 12
  uint32_t day = 1;    // 1 to 31
};

// Division rounded toward minus infinity, and its remainder of the divisor's
// sign (non-negative for b > 0). Inline, so that a constant divisor becomes
// a multiplication: the typed cells of a table go through these per cell.
constexpr int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// From the remainder, so that no intermediate product leaves the range (the
// floor quotient of INT64_MIN nanoseconds times 10^9 would).
constexpr int64_t floor_mod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

constexpr bool is_leap_year(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// `month` is 1 to 12.
constexpr uint32_t days_in_month(int64_t year, uint32_t month) {
  constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

// The day number of a valid date, and back. Counted in 400-year eras
// starting on 1 March, so that the leap day is the last day of each
// era-year and the month lengths from March on repeat in a fixed 153-day
// pattern per five months. Inline for the same reason as floor_div.
constexpr int64_t days_from_civil(const CivilDate& date) {
  const int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                                            // [0, 399]
  const int64_t mp = (static_cast<int64_t>(date.month) + 9) % 12;               // March = 0
  const int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(date.day) - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                    // [0, 146096]
  return era * 146097 + doe - 719468;
}

constexpr CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const auto day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace virelantix::base
