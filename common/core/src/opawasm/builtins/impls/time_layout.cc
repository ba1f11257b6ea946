// Layouts in the reference time "Mon Jan 2 15:04:05 MST 2006": a layout is
// scanned left to right for the first element that spells a part of that
// time; the text before it is literal. Formatting writes each element's
// field, parsing reads it back, with the reference implementation's rules
// and error texts.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "opawasm/builtins/impls/time_internal.h"

namespace virelantix::opawasm::builtins::impls::time::internal {
namespace {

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

struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  std::string_view suffix;
  size_t frac_digits = 0;
  char frac_separator = '.';
};

bool is_digit_at(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

bool starts_lower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

bool at(std::string_view s, size_t i, std::string_view word) {
  return s.substr(i, word.size()) == word;
}

// The first element of `layout`, with the literal text before it and the
// rest after it.
Chunk next_chunk(std::string_view layout) {
  auto cut = [&](size_t i, Std std, size_t len) {
    return Chunk{layout.substr(0, i), std, layout.substr(i + len)};
  };
  static constexpr Std kZeroX[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                   Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(layout, i, "Jan")) {
          if (at(layout, i, "January")) return cut(i, Std::kLongMonth, 7);
          if (!starts_lower(layout.substr(i + 3))) return cut(i, Std::kMonth, 3);
        }
        break;
      case 'M':
        if (at(layout, i, "Mon")) {
          if (at(layout, i, "Monday")) return cut(i, Std::kLongWeekDay, 6);
          if (!starts_lower(layout.substr(i + 3))) return cut(i, Std::kWeekDay, 3);
        }
        if (at(layout, i, "MST")) return cut(i, Std::kTZ, 3);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6')
          return cut(i, kZeroX[layout[i + 1] - '1'], 2);
        if (at(layout, i, "002")) return cut(i, Std::kZeroYearDay, 3);
        break;
      case '1':
        if (at(layout, i, "15")) return cut(i, Std::kHour, 2);
        return cut(i, Std::kNumMonth, 1);
      case '2':
        if (at(layout, i, "2006")) return cut(i, Std::kLongYear, 4);
        return cut(i, Std::kDay, 1);
      case '_':
        if (at(layout, i, "_2")) {
          // "_2006" is a literal "_" and the year.
          if (at(layout, i + 1, "2006")) return cut(i + 1, Std::kLongYear, 4);
          return cut(i, Std::kUnderDay, 2);
        }
        if (at(layout, i, "__2")) return cut(i, Std::kUnderYearDay, 3);
        break;
      case '3':
        return cut(i, Std::kHour12, 1);
      case '4':
        return cut(i, Std::kMinute, 1);
      case '5':
        return cut(i, Std::kSecond, 1);
      case 'P':
        if (at(layout, i, "PM")) return cut(i, Std::kPM, 2);
        break;
      case 'p':
        if (at(layout, i, "pm")) return cut(i, Std::kpm, 2);
        break;
      case '-':
        if (at(layout, i, "-070000")) return cut(i, Std::kNumSecondsTZ, 7);
        if (at(layout, i, "-07:00:00")) return cut(i, Std::kNumColonSecondsTZ, 9);
        if (at(layout, i, "-0700")) return cut(i, Std::kNumTZ, 5);
        if (at(layout, i, "-07:00")) return cut(i, Std::kNumColonTZ, 6);
        if (at(layout, i, "-07")) return cut(i, Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(layout, i, "Z070000")) return cut(i, Std::kISO8601SecondsTZ, 7);
        if (at(layout, i, "Z07:00:00")) return cut(i, Std::kISO8601ColonSecondsTZ, 9);
        if (at(layout, i, "Z0700")) return cut(i, Std::kISO8601TZ, 5);
        if (at(layout, i, "Z07:00")) return cut(i, Std::kISO8601ColonTZ, 6);
        if (at(layout, i, "Z07")) return cut(i, Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A run of 0s or 9s after the separator, not followed by a digit.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          if (!is_digit_at(layout, j)) {
            Chunk c = cut(i, ch == '9' ? Std::kFracSecond9 : Std::kFracSecond0, j - i);
            c.frac_digits = j - (i + 1);
            c.frac_separator = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{layout, Std::kNone, {}};
}

constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Days before each month in a common year, and the year's total.
constexpr std::array<int, 13> kDaysBefore = {0,   31,  59,  90,  120, 151, 181,
                                             212, 243, 273, 304, 334, 365};

void append_int(std::string& out, int64_t x, int width) {
  if (x < 0) {
    out += '-';
    x = -x;
  }
  const std::string digits = std::to_string(x);
  for (int pad = width - static_cast<int>(digits.size()); pad > 0; --pad) out += '0';
  out += digits;
}

// --- parsing helpers ---------------------------------------------------------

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

}  // namespace

std::string_view resolve_layout_name(std::string_view layout) {
  struct Named {
    std::string_view name, layout;
  };
  static constexpr Named kNamed[] = {
      {"ANSIC", "Mon Jan _2 15:04:05 2006"},
      {"UnixDate", "Mon Jan _2 15:04:05 MST 2006"},
      {"RubyDate", "Mon Jan 02 15:04:05 -0700 2006"},
      {"RFC822", "02 Jan 06 15:04 MST"},
      {"RFC822Z", "02 Jan 06 15:04 -0700"},
      {"RFC850", "Monday, 02-Jan-06 15:04:05 MST"},
      {"RFC1123", "Mon, 02 Jan 2006 15:04:05 MST"},
      {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"RFC3339", "2006-01-02T15:04:05Z07:00"},
      {"RFC3339Nano", "2006-01-02T15:04:05.999999999Z07:00"},
  };
  for (const auto& n : kNamed)
    if (n.name == layout) return n.layout;
  return layout;
}

std::string format_layout(const ZonedInstant& t, std::string_view layout) {
  const LocalDateTime local = from_unix_nanos(t.ns, t.offset_seconds);
  const CivilDate date = civil_from_days(local.days);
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
    if (c.std == Std::kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case Std::kYear:
        append_int(out, (date.year < 0 ? -date.year : date.year) % 100, 2);
        break;
      case Std::kLongYear:
        append_int(out, date.year, 4);
        break;
      case Std::kMonth:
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
        if (date.day < 10) out += ' ';
        append_int(out, date.day, 0);
        break;
      case Std::kZeroDay:
        append_int(out, date.day, 2);
        break;
      case Std::kUnderYearDay:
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
        const bool iso = c.std == Std::kISO8601TZ || c.std == Std::kISO8601SecondsTZ ||
                         c.std == Std::kISO8601ShortTZ || c.std == Std::kISO8601ColonTZ ||
                         c.std == Std::kISO8601ColonSecondsTZ;
        if (offset == 0 && iso) {
          out += 'Z';
          break;
        }
        int64_t zone = offset / 60;  // minutes, truncated
        int64_t abs_offset = offset;
        if (zone < 0) {
          out += '-';
          zone = -zone;
          abs_offset = -abs_offset;
        } else {
          out += '+';
        }
        append_int(out, zone / 60, 2);
        const bool colon = c.std == Std::kISO8601ColonTZ || c.std == Std::kNumColonTZ ||
                           c.std == Std::kISO8601ColonSecondsTZ || c.std == Std::kNumColonSecondsTZ;
        if (colon) out += ':';
        if (c.std != Std::kNumShortTZ && c.std != Std::kISO8601ShortTZ)
          append_int(out, zone % 60, 2);
        const bool seconds = c.std == Std::kISO8601SecondsTZ || c.std == Std::kNumSecondsTZ ||
                             c.std == Std::kNumColonSecondsTZ ||
                             c.std == Std::kISO8601ColonSecondsTZ;
        if (seconds) {
          if (c.std == Std::kNumColonSecondsTZ || c.std == Std::kISO8601ColonSecondsTZ) out += ':';
          append_int(out, abs_offset % 60, 2);
        }
        break;
      }
      case Std::kTZ: {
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
        const bool trim = c.std == Std::kFracSecond9;
        if (trim && (c.frac_digits == 0 || nanos == 0)) break;
        std::string digits;
        append_int(digits, nanos, 9);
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

Result<int64_t> parse_layout(std::string_view layout, std::string_view value) {
  const std::string_view alayout = layout, avalue = value;
  std::string range;
  bool am = false, pm = false;
  int64_t year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc = false;
  int64_t zone_offset = -1;
  std::string_view zone_name;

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
        year = *y >= 69 ? *y + 1900 : *y + 2000;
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
          year = *y;
        break;
      }
      case Std::kMonth:
      case Std::kLongMonth: {
        auto m = c.std == Std::kMonth ? lookup(kShortMonths.data(), 12, value)
                                      : lookup(kLongMonths.data(), 12, value);
        if (!m)
          bad = true;
        else
          month = *m + 1;
        break;
      }
      case Std::kNumMonth:
      case Std::kZeroMonth: {
        auto m = getnum(value, c.std == Std::kZeroMonth);
        if (!m) {
          bad = true;
          break;
        }
        month = *m;
        if (month <= 0 || month > 12) range = "month";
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
          day = *d;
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
          yday = *d;
        break;
      }
      case Std::kHour: {
        auto h = getnum(value, false);
        if (!h)
          bad = true;
        else
          hour = *h;
        if (hour >= 24) range = "hour";
        break;
      }
      case Std::kHour12:
      case Std::kZeroHour12: {
        auto h = getnum(value, c.std == Std::kZeroHour12);
        if (!h)
          bad = true;
        else
          hour = *h;
        if (hour > 12) range = "hour";
        break;
      }
      case Std::kMinute:
      case Std::kZeroMinute: {
        auto m = getnum(value, c.std == Std::kZeroMinute);
        if (!m)
          bad = true;
        else
          min = *m;
        if (min >= 60) range = "minute";
        break;
      }
      case Std::kSecond:
      case Std::kZeroSecond: {
        auto s = getnum(value, c.std == Std::kZeroSecond);
        if (!s) {
          bad = true;
          break;
        }
        sec = *s;
        if (sec >= 60) {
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
            nsec = *ns;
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
          pm = true;
        else if (p == (upper ? "AM" : "am"))
          am = true;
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
          utc = true;
          break;
        }
        [[fallthrough]];
      case Std::kNumTZ:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumSecondsTZ:
      case Std::kNumColonSecondsTZ: {
        std::string_view sign, hh, mm, ss = "00";
        if (c.std == Std::kISO8601ColonTZ || c.std == Std::kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            bad = true;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (c.std == Std::kNumShortTZ || c.std == Std::kISO8601ShortTZ) {
          if (value.size() < 3) {
            bad = true;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (c.std == Std::kISO8601ColonSecondsTZ || c.std == Std::kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            bad = true;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2),
          ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (c.std == Std::kISO8601SecondsTZ || c.std == Std::kNumSecondsTZ) {
          if (value.size() < 7) {
            bad = true;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2),
          ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            bad = true;
            break;
          }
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
        zone_offset = (int64_t{hr} * 60 + mn) * 60 + sc;
        if (sign == "-")
          zone_offset = -zone_offset;
        else if (sign != "+")
          bad = true;
        break;
      }
      case Std::kTZ: {
        if (value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        auto n = zone_length(value);
        if (!n) {
          bad = true;
          break;
        }
        zone_name = value.substr(0, *n);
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
          nsec = *ns;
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
          nsec = *ns;
        value.remove_prefix(1 + i);
        break;
      }
      case Std::kNone:
        break;
    }
    if (!range.empty())
      return tl::unexpected(
          parse_error(alayout, avalue, stdstr, value, ": " + range + " out of range"));
    if (bad) return tl::unexpected(parse_error(alayout, avalue, stdstr, hold, ""));
  }
  if (pm && hour < 12)
    hour += 12;
  else if (am && hour == 12)
    hour = 0;

  if (yday >= 0) {
    int64_t m = 0, d = 0;
    if (is_leap_year(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    if (yday < 1 || yday > 365)
      return tl::unexpected(parse_error(alayout, avalue, "", value, ": day-of-year out of range"));
    if (m == 0) {
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[static_cast<size_t>(m)] < yday) ++m;
      d = yday - kDaysBefore[static_cast<size_t>(m - 1)];
    }
    if (month >= 0 && month != m)
      return tl::unexpected(
          parse_error(alayout, avalue, "", value, ": day-of-year does not match month"));
    month = m;
    if (day >= 0 && day != d)
      return tl::unexpected(
          parse_error(alayout, avalue, "", value, ": day-of-year does not match day"));
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  if (day < 1 || day > days_in_month(year, static_cast<uint32_t>(month)))
    return tl::unexpected(parse_error(alayout, avalue, "", value, ": day out of range"));

  // Only a numeric offset moves the instant: "UTC" is UTC, and any other
  // abbreviation keeps the fields as UTC (it names no zone known here).
  const int64_t offset = !utc && zone_offset != -1 ? zone_offset : 0;
  (void)zone_name;
  const int64_t days =
      days_from_civil({year, static_cast<uint32_t>(month), static_cast<uint32_t>(day)});
  const __int128 seconds =
      static_cast<__int128>(days) * kSecondsPerDay + hour * 3600 + min * 60 + sec - offset;
  const __int128 ns = seconds * kNanosPerSecond + nsec;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max())
    return fail("time outside of valid range");
  return static_cast<int64_t>(ns);
}

}  // namespace virelantix::opawasm::builtins::impls::time::internal
