// Parsing a value written in a Go layout (see time_internal.h).

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "opawasm/builtins/impls/time_internal.h"

namespace virelantix::opawasm::builtins::impls::time::internal {
namespace {

// Days before each month in a common year, and the year's total.
constexpr std::array<int, 13> kDaysBefore = {0,   31,  59,  90,  120, 151, 181,
                                             212, 243, 273, 304, 334, 365};

// The reference's quoting in error texts: double quotes, a backslash before
// '"' and '\', and every byte outside printable ASCII as \xNN.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

ChainedError parse_error(std::string_view layout, std::string_view value,
                         std::string_view layout_elem, std::string_view value_elem,
                         std::string_view message) {
  if (message.empty())
    return ChainedError("parsing time " + quote(value) + " as " + quote(layout) +
                        ": cannot parse " + quote(value_elem) + " as " + quote(layout_elem));
  return ChainedError("parsing time " + quote(value) + std::string(message));
}

// One or two digits (exactly two when `fixed`).
std::optional<int> getnum(std::string_view& s, bool fixed) {
  if (!is_digit_at(s, 0)) return std::nullopt;
  if (!is_digit_at(s, 1)) {
    if (fixed) return std::nullopt;
    const int v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  const int v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

// One to three digits (exactly three when `fixed`).
std::optional<int> getnum3(std::string_view& s, bool fixed) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && is_digit_at(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return std::nullopt;
  s.remove_prefix(i);
  return n;
}

// Leading decimal digits as an unsigned value below 2^63 + 1; nothing on
// overflow. `s` keeps what follows the digits.
std::optional<uint64_t> leading_int(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > (uint64_t{1} << 63) / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (uint64_t{1} << 63)) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// A whole text as a decimal integer with an optional sign.
std::optional<int64_t> atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto q = leading_int(s);
  if (!q || !s.empty()) return std::nullopt;
  const auto x = static_cast<int64_t>(*q);
  return neg ? -x : x;
}

// Matches `value` against the names, ignoring the case of letters; returns
// the index and consumes the name.
std::optional<int> lookup(const char* const* names, size_t count, std::string_view& value) {
  for (size_t i = 0; i < count; ++i) {
    const std::string_view name(names[i]);
    if (value.size() < name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) {
      char a = value[k], b = name[k];
      if (a != b) {
        a = static_cast<char>(a | 0x20);
        b = static_cast<char>(b | 0x20);
        same = a == b && a >= 'a' && a <= 'z';
      }
    }
    if (same) {
      value.remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// Consumes `prefix` from `value`, a run of blanks in the prefix matching any
// run of blanks (at least one where the value has a character).
bool skip(std::string_view& value, std::string_view prefix) {
  auto cut_blanks = [](std::string_view& s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  };
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      cut_blanks(prefix);
      cut_blanks(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// "+h" or "-hh": an hour offset of at most 23 after a sign; its length, or 0.
size_t signed_offset_length(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  std::string_view rest = value.substr(1);
  const size_t before = rest.size();
  auto x = leading_int(rest);
  if (!x || rest.size() == before || *x > 23) return 0;
  return value.size() - rest.size();
}

// The length of the zone abbreviation at the start of `value`, or nothing.
std::optional<size_t> zone_length(std::string_view value) {
  if (value.size() < 3) return std::nullopt;
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  if (value.substr(0, 3) == "GMT") {
    if (value.size() == 3) return 3;
    return 3 + signed_offset_length(value.substr(3));
  }
  if (value[0] == '+' || value[0] == '-') {
    const size_t n = signed_offset_length(value);
    if (n == 0) return std::nullopt;
    return n;
  }
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 5:
      if (value[4] == 'T') return 5;
      return std::nullopt;
    case 4:
      if (value[3] == 'T' || value.substr(0, 4) == "WITA") return 4;
      return std::nullopt;
    case 3:
      return 3;
    default:
      return std::nullopt;
  }
}

bool comma_or_period(char c) { return c == '.' || c == ','; }

// The fraction `value[0..nbytes)` (separator first) in nanoseconds; sets
// `range` for a negative one (the digits may carry a sign).
std::optional<int64_t> parse_nanoseconds(std::string_view value, size_t nbytes,
                                         std::string& range) {
  if (!comma_or_period(value[0])) return std::nullopt;
  if (nbytes > 10) nbytes = 10;
  auto ns = atoi(value.substr(1, nbytes - 1));
  if (!ns) return std::nullopt;
  if (*ns < 0) {
    range = "fractional second";
    return 0;
  }
  for (size_t i = nbytes; i < 10; ++i) *ns *= 10;
  return *ns;
}

// What the elements of a value have given so far (-1: not given).
struct ParsedFields {
  int64_t year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool am = false, pm = false, utc = false;
  int64_t zone_offset = -1;
  std::string_view zone_name;
};

// A numeric zone element (Std::kNumTZ and the forms after it; the ISO 8601
// forms once their "Z" is ruled out) from the front of `value` into
// `f.zone_offset`. False when the value does not spell it; an offset part
// out of its range is named in `range`.
bool read_zone_offset(Std std, std::string_view& value, ParsedFields& f, std::string& range) {
  bool bad = false;
  std::string_view sign, hh, mm, ss = "00";
  if (std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ) {
    if (value.size() < 6 || value[3] != ':') return false;
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
    value.remove_prefix(6);
  } else if (std == Std::kNumShortTZ || std == Std::kISO8601ShortTZ) {
    if (value.size() < 3) return false;
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
    value.remove_prefix(3);
  } else if (std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ) {
    if (value.size() < 9 || value[3] != ':' || value[6] != ':') return false;
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2),
    ss = value.substr(7, 2);
    value.remove_prefix(9);
  } else if (std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTZ) {
    if (value.size() < 7) return false;
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2),
    ss = value.substr(5, 2);
    value.remove_prefix(7);
  } else {
    if (value.size() < 5) return false;
    sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
    value.remove_prefix(5);
  }
  int hr = 0, mn = 0, sc = 0;
  auto h = getnum(hh, true);
  if (!h)
    bad = true;
  else {
    hr = *h;
    auto m = getnum(mm, true);
    if (!m)
      bad = true;
    else {
      mn = *m;
      auto s = getnum(ss, true);
      if (!s)
        bad = true;
      else
        sc = *s;
    }
  }
  // Offsets of 24 hours or 60 minutes or seconds are accepted.
  if (hr > 24) range = "time zone offset hour";
  if (mn > 60) range = "time zone offset minute";
  if (sc > 60) range = "time zone offset second";
  f.zone_offset = (int64_t{hr} * 60 + mn) * 60 + sc;
  if (sign == "-")
    f.zone_offset = -f.zone_offset;
  else if (sign != "+")
    bad = true;
  return !bad;
}

// Reads the element `c` from the front of `value` into `f`; `layout` is what
// follows the element. False when the value does not spell it; a field out
// of its range is named in `range`. One case per element, as the reference
// reads them: the switch is the table of elements.
bool read_element(const Chunk& c, std::string_view layout, std::string_view& value, ParsedFields& f,
                  std::string& range) {
  bool bad = false;
  switch (c.std) {
    case Std::kYear: {
      if (value.size() < 2) {
        bad = true;
        break;
      }
      auto y = atoi(value.substr(0, 2));
      value.remove_prefix(2);
      if (!y) {
        bad = true;
        break;
      }
      f.year = *y >= 69 ? *y + 1900 : *y + 2000;
      break;
    }
    case Std::kLongYear: {
      if (value.size() < 4 || !is_digit_at(value, 0)) {
        bad = true;
        break;
      }
      auto y = atoi(value.substr(0, 4));
      value.remove_prefix(4);
      if (!y)
        bad = true;
      else
        f.year = *y;
      break;
    }
    case Std::kMonth:
    case Std::kLongMonth: {
      auto m = c.std == Std::kMonth ? lookup(kShortMonths.data(), 12, value)
                                    : lookup(kLongMonths.data(), 12, value);
      if (!m)
        bad = true;
      else
        f.month = *m + 1;
      break;
    }
    case Std::kNumMonth:
    case Std::kZeroMonth: {
      auto m = getnum(value, c.std == Std::kZeroMonth);
      if (!m) {
        bad = true;
        break;
      }
      f.month = *m;
      if (f.month <= 0 || f.month > 12) range = "month";
      break;
    }
    case Std::kWeekDay:
      if (!lookup(kShortDays.data(), 7, value)) bad = true;
      break;
    case Std::kLongWeekDay:
      if (!lookup(kLongDays.data(), 7, value)) bad = true;
      break;
    case Std::kDay:
    case Std::kUnderDay:
    case Std::kZeroDay: {
      if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      auto d = getnum(value, c.std == Std::kZeroDay);
      if (!d)
        bad = true;
      else
        f.day = *d;
      break;
    }
    case Std::kUnderYearDay:
    case Std::kZeroYearDay: {
      for (int i = 0; i < 2; ++i)
        if (c.std == Std::kUnderYearDay && !value.empty() && value[0] == ' ')
          value.remove_prefix(1);
      auto d = getnum3(value, c.std == Std::kZeroYearDay);
      if (!d)
        bad = true;
      else
        f.yday = *d;
      break;
    }
    case Std::kHour: {
      auto h = getnum(value, false);
      if (!h)
        bad = true;
      else
        f.hour = *h;
      if (f.hour >= 24) range = "hour";
      break;
    }
    case Std::kHour12:
    case Std::kZeroHour12: {
      auto h = getnum(value, c.std == Std::kZeroHour12);
      if (!h)
        bad = true;
      else
        f.hour = *h;
      if (f.hour > 12) range = "hour";
      break;
    }
    case Std::kMinute:
    case Std::kZeroMinute: {
      auto m = getnum(value, c.std == Std::kZeroMinute);
      if (!m)
        bad = true;
      else
        f.min = *m;
      if (f.min >= 60) range = "minute";
      break;
    }
    case Std::kSecond:
    case Std::kZeroSecond: {
      auto s = getnum(value, c.std == Std::kZeroSecond);
      if (!s) {
        bad = true;
        break;
      }
      f.sec = *s;
      if (f.sec >= 60) {
        range = "second";
        break;
      }
      // A fraction in the value that the layout does not spell out.
      if (value.size() >= 2 && comma_or_period(value[0]) && is_digit_at(value, 1)) {
        const Std following = next_chunk(layout).std;
        if (following == Std::kFracSecond0 || following == Std::kFracSecond9) break;
        size_t n = 2;
        while (n < value.size() && is_digit_at(value, n)) ++n;
        auto ns = parse_nanoseconds(value, n, range);
        if (!ns)
          bad = true;
        else
          f.nsec = *ns;
        value.remove_prefix(n);
      }
      break;
    }
    case Std::kPM:
    case Std::kpm: {
      if (value.size() < 2) {
        bad = true;
        break;
      }
      const std::string_view p = value.substr(0, 2);
      value.remove_prefix(2);
      const bool upper = c.std == Std::kPM;
      if (p == (upper ? "PM" : "pm"))
        f.pm = true;
      else if (p == (upper ? "AM" : "am"))
        f.am = true;
      else
        bad = true;
      break;
    }
    case Std::kISO8601TZ:
    case Std::kISO8601ShortTZ:
    case Std::kISO8601ColonTZ:
    case Std::kISO8601SecondsTZ:
    case Std::kISO8601ColonSecondsTZ:
      if (!value.empty() && value[0] == 'Z') {
        value.remove_prefix(1);
        f.utc = true;
        break;
      }
      [[fallthrough]];
    case Std::kNumTZ:
    case Std::kNumShortTZ:
    case Std::kNumColonTZ:
    case Std::kNumSecondsTZ:
    case Std::kNumColonSecondsTZ: {
      bad = !read_zone_offset(c.std, value, f, range);
      break;
    }
    case Std::kTZ: {
      if (value.substr(0, 3) == "UTC") {
        f.utc = true;
        value.remove_prefix(3);
        break;
      }
      auto n = zone_length(value);
      if (!n) {
        bad = true;
        break;
      }
      f.zone_name = value.substr(0, *n);
      value.remove_prefix(*n);
      break;
    }
    case Std::kFracSecond0: {
      const size_t ndigit = 1 + c.frac_digits;
      if (value.size() < ndigit) {
        bad = true;
        break;
      }
      auto ns = parse_nanoseconds(value, ndigit, range);
      if (!ns)
        bad = true;
      else
        f.nsec = *ns;
      value.remove_prefix(ndigit);
      break;
    }
    case Std::kFracSecond9: {
      if (value.size() < 2 || !comma_or_period(value[0]) || !is_digit_at(value, 1)) break;
      size_t i = 0;
      while (i + 1 < value.size() && is_digit_at(value, i + 1)) ++i;
      auto ns = parse_nanoseconds(value, 1 + i, range);
      if (!ns)
        bad = true;
      else
        f.nsec = *ns;
      value.remove_prefix(1 + i);
      break;
    }
    case Std::kNone:
      break;
  }
  return !bad;
}

// The month and day from the day of the year when one was given (it must
// agree with a month and day given too), else their defaults; the text of
// the failure when the date does not hold.
const char* settle_date(ParsedFields& f) {
  if (f.yday >= 0) {
    int64_t m = 0, d = 0;
    if (is_leap_year(f.year)) {
      if (f.yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (f.yday > 31 + 29) {
        --f.yday;
      }
    }
    if (f.yday < 1 || f.yday > 365) return ": day-of-year out of range";
    if (m == 0) {
      m = (f.yday - 1) / 31 + 1;
      if (kDaysBefore[static_cast<size_t>(m)] < f.yday) ++m;
      d = f.yday - kDaysBefore[static_cast<size_t>(m - 1)];
    }
    if (f.month >= 0 && f.month != m) return ": day-of-year does not match month";
    f.month = m;
    if (f.day >= 0 && f.day != d) return ": day-of-year does not match day";
    f.day = d;
  } else {
    if (f.month < 0) f.month = 1;
    if (f.day < 0) f.day = 1;
  }
  if (f.day < 1 || f.day > days_in_month(f.year, static_cast<uint32_t>(f.month)))
    return ": day out of range";
  return nullptr;
}

}  // namespace

Result<int64_t> parse_layout(std::string_view layout, std::string_view value) {
  const std::string_view alayout = layout, avalue = value;
  ParsedFields f;
  for (;;) {
    const Chunk c = next_chunk(layout);
    const std::string_view stdstr =
        layout.substr(c.prefix.size(), layout.size() - c.prefix.size() - c.suffix.size());
    if (!skip(value, c.prefix))
      return tl::unexpected(parse_error(alayout, avalue, c.prefix, value, ""));
    if (c.std == Std::kNone) {
      if (!value.empty())
        return tl::unexpected(
            parse_error(alayout, avalue, "", value, ": extra text: " + quote(value)));
      break;
    }
    layout = c.suffix;
    const std::string_view hold = value;
    std::string range;
    const bool read = read_element(c, layout, value, f, range);
    if (!range.empty())
      return tl::unexpected(
          parse_error(alayout, avalue, stdstr, value, ": " + range + " out of range"));
    if (!read) return tl::unexpected(parse_error(alayout, avalue, stdstr, hold, ""));
  }
  if (f.pm && f.hour < 12)
    f.hour += 12;
  else if (f.am && f.hour == 12)
    f.hour = 0;
  if (const char* wrong = settle_date(f))
    return tl::unexpected(parse_error(alayout, avalue, "", value, wrong));

  // Only a numeric offset moves the instant: "UTC" is UTC, and any other
  // abbreviation keeps the fields as UTC (it names no zone known here).
  const int64_t offset = !f.utc && f.zone_offset != -1 ? f.zone_offset : 0;
  (void)f.zone_name;
  const int64_t days =
      days_from_civil({f.year, static_cast<uint32_t>(f.month), static_cast<uint32_t>(f.day)});
  const __int128 seconds =
      static_cast<__int128>(days) * kSecondsPerDay + f.hour * 3600 + f.min * 60 + f.sec - offset;
  const __int128 ns = seconds * kNanosPerSecond + f.nsec;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max())
    return fail("time outside of valid range");
  return static_cast<int64_t>(ns);
}

}  // namespace virelantix::opawasm::builtins::impls::time::internal
