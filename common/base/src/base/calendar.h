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
// sign (non-negative for b > 0).
int64_t floor_div(int64_t a, int64_t b);
int64_t floor_mod(int64_t a, int64_t b);

bool is_leap_year(int64_t year);
// `month` is 1 to 12.
uint32_t days_in_month(int64_t year, uint32_t month);

// The day number of a valid date, and back.
int64_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(int64_t days);

}  // namespace virelantix::base
