// Formatting an instant in a Go layout (see time_internal.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "opawasm/builtins/impls/time_internal.h"

namespace virelantix::opawasm::builtins::impls::time::internal {
namespace {

// Pads with zeros after the sign, so -5 at width 2 gives "-05". Width 0 means no padding, and a
// number longer than `width` is never cut.
void append_int(std::string& out, int64_t x, int width) {
  if (x < 0) {
    out += '-';
    x = -x;
  }
  const std::string digits = std::to_string(x);
  for (int pad = width - static_cast<int>(digits.size()); pad > 0; --pad) out += '0';
  out += digits;
}

// A numeric zone element: the offset `offset` (seconds east of UTC) as
// "+hh", "+hhmm", "+hh:mm", "+hhmmss" or "+hh:mm:ss", or "Z" for UTC in the
// ISO 8601 forms.
void append_zone_offset(std::string& out, Std std, int64_t offset) {
  const bool iso = std == Std::kISO8601TZ || std == Std::kISO8601SecondsTZ ||
                   std == Std::kISO8601ShortTZ || std == Std::kISO8601ColonTZ ||
                   std == Std::kISO8601ColonSecondsTZ;
  // Only the ISO 8601 forms write "Z" for a zero offset; the numeric forms write "+00", "+0000"
  // and so on.
  if (offset == 0 && iso) {
    out += 'Z';
    return;
  }
  // The sign comes from the minute count. An offset of 19800 seconds gives zone 330, written as
  // "+05" and then "30".
  int64_t zone = offset / 60;  // minutes, truncated
  int64_t abs_offset = offset;
  if (zone < 0) {
    out += '-';
    zone = -zone;
    abs_offset = -abs_offset;
  } else {
    out += '+';
  }
  // Hours are written in two digits; minutes follow for all but the short forms.
  append_int(out, zone / 60, 2);
  const bool colon = std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ ||
                     std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ;
  if (colon) out += ':';
  if (std != Std::kNumShortTZ && std != Std::kISO8601ShortTZ) append_int(out, zone % 60, 2);
  const bool seconds = std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTZ ||
                       std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ;
  if (seconds) {
    if (std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ) out += ':';
    // Seconds come from the offset with its sign removed, so -90 seconds in the "-07:00:00" form
    // gives "-00:01:30".
    append_int(out, abs_offset % 60, 2);
  }
}

}  // namespace

// The instant is split into local fields once. The loop then copies each literal prefix and
// appends each element's field, until next_chunk finds no more elements.
std::string format_layout(const ZonedInstant& t, std::string_view layout) {
  const LocalDateTime local = from_unix_nanos(t.ns, t.offset_seconds);
  const CivilDate date = civil_from_days(local.days);
  // The day of the year is counted from 1, so January 1 is 1.
  const int64_t yday = local.days - days_from_civil({date.year, 1, 1}) + 1;
  const int64_t second_of_day = local.nanos_of_day / kNanosPerSecond;
  const int64_t hour = second_of_day / 3600, min = second_of_day / 60 % 60,
                sec = second_of_day % 60;
  const int64_t nanos = local.nanos_of_day % kNanosPerSecond;
  const int64_t offset = t.offset_seconds;

  std::string out;
  while (!layout.empty()) {
    const Chunk c = next_chunk(layout);
    out += c.prefix;
    // The prefix appended above was the rest of the layout, so nothing is left to write.
    if (c.std == Std::kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case Std::kYear:
        // Only the last two digits of the year's absolute value are kept: 2022 gives "22".
        append_int(out, (date.year < 0 ? -date.year : date.year) % 100, 2);
        break;
      case Std::kLongYear:
        append_int(out, date.year, 4);
        break;
      case Std::kMonth:
        // Months are 1 to 12, so they are shifted to index the zero-based name arrays.
        out += kShortMonths[date.month - 1];
        break;
      case Std::kLongMonth:
        out += kLongMonths[date.month - 1];
        break;
      case Std::kNumMonth:
        append_int(out, date.month, 0);
        break;
      case Std::kZeroMonth:
        append_int(out, date.month, 2);
        break;
      case Std::kWeekDay:
        out += kShortDays[weekday_index(local.days)];
        break;
      case Std::kLongWeekDay:
        out += kLongDays[weekday_index(local.days)];
        break;
      case Std::kDay:
        append_int(out, date.day, 0);
        break;
      case Std::kUnderDay:
        // A space stands in for the missing tens digit: day 2 is written as " 2", which is why
        // "Dec  2" has two blanks.
        if (date.day < 10) out += ' ';
        append_int(out, date.day, 0);
        break;
      case Std::kZeroDay:
        append_int(out, date.day, 2);
        break;
      case Std::kUnderYearDay:
        // Padded to three places with spaces: 36 becomes " 36" and 5 becomes "  5".
        if (yday < 100) out += yday < 10 ? "  " : " ";
        append_int(out, yday, 0);
        break;
      case Std::kZeroYearDay:
        append_int(out, yday, 3);
        break;
      case Std::kHour:
        append_int(out, hour, 2);
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        // Hours 0 and 12 both become 12 and 13 becomes 1; only the AM/PM element tells them apart.
        append_int(out, hour % 12 == 0 ? 12 : hour % 12, c.std == Std::kZeroHour12 ? 2 : 0);
        break;
      case Std::kMinute:
        append_int(out, min, 0);
        break;
      case Std::kZeroMinute:
        append_int(out, min, 2);
        break;
      case Std::kSecond:
        append_int(out, sec, 0);
        break;
      case Std::kZeroSecond:
        append_int(out, sec, 2);
        break;
      case Std::kPM:
        out += hour >= 12 ? "PM" : "AM";
        break;
      case Std::kpm:
        out += hour >= 12 ? "pm" : "am";
        break;
      case Std::kISO8601TZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601ColonSecondsTZ:
      case Std::kNumTZ:
      case Std::kNumSecondsTZ:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumColonSecondsTZ: {
        append_zone_offset(out, c.std, offset);
        break;
      }
      case Std::kTZ: {
        // The abbreviation wins when one is set. Otherwise the offset is written as "+hhmm", so
        // 19800 seconds gives "+0530".
        if (!t.abbreviation.empty()) {
          out += t.abbreviation;
          break;
        }
        int64_t zone = offset / 60;
        if (zone < 0) {
          out += '-';
          zone = -zone;
        } else {
          out += '+';
        }
        append_int(out, zone / 60, 2);
        append_int(out, zone % 60, 2);
        break;
      }
      case Std::kFracSecond0:
      case Std::kFracSecond9: {
        // kFracSecond0 always writes frac_digits digits. kFracSecond9 drops trailing zeros and
        // writes nothing, separator included, when no digit is left.
        const bool trim = c.std == Std::kFracSecond9;
        if (trim && (c.frac_digits == 0 || nanos == 0)) break;
        std::string digits;
        // All nine nanosecond digits are produced first, then cut: 141828752 with ".000" gives
        // "141".
        append_int(digits, nanos, 9);
        // Layouts with more than nine digits still get only nine.
        if (c.frac_digits < 9) digits.resize(c.frac_digits);
        if (trim)
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
        if (!digits.empty() || !trim) out += c.frac_separator;
        out += digits;
        break;
      }
      case Std::kNone:
        break;
    }
  }
  return out;
}

}  // namespace virelantix::opawasm::builtins::impls::time::internal
