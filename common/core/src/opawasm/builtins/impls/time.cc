/*
 * Implements the time builtins on instants held as signed 64-bit nanoseconds since the Unix epoch.
 * An operand is a bare integer, meaning UTC, or an array carrying a zone name as well. For format
 * and diff, the array may also carry a layout, and a whole-number float is accepted. Operands are
 * turned into a local date-time of days plus nanoseconds of day by the internal helpers, using the
 * zone's offset at that very instant. Calendar fields, weekdays, formatted text and differences
 * are then read from that date-time. Failures return as Result errors, with the builtin's name
 * prefixed for parse_ns, format and diff.
 */
#include "opawasm/builtins/impls/time.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/try.h"
#include "opawasm/builtins/impls/time_internal.h"

namespace virelantix::opawasm::builtins::impls::time {
namespace {

// Shared by every failure in add_date, whether a month or day shift or the final conversion
// failed.
constexpr const char* kInvalidDate = "Invalid date";

// A JSON integer (written without fraction or exponent) in the signed 64-bit
// range.
std::optional<int64_t> read_int64(const nlohmann::json& j) {
  // Unsigned is tested first because large positive JSON integers are stored as uint64, and one
  // above INT64_MAX (e.g. 2^63) is refused. Floats such as 1.0 pass neither test and give nullopt.
  if (j.is_number_unsigned()) {
    const auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  return std::nullopt;
}

}  // namespace

Result<TimestampWithOptionalTimezone> TimestampWithOptionalTimezone::from_json(
    const nlohmann::json& j) {
  // A bare integer is an instant shown in UTC. Only a two-item array with a string second item
  // counts as an instant with a zone.
  if (auto ns = read_int64(j)) return TimestampWithOptionalTimezone(Timestamp{*ns});
  if (j.is_array() && j.size() == 2 && j[1].is_string()) {
    if (auto ns = read_int64(j[0]))
      return TimestampWithOptionalTimezone(TimestampAndTimezone{*ns, j[1].get<std::string>()});
  }
  // Any other shape fails, including a float, a three-item array or a non-integer first item.
  return fail("data did not match any variant of untagged enum TimestampWithOptionalTimezone");
}

Result<LocalDateTime> TimestampWithOptionalTimezone::into_datetime() const {
  if (const auto* utc = std::get_if<Timestamp>(&value_))
    return internal::from_unix_nanos(utc->ns, 0);
  const auto& zoned = std::get<TimestampAndTimezone>(value_);
  // Floor division keeps instants before the epoch in the right second. For example, -1 ns maps to
  // second -1, not 0, so the offset is looked up for the correct moment.
  const int64_t seconds = internal::floor_div(zoned.ns, internal::kNanosPerSecond);
  VLX_ASSIGN_OR_RETURN(auto offset, internal::zone_offset(zoned.timezone, seconds));
  return internal::from_unix_nanos(zoned.ns, offset);
}

Result<std::tuple<uint32_t, uint32_t, uint32_t>> clock(TimestampWithOptionalTimezone x) {
  VLX_ASSIGN_OR_RETURN(auto dt, x.into_datetime());
  // Splits the seconds of the day, e.g. 3725 s gives 1 h, 2 min and 5 s.
  const int64_t s = dt.nanos_of_day / internal::kNanosPerSecond;
  return std::tuple<uint32_t, uint32_t, uint32_t>(static_cast<uint32_t>(s / 3600),
                                                  static_cast<uint32_t>(s / 60 % 60),
                                                  static_cast<uint32_t>(s % 60));
}

Result<std::tuple<int32_t, uint32_t, uint32_t>> date(TimestampWithOptionalTimezone x) {
  VLX_ASSIGN_OR_RETURN(auto dt, x.into_datetime());
  // Within the instant range the year lies between 1677 and 2262.
  const internal::CivilDate c = internal::civil_from_days(dt.days);
  return std::tuple<int32_t, uint32_t, uint32_t>(static_cast<int32_t>(c.year), c.month, c.day);
}

Result<std::string> weekday(TimestampWithOptionalTimezone x) {
  static constexpr const char* kNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
  VLX_ASSIGN_OR_RETURN(auto dt, x.into_datetime());
  // weekday_index must return 0..6, where 0 selects "Sunday" in this table.
  return std::string(kNames[internal::weekday_index(dt.days)]);
}

Result<int64_t> add_date(int64_t ns, int32_t years, int32_t months, int64_t days) {
  // All arithmetic is on the UTC calendar. The two month shifts clamp the day
  // separately, so 2020-02-29 + 1 year + 1 month is 2021-03-28, not 03-29.
  auto dt = internal::shift_months(internal::from_unix_nanos(ns, 0), int64_t{years} * 12);
  if (dt) dt = internal::shift_months(*dt, months);
  if (dt) dt = internal::shift_days(*dt, days);
  if (!dt) return fail(kInvalidDate);
  auto out = internal::to_unix_nanos(*dt);
  if (!out) return fail(kInvalidDate);
  return *out;
}

Result<int64_t> parse_rfc3339_ns(std::string value) { return internal::parse_rfc3339(value); }

Result<unsigned __int128> parse_duration_ns(std::string duration) {
  VLX_ASSIGN_OR_RETURN(auto ns, internal::parse_duration(duration));
  return static_cast<unsigned __int128>(ns);
}

namespace {

// The instant, zone and layout of a "time.format" or "time.diff" operand.
struct TimeOperand {
  int64_t ns = 0;
  std::string zone;  // empty: UTC
  std::string layout;
};

Result<TimeOperand> read_time_operand(const nlohmann::json& x) {
  // Used when operand 1 is neither a number nor a non-empty array.
  const char* kExpected =
      "operand 1 must be either number (ns) or [number (ns), string (tz)] but got ";
  TimeOperand out;
  const nlohmann::json* number = &x;
  if (x.is_array()) {
    if (x.empty()) return fail(std::string(kExpected) + "array");
    // Item 0 must be a number, and items 1 and 2, when present, must be strings for the zone and
    // the layout. Items past index 2 are never read, so [0,"UTC","",5] is accepted.
    number = &x[0];
    if (!number->is_number())
      return fail(std::string("operand 1 must be number but got ") + number->type_name());
    for (size_t i = 1; i < 3 && i < x.size(); ++i) {
      if (!x[i].is_string())
        return fail(std::string("operand 1 must be string but got ") + x[i].type_name());
      (i == 1 ? out.zone : out.layout) = x[i].get<std::string>();
    }
  } else if (!x.is_number()) {
    return fail(std::string(kExpected) + x.type_name());
  }
  if (auto ns = read_int64(*number)) {
    out.ns = *ns;
  } else {
    // A float counts when it is a whole number in range (2^63 is not).
    const double d = number->is_number_float() ? number->get<double>() : 0.0;
    // d != d catches NaN. The range checks come before the int64 cast, so that cast only sees
    // values it can hold. The round trip then refuses fractions, e.g. 1.5 becomes 1, which differs
    // from 1.5.
    if (!number->is_number_float() || d != d || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0 || static_cast<double>(static_cast<int64_t>(d)) != d)
      return fail("timestamp too big");
    out.ns = static_cast<int64_t>(d);
  }
  // "UTC" and "Local" both become the empty zone, so each is shown as UTC.
  if (out.zone == "UTC" || out.zone == "Local") out.zone.clear();
  return out;
}

// The instant shown in the named zone (empty: UTC).
Result<internal::ZonedInstant> in_zone(int64_t ns, const std::string& zone) {
  internal::ZonedInstant t;
  t.ns = ns;
  if (zone.empty()) {
    t.abbreviation = "UTC";
    return t;
  }
  // Names that look like paths are refused before any lookup, as the
  // reference refuses them.
  if (zone.find("..") != std::string::npos || zone[0] == '/' || zone[0] == '\\')
    return fail("time: invalid location name");
  auto info = internal::zone_offset_and_abbreviation(
      zone, internal::floor_div(ns, internal::kNanosPerSecond));
  if (!info) return fail("unknown time zone " + zone);
  t.offset_seconds = info->first;
  t.abbreviation = std::move(info->second);
  return t;
}

struct Fields {
  int64_t year, month, day, hour, minute, second;
};

Fields fields_of(const internal::ZonedInstant& t) {
  const LocalDateTime local = internal::from_unix_nanos(t.ns, t.offset_seconds);
  const internal::CivilDate d = internal::civil_from_days(local.days);
  const int64_t s = local.nanos_of_day / internal::kNanosPerSecond;
  return {d.year, d.month, d.day, s / 3600, s / 60 % 60, s % 60};
}

}  // namespace

Result<int64_t> parse_ns(std::string layout, std::string value) {
  // The layout name is resolved first, so a named layout and a literal layout take the same
  // parsing path.
  auto ns = internal::parse_layout(internal::resolve_layout_name(layout), value);
  if (!ns) return fail("time.parse_ns: " + ns.error().message());
  return *ns;
}

Result<std::string> format(nlohmann::json x) {
  auto operand = read_time_operand(x);
  if (!operand) return fail("time.format: " + operand.error().message());
  auto t = in_zone(operand->ns, operand->zone);
  if (!t) return fail("time.format: " + t.error().message());
  // With no layout given, the output uses Go's RFC3339Nano layout.
  const std::string_view layout = operand->layout.empty()
                                      ? std::string_view("2006-01-02T15:04:05.999999999Z07:00")
                                      : internal::resolve_layout_name(operand->layout);
  return internal::format_layout(*t, layout);
}

Result<std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>> diff(nlohmann::json ns1,
                                                                              nlohmann::json ns2) {
  auto a = read_time_operand(ns1);
  if (!a) return fail("time.diff: " + a.error().message());
  auto b = read_time_operand(ns2);
  if (!b) return fail("time.diff: " + b.error().message());
  // Both are shown in the first operand's zone.
  auto t1 = in_zone(a->ns, a->zone);
  if (!t1) return fail("time.diff: " + t1.error().message());
  auto t2 = in_zone(b->ns, b->zone);
  if (!t2) return fail("time.diff: " + t2.error().message());
  // t2 is first resolved in its own zone so that a bad zone on the second operand still fails. It
  // is then shown again in the first operand's zone.
  t2 = in_zone(b->ns, a->zone);
  if (!t2) return fail("time.diff: " + t2.error().message());
  // The earlier instant becomes t1, so the borrows below treat f1 as the start.
  if (t1->ns > t2->ns) std::swap(t1, t2);
  const Fields f1 = fields_of(*t1), f2 = fields_of(*t2);
  int64_t year = f2.year - f1.year, month = f2.month - f1.month, day = f2.day - f1.day;
  int64_t hour = f2.hour - f1.hour, minute = f2.minute - f1.minute, second = f2.second - f1.second;
  // Each negative field borrows from the next larger one. For example, 2020-01-31 10:00 to
  // 2020-03-01 09:00 starts at 2 months, -30 days and -1 hour. The hour becomes 23 and the days
  // become -31, then borrowing 31 days leaves 0 days and 1 month.
  if (second < 0) second += 60, --minute;
  if (minute < 0) minute += 60, --hour;
  if (hour < 0) hour += 24, --day;
  if (day < 0) {
    // The borrowed month's length is that of the start date's month.
    day += internal::days_in_month(f1.year, static_cast<uint32_t>(f1.month));
    --month;
  }
  if (month < 0) month += 12, --year;
  return std::make_tuple(year, month, day, hour, minute, second);
}

}  // namespace virelantix::opawasm::builtins::impls::time
