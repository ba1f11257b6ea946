#pragma once

// Internals of the time built-ins: calendar arithmetic, RFC 3339 and duration
// parsing, and the zone database. Not for use outside the time family.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/calendar.h"
#include "opawasm/builtins/impls/time.h"
#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::time::internal {

// --- Calendar (time_calendar.cc) -------------------------------------------

// The calendar's years; a date-time outside them is not representable.
inline constexpr int64_t kMinYear = -262144;
inline constexpr int64_t kMaxYear = 262143;
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr int64_t kSecondsPerDay = 86'400;
inline constexpr int64_t kNanosPerDay = kSecondsPerDay * kNanosPerSecond;

// The calendar's arithmetic (base/calendar.h), under the family's names.
using base::civil_from_days;
using base::CivilDate;
using base::days_from_civil;
using base::days_in_month;
using base::floor_div;
using base::floor_mod;
using base::is_leap_year;

// 0 = Sunday ... 6 = Saturday.
uint32_t weekday_index(int64_t days);

// The instant `ns` as the local time of a zone that is `offset_seconds` east
// of UTC. Seconds are rounded toward minus infinity.
LocalDateTime from_unix_nanos(int64_t ns, int64_t offset_seconds);

// The nanosecond count of a UTC date-time, or nothing outside the signed
// 64-bit range.
std::optional<int64_t> to_unix_nanos(const LocalDateTime& utc);

// Moves a date-time by `months` months (negative moves back), keeping the day
// unless the target month is shorter, and the time of day. Nothing when the
// target year lies outside the calendar.
std::optional<LocalDateTime> shift_months(const LocalDateTime& dt, int64_t months);

// Moves a date-time by whole days. Nothing when days × 86,400 seconds leave
// the signed 64-bit range or the result leaves the calendar.
std::optional<LocalDateTime> shift_days(const LocalDateTime& dt, int64_t days);

// --- Zones (time_zone.cc) ---------------------------------------------------

// True when `name` is, byte for byte, a zone or link name of the IANA
// database that this system carries. Only such names are ever looked up, so a
// policy's text cannot reach a file outside the database.
bool is_iana_zone_name(std::string_view name);

// Every name that is_iana_zone_name accepts, in byte order. Each of them has
// an offset at every instant.
std::vector<std::string> iana_zone_names();

// Offset east of UTC, in seconds, that zone `name` applies at `unix_seconds`.
// Fails with "Could not parse timezone: '<name>' is not a valid timezone".
Result<int64_t> zone_offset(const std::string& name, int64_t unix_seconds);

// The rule of a POSIX TZ string (time_posix_tz.cc), which a compiled zone
// file carries for the instants after its last listed transition.
struct PosixTz {
  struct Date {
    enum Kind { kJulianNoLeap, kZeroBased, kMonthWeekDay } kind = kZeroBased;
    int64_t n = 0;                             // day for the two day-of-year kinds
    int64_t month = 0, week = 0, weekday = 0;  // for "M": week 5 = last; 0 = Sunday
    int64_t time = 0;                          // local seconds after midnight
  };
  struct Rule {
    Date start;  // daylight time begins (given in standard time)
    Date end;    // daylight time ends (given in daylight time)
  };

  int64_t std_offset = 0;  // seconds east of UTC
  int64_t dst_offset = 0;
  std::optional<Rule> rule;  // absent: standard time all year
  std::string std_name;      // abbreviations, such as "EST" and "EDT"
  std::string dst_name;

  // Seconds east of UTC at `unix_seconds`, and the abbreviation then.
  int64_t offset_at(int64_t unix_seconds) const;
  const std::string& name_at(int64_t unix_seconds) const;
  bool daylight_at(int64_t unix_seconds) const;
};

// Nothing when `text` is not a POSIX TZ string, or names daylight time
// without a rule.
std::optional<PosixTz> parse_posix_tz(std::string_view text);

// --- RFC 3339 (time_rfc3339.cc) -------------------------------------------

// The instant an RFC 3339 date-time with offset denotes. Errors, each a
// single message: "premature end of input", "input contains invalid
// characters", "trailing input", "input is out of range", "Invalid date".
Result<int64_t> parse_rfc3339(std::string_view text);

// --- Durations (time_duration.cc) -------------------------------------------

// Nanoseconds of a duration text: a first term (digits and a unit word), then
// later terms joined by nothing, "+" or "*". Error texts are those the
// built-in reports.
Result<uint64_t> parse_duration(std::string_view text);

// --- Go layouts (time_layout.cc) ------------------------------------------
//
// A layout is text in which the parts of one reference time stand for the
// fields: "2006" / "06" the year, "01" / "1" / "Jan" / "January" the month,
// "02" / "2" / "_2" the day, "002" / "__2" the day of the year, "Mon" /
// "Monday" the weekday, "15" / "03" / "3" the hour, "04" / "4" the minute,
// "05" / "5" the second, "PM" / "pm", ".000" / ".999" (or with ",") the
// fraction, "MST" the zone abbreviation, and "-0700", "-07:00", "-07",
// "-070000", "-07:00:00" the offset, whose "Z" forms write "Z" for UTC.
// Everything else is literal text.

// The layout that a name of the built-ins' table stands for ("RFC3339",
// "ANSIC", ...), or `layout` itself when it is no such name.
std::string_view resolve_layout_name(std::string_view layout);

// The elements of a layout, by the reference's names; each comment shows
// how the reference time spells it.
enum class Std {
  kNone,
  kLongMonth,              // January
  kMonth,                  // Jan
  kNumMonth,               // 1
  kZeroMonth,              // 01
  kLongWeekDay,            // Monday
  kWeekDay,                // Mon
  kDay,                    // 2
  kUnderDay,               // _2
  kZeroDay,                // 02
  kUnderYearDay,           // __2
  kZeroYearDay,            // 002
  kHour,                   // 15
  kHour12,                 // 3
  kZeroHour12,             // 03
  kMinute,                 // 4
  kZeroMinute,             // 04
  kSecond,                 // 5
  kZeroSecond,             // 05
  kLongYear,               // 2006
  kYear,                   // 06
  kPM,                     // PM
  kpm,                     // pm
  kTZ,                     // MST
  kISO8601TZ,              // Z0700
  kISO8601SecondsTZ,       // Z070000
  kISO8601ShortTZ,         // Z07
  kISO8601ColonTZ,         // Z07:00
  kISO8601ColonSecondsTZ,  // Z07:00:00
  kNumTZ,                  // -0700
  kNumSecondsTZ,           // -070000
  kNumShortTZ,             // -07
  kNumColonTZ,             // -07:00
  kNumColonSecondsTZ,      // -07:00:00
  kFracSecond0,            // .000 (digits kept)
  kFracSecond9,            // .999 (trailing zeros dropped)
};

// The first element of a layout, with the literal text before it and the
// layout after it.
struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  std::string_view suffix;
  size_t frac_digits = 0;
  char frac_separator = '.';
};

// The first element of `layout` (Std::kNone when it has none: `prefix` is
// then all of it).
Chunk next_chunk(std::string_view layout);

// Whether `s` has a decimal digit at `i`.
inline bool is_digit_at(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// The names that the layout's words stand for, Sunday and January first.
inline constexpr std::array<const char*, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
inline constexpr std::array<const char*, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                          "Thu", "Fri", "Sat"};
inline constexpr std::array<const char*, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
inline constexpr std::array<const char*, 12> kShortMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// --- Formatting a layout (time_layout_format.cc) --------------------------

// An instant together with the zone it is shown in.
struct ZonedInstant {
  int64_t ns = 0;
  int64_t offset_seconds = 0;  // east of UTC
  std::string abbreviation;    // what "MST" writes; empty: the numeric offset
};

// The instant written in `layout`.
std::string format_layout(const ZonedInstant& t, std::string_view layout);

// --- Parsing a layout (time_layout_parse.cc) ------------------------------

// The instant that `value` written in `layout` denotes. Fields missing from
// the layout default to January 1 of year 0 at midnight; a zone abbreviation
// (any, "GMT+3" included) leaves the fields as UTC, as the reference does where
// the machine's zone is UTC; only a numeric offset moves the instant. Errors are the reference's
// texts: `parsing time "<value>" as "<layout>": cannot parse "<rest>" as
// "<element>"`, or `parsing time "<value>": <field> out of range`, ...; an
// instant outside the signed 64-bit nanosecond range fails with "time outside
// of valid range".
Result<int64_t> parse_layout(std::string_view layout, std::string_view value);

// The abbreviation and offset that zone `name` applies at `unix_seconds`
// (time_zone.cc). Fails like zone_offset.
Result<std::pair<int64_t, std::string>> zone_offset_and_abbreviation(const std::string& name,
                                                                     int64_t unix_seconds);

}  // namespace virelantix::opawasm::builtins::impls::time::internal
