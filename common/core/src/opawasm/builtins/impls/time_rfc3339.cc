// RFC 3339 date-time with offset, read left to right; the first rule that
// fails decides the error:
//   YYYY "-" MM "-" DD ("T" | "t" | " ") hh ":" mm ":" ss ["." 1*DIGIT]
//   ("Z" | "z" | ("+" | "-" | U+2212) hh ":" mm)
// Seconds run to 60 (a leap second counts as the next second); only the
// first nine fraction digits count, the rest are skipped without rounding.

#include <initializer_list>

#include "opawasm/builtins/impls/time_internal.h"

namespace virelantix::opawasm::builtins::impls::time::internal {
namespace {

constexpr const char* kPremature = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalidDate = "Invalid date";

// U+2212 MINUS SIGN in UTF-8.
constexpr std::string_view kMinusSign = "\xE2\x88\x92";

// Reads fields left to right; the first failure is kept as the error.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  const char* error() const { return error_; }

  bool failed(const char* error) {
    error_ = error;
    return false;
  }

  // Exactly `count` ASCII digits whose value lies in [lo, hi].
  bool field(int count, int64_t lo, int64_t hi, int64_t& out) {
    int64_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return failed(kPremature);
      if (!is_digit(peek())) return failed(kInvalid);
      value = value * 10 + (peek() - '0');
      ++pos_;
    }
    if (value < lo || value > hi) return failed(kOutOfRange);
    out = value;
    return true;
  }

  // The next bytes equal to one of `options`; its index goes to `which`.
  bool one_of(std::initializer_list<std::string_view> options, size_t& which) {
    if (at_end()) return failed(kPremature);
    which = 0;
    for (std::string_view option : options) {
      if (text_.substr(pos_, option.size()) == option) {
        pos_ += option.size();
        return true;
      }
      ++which;
    }
    return failed(kInvalid);
  }

  bool expect(std::string_view literal) {
    size_t ignored;
    return one_of({literal}, ignored);
  }

  // Optional "." and one or more digits; the first nine give the nanoseconds.
  bool fraction(int64_t& nanos) {
    nanos = 0;
    if (at_end() || peek() != '.') return true;
    ++pos_;
    if (at_end()) return failed(kPremature);
    if (!is_digit(peek())) return failed(kInvalid);
    int count = 0;
    for (; !at_end() && is_digit(peek()); ++pos_, ++count)
      if (count < 9) nanos = nanos * 10 + (peek() - '0');
    for (; count < 9; ++count) nanos *= 10;
    return true;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  size_t pos_ = 0;
  const char* error_ = nullptr;
};

// Offset east of UTC in seconds.
bool offset(Reader& r, int64_t& seconds) {
  size_t which;
  if (!r.one_of({"Z", "z", "+", "-", kMinusSign}, which)) return false;
  seconds = 0;
  if (which < 2) return true;
  int64_t hours, minutes;
  if (!r.field(2, 0, 99, hours) || !r.expect(":") || !r.field(2, 0, 59, minutes)) return false;
  // Strictly less than a day either way: +24:00 is refused.
  if (hours >= 24) return r.failed(kOutOfRange);
  seconds = (which == 2 ? 1 : -1) * (hours * 3600 + minutes * 60);
  return true;
}

}  // namespace

Result<int64_t> parse_rfc3339(std::string_view text) {
  Reader r(text);
  int64_t year, month, day, hour, minute, second, nanos, offset_seconds;
  size_t separator;
  const bool ok = r.field(4, 0, 9999, year) && r.expect("-") && r.field(2, 1, 12, month) &&
                  r.expect("-") &&
                  r.field(2, 1, days_in_month(year, static_cast<uint32_t>(month)), day) &&
                  r.one_of({"T", "t", " "}, separator) && r.field(2, 0, 23, hour) &&
                  r.expect(":") && r.field(2, 0, 59, minute) && r.expect(":") &&
                  r.field(2, 0, 60, second) && r.fraction(nanos) && offset(r, offset_seconds);
  if (!ok) return fail(r.error());
  if (!r.at_end()) return fail(kTrailing);

  const int64_t days =
      days_from_civil({year, static_cast<uint32_t>(month), static_cast<uint32_t>(day)});
  // Second 60 simply runs into the next minute.
  const int64_t seconds_of_day = hour * 3600 + minute * 60 + second - offset_seconds;
  auto ns = to_unix_nanos({days, seconds_of_day * kNanosPerSecond + nanos});
  if (!ns) return fail(kInvalidDate);
  return *ns;
}

}  // namespace virelantix::opawasm::builtins::impls::time::internal
