#pragma once

// Time built-ins. Every instant is a signed 64-bit count of nanoseconds since
// 1970-01-01T00:00:00Z. Calendar fields follow the proleptic Gregorian
// calendar; zone offsets come from the system's IANA time-zone database, looked
// up by exact zone or link name. The machine's own zone is never consulted.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::time {

// A calendar date-time as the local time of some zone: the day number (days
// since 1970-01-01, negative before it) and the nanoseconds into that day
// (0 to 86,399,999,999,999).
struct LocalDateTime {
  int64_t days = 0;
  int64_t nanos_of_day = 0;
};

// An instant shown in UTC.
struct Timestamp {
  int64_t ns = 0;
};

// An instant shown in a named zone; the name is checked only when the
// instant is converted.
struct TimestampAndTimezone {
  int64_t ns = 0;
  std::string timezone;
};

// The time argument of "time.clock", "time.date" and "time.weekday". JSON
// forms, tried in order: an integer in the signed 64-bit range; a two-element
// array of such an integer and a string (the zone name).
class TimestampWithOptionalTimezone {
 public:
  explicit TimestampWithOptionalTimezone(Timestamp t) : value_(t) {}
  explicit TimestampWithOptionalTimezone(TimestampAndTimezone t) : value_(std::move(t)) {}

  static Result<TimestampWithOptionalTimezone> from_json(const nlohmann::json& j);

  // The instant as local time: in UTC, or in the named zone under the offset
  // its rules give at that instant. An unknown name fails with
  // "Could not parse timezone: '<name>' is not a valid timezone".
  Result<LocalDateTime> into_datetime() const;

  const std::variant<Timestamp, TimestampAndTimezone>& value() const { return value_; }

 private:
  std::variant<Timestamp, TimestampAndTimezone> value_;
};

// "time.now_ns": the evaluation clock, the instant at which the current
// evaluation began, so every call within one evaluation gives the same count.
template <class Ctx>
int64_t now_ns(Ctx& ctx) {
  return ctx.now().time_since_epoch().count();
}

// "time.clock": [hour, minute, second] of the local time of day.
Result<std::tuple<uint32_t, uint32_t, uint32_t>> clock(TimestampWithOptionalTimezone x);

// "time.date": [year, month, day] of the local date.
Result<std::tuple<int32_t, uint32_t, uint32_t>> date(TimestampWithOptionalTimezone x);

// "time.weekday": the English name of the local date's day of the week.
Result<std::string> weekday(TimestampWithOptionalTimezone x);

// "time.add_date": `ns` read as a UTC date-time, moved by `years` whole years
// (as years × 12 months), then by `months` months, each move clamping the day
// to the target month's length, then by `days` × 86,400 seconds. Fails with
// "Invalid date" when a step leaves the calendar's years or the result leaves
// the instant range.
Result<int64_t> add_date(int64_t ns, int32_t years, int32_t months, int64_t days);

// "time.parse_rfc3339_ns": the instant that an RFC 3339 date-time with offset
// denotes (also accepting "t" or a blank as separator, "z", and U+2212 as the
// offset's minus sign).
Result<int64_t> parse_rfc3339_ns(std::string value);

// "time.parse_duration_ns": the nanoseconds of a duration text such as 1h30m,
// at most 2^64 - 1.
Result<unsigned __int128> parse_duration_ns(std::string duration);

// "time.parse_ns": the instant that `value` written in the Go layout `layout`
// denotes; `layout` may also be one of the names "ANSIC", "UnixDate",
// "RubyDate", "RFC822", "RFC822Z", "RFC850", "RFC1123", "RFC1123Z", "RFC3339"
// or "RFC3339Nano". Errors are the layout parser's texts after
// "time.parse_ns: ".
Result<int64_t> parse_ns(std::string layout, std::string value);

// "time.format": an instant written in a Go layout. `x` is nanoseconds, or
// an array [ns], [ns, zone] or [ns, zone, layout]; the zone is an IANA name,
// "" or "UTC" (and "Local", which is UTC here: the machine's zone is never
// consulted); the layout, by default RFC 3339 with nanoseconds, may be one of
// the names parse_ns accepts. A number of nanoseconds that is not a whole
// number within the signed 64-bit range fails with "timestamp too big".
Result<std::string> format(nlohmann::json x);

// "time.diff": [years, months, days, hours, minutes, seconds] between two
// instants, each given as for "time.format" (a layout is ignored), both read
// as local times of the first one's zone, the earlier subtracted from the
// later with borrows across the fields.
Result<std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>> diff(nlohmann::json ns1,
                                                                              nlohmann::json ns2);

}  // namespace virelantix::opawasm::builtins::impls::time
