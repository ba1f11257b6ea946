// The rule that a compiled zone file states for every instant after its last
// listed transition: a POSIX TZ string on the file's last line (TZif version 2
// and later), for example "EST5EDT,M3.2.0,M11.1.0".
//
//   tz     = std offset [dst [offset] ["," date ["/" time] "," date ["/" time]]]
//   name   = 3*ALPHA | "<" 1*(ALNUM | "+" | "-") ">"
//   offset = ["+" | "-"] hh [":" mm [":" ss]]      hours west of UTC, 0 to 24
//   time   = ["+" | "-"] hhh [":" mm [":" ss]]     local time of day, -167 to 167 hours
//   date   = "J" n (1-365, no 29 February) | n (0-365) | "M" m "." w "." d
//
// A missing dst offset is one hour ahead of standard time; a missing time is
// 02:00:00. The start of daylight time is given in standard local time, its
// end in daylight local time.

#include <optional>
#include <string>

#include "opawasm/builtins/impls/time_internal.h"

namespace virelantix::opawasm::builtins::impls::time::internal {
namespace {

class TzReader {
 public:
  explicit TzReader(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }
  bool take(char c) {
    if (at_end() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Reads a zone abbreviation into `out` (without the angle brackets).
  bool name(std::string& out) {
    if (take('<')) {
      const size_t start = pos_;
      while (!at_end() && (is_alnum(s_[pos_]) || s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      out.assign(s_.substr(start, pos_ - start));
      return pos_ > start && take('>');
    }
    const size_t start = pos_;
    while (!at_end() && is_alpha(s_[pos_])) ++pos_;
    out.assign(s_.substr(start, pos_ - start));
    return pos_ - start >= 3;
  }

  // Signed hours[:minutes[:seconds]] in seconds; hours at most `max_hours`.
  std::optional<int64_t> hms(int64_t max_hours) {
    int64_t sign = 1;
    if (take('-'))
      sign = -1;
    else
      take('+');
    auto h = number(3);
    if (!h || *h > max_hours) return std::nullopt;
    int64_t total = *h * 3600;
    for (int64_t unit : {60, 1}) {
      if (!take(':')) break;
      auto part = number(2);
      if (!part || *part > 59) return std::nullopt;
      total += *part * unit;
    }
    return sign * total;
  }

  std::optional<int64_t> number(size_t max_digits) {
    const size_t start = pos_;
    int64_t v = 0;
    while (!at_end() && pos_ - start < max_digits && s_[pos_] >= '0' && s_[pos_] <= '9')
      v = v * 10 + (s_[pos_++] - '0');
    if (pos_ == start) return std::nullopt;
    return v;
  }

  bool starts_offset() const {
    if (at_end()) return false;
    const char c = s_[pos_];
    return c == '+' || c == '-' || (c >= '0' && c <= '9');
  }

 private:
  static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }

  std::string_view s_;
  size_t pos_ = 0;
};

std::optional<PosixTz::Date> read_date(TzReader& r) {
  PosixTz::Date d;
  if (r.take('J')) {
    d.kind = PosixTz::Date::kJulianNoLeap;
    auto n = r.number(3);
    if (!n || *n < 1 || *n > 365) return std::nullopt;
    d.n = *n;
  } else if (r.take('M')) {
    d.kind = PosixTz::Date::kMonthWeekDay;
    auto m = r.number(2);
    if (!m || *m < 1 || *m > 12 || !r.take('.')) return std::nullopt;
    auto w = r.number(1);
    if (!w || *w < 1 || *w > 5 || !r.take('.')) return std::nullopt;
    auto wd = r.number(1);
    if (!wd || *wd > 6) return std::nullopt;
    d.month = *m;
    d.week = *w;
    d.weekday = *wd;
  } else {
    d.kind = PosixTz::Date::kZeroBased;
    auto n = r.number(3);
    if (!n || *n > 365) return std::nullopt;
    d.n = *n;
  }
  d.time = 2 * 3600;
  if (r.take('/')) {
    auto t = r.hms(167);
    if (!t) return std::nullopt;
    d.time = *t;
  }
  return d;
}

// Day number of a rule date in `year`.
int64_t rule_day(const PosixTz::Date& d, int64_t year) {
  const int64_t jan1 = days_from_civil({year, 1, 1});
  switch (d.kind) {
    case PosixTz::Date::kJulianNoLeap:
      return jan1 + d.n - 1 + (is_leap_year(year) && d.n >= 60 ? 1 : 0);
    case PosixTz::Date::kZeroBased:
      return jan1 + d.n;
    case PosixTz::Date::kMonthWeekDay: {
      const auto month = static_cast<uint32_t>(d.month);
      const int64_t first = days_from_civil({year, month, 1});
      int64_t day = first + (d.weekday - weekday_index(first) + 7) % 7 + (d.week - 1) * 7;
      // Week 5 means the last such weekday of the month.
      while (day >= first + days_in_month(year, month)) day -= 7;
      return day;
    }
  }
  return jan1;
}

}  // namespace

std::optional<PosixTz> parse_posix_tz(std::string_view text) {
  TzReader r(text);
  PosixTz tz;
  if (!r.name(tz.std_name)) return std::nullopt;
  auto std_west = r.hms(24);
  if (!std_west) return std::nullopt;
  tz.std_offset = -*std_west;
  if (r.at_end()) return tz;

  if (!r.name(tz.dst_name)) return std::nullopt;
  tz.dst_offset = tz.std_offset + 3600;
  if (r.starts_offset()) {
    auto dst_west = r.hms(24);
    if (!dst_west) return std::nullopt;
    tz.dst_offset = -*dst_west;
  }
  // Daylight time without a rule has no agreed meaning; leave it unread.
  if (!r.take(',')) return std::nullopt;
  auto start = read_date(r);
  if (!start || !r.take(',')) return std::nullopt;
  auto end = read_date(r);
  if (!end || !r.at_end()) return std::nullopt;
  tz.rule = PosixTz::Rule{*start, *end};
  return tz;
}

int64_t PosixTz::offset_at(int64_t unix_seconds) const {
  return daylight_at(unix_seconds) ? dst_offset : std_offset;
}

const std::string& PosixTz::name_at(int64_t unix_seconds) const {
  return daylight_at(unix_seconds) ? dst_name : std_name;
}

bool PosixTz::daylight_at(int64_t unix_seconds) const {
  if (!rule) return false;
  // The year of the local standard time decides which transitions apply.
  const int64_t local_days = floor_div(unix_seconds + std_offset, kSecondsPerDay);
  const int64_t year = civil_from_days(local_days).year;
  const int64_t start =
      rule_day(rule->start, year) * kSecondsPerDay + rule->start.time - std_offset;
  const int64_t end = rule_day(rule->end, year) * kSecondsPerDay + rule->end.time - dst_offset;
  return start < end ? (unix_seconds >= start && unix_seconds < end)
                     : (unix_seconds < end || unix_seconds >= start);
}

}  // namespace virelantix::opawasm::builtins::impls::time::internal
