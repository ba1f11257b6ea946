// Layouts in the reference time "Mon Jan 2 15:04:05 MST 2006": a layout is
// scanned left to right for the first element that spells a part of that
// time; the text before it is literal. Formatting writes each element's
// field, parsing reads it back, with the reference implementation's rules
// and error texts.
//
// This file finds a layout's elements (time_internal.h); formatting and
// parsing are time_layout_format.cc and time_layout_parse.cc.

#include <string_view>

#include "opawasm/builtins/impls/time_internal.h"

namespace virelantix::opawasm::builtins::impls::time::internal {
namespace {

// Used after "Jan" and "Mon": when the next character is a lowercase ASCII letter the three
// letters stay literal text, so "Janet" or "Monument" are not read as a month or weekday. An empty
// rest counts as not lowercase.
bool starts_lower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// The word must sit whole at offset i. substr shortens a run past the end, so a word cut off by
// the end of `s` does not match; `i` must be at most `s.size()`.
bool at(std::string_view s, size_t i, std::string_view word) {
  return s.substr(i, word.size()) == word;
}

}  // namespace

// Returns the literal text before the first element, the element itself and the layout after it.
// For example, "2006-01-02" gives prefix "", kLongYear and suffix "-01-02". Callers loop on the
// suffix until kNone.
Chunk next_chunk(std::string_view layout) {
  // `i` is where the element starts and `len` is how many layout bytes it spells. The prefix is
  // everything before `i`.
  auto cut = [&](size_t i, Std std, size_t len) {
    return Chunk{layout.substr(0, i), std, layout.substr(i + len)};
  };
  // Indexed by the digit after '0' minus '1': "01" is the month, "02" the day, "03" the 12-hour
  // hour, "04" the minute, "05" the second and "06" the two-digit year (for "06", the index is 5).
  static constexpr Std kZeroX[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                   Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(layout, i, "Jan")) {
          // "January" is tested before the three-letter form, since "Jan" is its prefix and would
          // otherwise leave "uary" as literal text.
          if (at(layout, i, "January")) return cut(i, Std::kLongMonth, 7);
          if (!starts_lower(layout.substr(i + 3))) return cut(i, Std::kMonth, 3);
        }
        break;
      case 'M':
        if (at(layout, i, "Mon")) {
          if (at(layout, i, "Monday")) return cut(i, Std::kLongWeekDay, 6);
          if (!starts_lower(layout.substr(i + 3))) return cut(i, Std::kWeekDay, 3);
        }
        // Reached when "Mon" did not match or was followed by a lowercase letter.
        if (at(layout, i, "MST")) return cut(i, Std::kTZ, 3);
        break;
      case '0':
        // Only digits 1 to 6 index kZeroX. "00" falls through to the "002" test.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6')
          return cut(i, kZeroX[layout[i + 1] - '1'], 2);
        if (at(layout, i, "002")) return cut(i, Std::kZeroYearDay, 3);
        break;
      case '1':
        // Every '1' that does not start "15" is the one-digit month, including inside literal
        // text: "10" gives kNumMonth followed by "0".
        if (at(layout, i, "15")) return cut(i, Std::kHour, 2);
        return cut(i, Std::kNumMonth, 1);
      case '2':
        // The four-digit year must be tested before the bare '2', which is the day.
        if (at(layout, i, "2006")) return cut(i, Std::kLongYear, 4);
        return cut(i, Std::kDay, 1);
      case '_':
        if (at(layout, i, "_2")) {
          // "_2006" is a literal "_" and the year.
          if (at(layout, i + 1, "2006")) return cut(i + 1, Std::kLongYear, 4);
          return cut(i, Std::kUnderDay, 2);
        }
        // "__2" does not match "_2" at its first '_' (that pair is "__"), so it reaches this test.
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
        // Longer forms come first: "-0700" would otherwise match "-07" and leave "00" as literal
        // text. Likewise "-07:00:00" must precede "-07:00".
        if (at(layout, i, "-070000")) return cut(i, Std::kNumSecondsTZ, 7);
        if (at(layout, i, "-07:00:00")) return cut(i, Std::kNumColonSecondsTZ, 9);
        if (at(layout, i, "-0700")) return cut(i, Std::kNumTZ, 5);
        if (at(layout, i, "-07:00")) return cut(i, Std::kNumColonTZ, 6);
        if (at(layout, i, "-07")) return cut(i, Std::kNumShortTZ, 3);
        break;
      case 'Z':
        // The same longest-first order as the '-' forms, with 'Z' in place of the sign.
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
            // The cut covers the separator and the run, so for ".000" the length is 4 and
            // frac_digits is 3.
            Chunk c = cut(i, ch == '9' ? Std::kFracSecond9 : Std::kFracSecond0, j - i);
            c.frac_digits = j - (i + 1);
            // Kept so that formatting writes back the same '.' or ',' the layout used.
            c.frac_separator = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // With no element, the whole layout is literal and the suffix is empty.
  return Chunk{layout, Std::kNone, {}};
}

// The lookup is exact and case-sensitive. A string that is not one of these names is returned as a
// layout itself.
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

}  // namespace virelantix::opawasm::builtins::impls::time::internal
