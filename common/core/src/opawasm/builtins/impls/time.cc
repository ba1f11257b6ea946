#include "opawasm/builtins/impls/time.h"

#include <limits>
#include <optional>

#include "base/try.h"
#include "opawasm/builtins/impls/time_internal.h"

namespace virelantix::opawasm::builtins::impls::time {
namespace {

constexpr const char* kNotImplemented = "not implemented";
constexpr const char* kInvalidDate = "Invalid date";

// A JSON integer (written without fraction or exponent) in the signed 64-bit
// range.
std::optional<int64_t> read_int64(const nlohmann::json& j) {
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
  if (auto ns = read_int64(j)) return TimestampWithOptionalTimezone(Timestamp{*ns});
  if (j.is_array() && j.size() == 2 && j[1].is_string()) {
    if (auto ns = read_int64(j[0]))
      return TimestampWithOptionalTimezone(TimestampAndTimezone{*ns, j[1].get<std::string>()});
  }
  return fail("data did not match any variant of untagged enum TimestampWithOptionalTimezone");
}

Result<LocalDateTime> TimestampWithOptionalTimezone::into_datetime() const {
  if (const auto* utc = std::get_if<Timestamp>(&value_))
    return internal::from_unix_nanos(utc->ns, 0);
  const auto& zoned = std::get<TimestampAndTimezone>(value_);
  const int64_t seconds = internal::floor_div(zoned.ns, internal::kNanosPerSecond);
  VLX_ASSIGN_OR_RETURN(auto offset, internal::zone_offset(zoned.timezone, seconds));
  return internal::from_unix_nanos(zoned.ns, offset);
}

Result<std::tuple<uint32_t, uint32_t, uint32_t>> clock(TimestampWithOptionalTimezone x) {
  VLX_ASSIGN_OR_RETURN(auto dt, x.into_datetime());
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

Result<std::tuple<uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t>> diff(nlohmann::json,
                                                                              nlohmann::json) {
  return fail(kNotImplemented);
}

Result<std::string> format(nlohmann::json) { return fail(kNotImplemented); }

Result<int64_t> parse_ns(std::string, std::string) { return fail(kNotImplemented); }

}  // namespace virelantix::opawasm::builtins::impls::time
