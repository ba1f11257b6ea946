/*
 * Calendar arithmetic behind the time built-ins: an instant becomes a day number plus nanoseconds
 * of day under a zone offset, and back. Date-times also move by months or days. Conversions floor,
 * so instants before 1970 still get a non-negative time of day. Moves keep the time of day and
 * give nothing rather than leave the years kMinYear to kMaxYear.
 */
#include <algorithm>
#include <limits>

#include "opawasm/builtins/impls/time_internal.h"

namespace virelantix::opawasm::builtins::impls::time::internal {
namespace {

// Day numbers of the first and last day of the calendar.
int64_t min_day() {
  // Function-local statics, so each bound is computed once, on first use.
  static const int64_t d = days_from_civil({kMinYear, 1, 1});
  return d;
}
int64_t max_day() {
  static const int64_t d = days_from_civil({kMaxYear, 12, 31});
  return d;
}

}  // namespace

// floor_mod keeps negative day numbers in 0..6: day -1 (1969-12-31) gives floor_mod(3, 7) = 3,
// Wednesday.
uint32_t weekday_index(int64_t days) {
  // 1970-01-01 was a Thursday.
  return static_cast<uint32_t>(floor_mod(days + 4, 7));
}

LocalDateTime from_unix_nanos(int64_t ns, int64_t offset_seconds) {
  // Example: ns = -1 at offset 0 gives secs -1, sub 999,999,999, days -1 and nanos_of_day
  // 86,399,999,999,999, the last nanosecond of 1969-12-31.
  const int64_t secs = floor_div(ns, kNanosPerSecond);
  const int64_t sub = floor_mod(ns, kNanosPerSecond);
  const int64_t local = secs + offset_seconds;
  const int64_t days = floor_div(local, kSecondsPerDay);
  return {days, (local - days * kSecondsPerDay) * kNanosPerSecond + sub};
}

std::optional<int64_t> to_unix_nanos(const LocalDateTime& utc) {
  // Widened to 128 bits so that day counts beyond about ±106,751 are rejected rather than
  // overflowing.
  const __int128 ns = static_cast<__int128>(utc.days) * kNanosPerDay + utc.nanos_of_day;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max())
    return std::nullopt;
  return static_cast<int64_t>(ns);
}

std::optional<LocalDateTime> shift_months(const LocalDateTime& dt, int64_t months) {
  const CivilDate c = civil_from_days(dt.days);
  // |months| < 2^31 × 13 and |year| < 2^18, so the month count cannot overflow.
  const int64_t total = c.year * 12 + (c.month - 1) + months;
  const int64_t year = floor_div(total, 12);
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  const auto month = static_cast<uint32_t>(floor_mod(total, 12) + 1);
  // Example: 2024-01-31 plus one month gives total 2024 × 12 + 1, year 2024, month 2, day min(31,
  // 29) = 29.
  const uint32_t day = std::min(c.day, days_in_month(year, month));
  return LocalDateTime{days_from_civil({year, month, day}), dt.nanos_of_day};
}

std::optional<LocalDateTime> shift_days(const LocalDateTime& dt, int64_t days) {
  int64_t seconds;
  if (__builtin_mul_overflow(days, kSecondsPerDay, &seconds)) return std::nullopt;
  // |days| < 2^63 / 86,400, far from overflowing the sum.
  const int64_t target = dt.days + days;
  if (target < min_day() || target > max_day()) return std::nullopt;
  return LocalDateTime{target, dt.nanos_of_day};
}

}  // namespace virelantix::opawasm::builtins::impls::time::internal
