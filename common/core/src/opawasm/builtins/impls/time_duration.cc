// Duration texts:
//   duration   = first-term [later-term*] [white-space*]
//   first-term = 1*DIGIT unit-word
//   later-term = sep* ["+" | "*"] sep* 1*DIGIT [unit-word]      sep = " " \t \r \n
// A unit word is the longest run of ASCII letters and U+00B5 after the digits,
// compared in lower case. A later term without operator adds; without unit it
// counts seconds. The first later term's operator fixes the mode for all of
// them: "+" sums, "*" multiplies the terms read as seconds.
//
// Error texts (the backticks are part of them):
//   syntax       dls express error: `<message>`
//   number       parser error: `number too large to fit in target type`
//   combination  `not support '<mode>' with '<operator>' calculate`
//   overflow     overflow error

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>
#include <vector>

#include "base/debug_str.h"
#include "base/try.h"
#include "opawasm/builtins/impls/time_internal.h"

namespace virelantix::opawasm::builtins::impls::time::internal {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kSecond = 1'000'000'000;

// U+00B5 MICRO SIGN in UTF-8.
constexpr std::string_view kMicro = "\xC2\xB5";

constexpr std::string_view kUnitHint =
    "expect one of [y,mon,w,d,h,m,s,ms,\xC2\xB5s,us,ns] or their longer forms";

struct Unit {
  std::string_view word;
  uint64_t nanos;
};

constexpr uint64_t kYear = 31'536'000'000'000'000;
constexpr uint64_t kMonth = 2'592'000'000'000'000;
constexpr uint64_t kWeek = 604'800'000'000'000;
constexpr uint64_t kDay = 86'400'000'000'000;
constexpr uint64_t kHour = 3'600'000'000'000;
constexpr uint64_t kMinute = 60'000'000'000;
constexpr uint64_t kMilli = 1'000'000;
constexpr uint64_t kMicros = 1'000;

constexpr Unit kUnits[] = {
    {"y", kYear},
    {"year", kYear},
    {"mon", kMonth},
    {"month", kMonth},
    {"w", kWeek},
    {"week", kWeek},
    {"d", kDay},
    {"day", kDay},
    {"h", kHour},
    {"hour", kHour},
    {"hr", kHour},
    {"m", kMinute},
    {"min", kMinute},
    {"minute", kMinute},
    {"s", kSecond},
    {"sec", kSecond},
    {"second", kSecond},
    {"ms", kMilli},
    {"msec", kMilli},
    {"millisecond", kMilli},
    {"\xC2\xB5s", kMicros},
    {"\xC2\xB5sec", kMicros},
    {"\xC2\xB5second", kMicros},
    {"us", kMicros},
    {"usec", kMicros},
    {"usecond", kMicros},
    {"microsecond", kMicros},
    {"ns", 1},
    {"nsec", 1},
    {"nanosecond", 1},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t digit_run(std::string_view s, size_t pos) {
  size_t end = pos;
  while (end < s.size() && is_digit(s[end])) ++end;
  return end;
}

// End of the unit word starting at `pos` (== pos when there is none).
size_t unit_word_end(std::string_view s, size_t pos) {
  size_t end = pos;
  while (end < s.size()) {
    if (is_letter(s[end])) {
      ++end;
    } else if (s.substr(end, kMicro.size()) == kMicro) {
      end += kMicro.size();
    } else {
      break;
    }
  }
  return end;
}

// Nanoseconds of a unit word, or 0 when it is not one.
uint64_t unit_nanos(std::string_view word) {
  std::string lower(word);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const Unit& u : kUnits)
    if (u.word == lower) return u.nanos;
  return 0;
}

// True when `s` holds only characters with the Unicode White_Space property.
bool only_white_space(std::string_view s) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(s.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(s.data(), i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

ChainedError syntax_error(std::string_view message) {
  return ChainedError("dls express error: `" + std::string(message) + "`");
}

// The description of a failure of the first term: what was expected, and the
// text at which it was expected, quoted with backslash escapes.
ChainedError parsing_error(std::string_view at, const char* expected) {
  return syntax_error("Parsing Error: expected " + std::string(expected) + " at " +
                      base::debug_str(at));
}

struct Term {
  char op = '+';
  std::string_view digits;
  uint64_t unit = kSecond;
};

// The terms after the first one, or nothing when `rest` does not read as
// such terms followed only by white space.
std::optional<std::vector<Term>> later_terms(std::string_view rest) {
  std::vector<Term> terms;
  size_t pos = 0;
  while (!only_white_space(rest.substr(pos))) {
    Term t;
    while (pos < rest.size() && is_separator(rest[pos])) ++pos;
    size_t op_end = pos;
    while (op_end < rest.size() && (rest[op_end] == '+' || rest[op_end] == '*')) ++op_end;
    if (op_end - pos > 1) return std::nullopt;
    if (op_end > pos) t.op = rest[pos];
    pos = op_end;
    while (pos < rest.size() && is_separator(rest[pos])) ++pos;
    const size_t digits_end = digit_run(rest, pos);
    if (digits_end == pos) return std::nullopt;
    t.digits = rest.substr(pos, digits_end - pos);
    pos = digits_end;
    const size_t word_end = unit_word_end(rest, pos);
    if (word_end > pos) {
      t.unit = unit_nanos(rest.substr(pos, word_end - pos));
      if (t.unit == 0) return std::nullopt;
    }
    pos = word_end;
    terms.push_back(t);
  }
  return terms;
}

// number × unit, with the number and the product checked against 64 bits.
Result<uint64_t> term_value(const Term& t) {
  uint64_t number = 0;
  for (char c : t.digits) {
    if (__builtin_mul_overflow(number, 10, &number) ||
        __builtin_add_overflow(number, static_cast<uint64_t>(c - '0'), &number))
      return fail("parser error: `number too large to fit in target type`");
  }
  uint64_t value;
  if (__builtin_mul_overflow(number, t.unit, &value)) return fail("overflow error");
  return value;
}

// a × b / 1 s, exact and truncated, checked against 64 bits.
Result<uint64_t> scaled_product(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b / kSecond;
  if (p > kU64Max) return fail("overflow error");
  return static_cast<uint64_t>(p);
}

}  // namespace

Result<uint64_t> parse_duration(std::string_view text) {
  // Syntax first: nothing is computed until the whole text has been read.
  Term first;
  const size_t digits_end = digit_run(text, 0);
  if (digits_end == 0) return tl::unexpected(parsing_error(text, "a digit"));
  first.digits = text.substr(0, digits_end);
  const size_t word_end = unit_word_end(text, digits_end);
  if (word_end == digits_end)
    return tl::unexpected(parsing_error(text.substr(digits_end), "a letter"));
  first.unit = unit_nanos(text.substr(digits_end, word_end - digits_end));
  if (first.unit == 0) return tl::unexpected(parsing_error(kUnitHint, "a letter"));

  const std::string_view rest = text.substr(word_end);
  auto later = later_terms(rest);
  if (!later)
    return tl::unexpected(syntax_error("unsupported duration string: [" + std::string(text) +
                                       "], caused by: [" + std::string(rest) + "],"));

  // Later terms left to right, then the first term, then their combination.
  const char mode = later->empty() ? '+' : later->front().op;
  uint64_t acc = mode == '*' ? kSecond : 0;
  for (const Term& t : *later) {
    if (t.op != mode)
      return fail(std::string("`not support '") + mode + "' with '" + t.op + "' calculate`");
    VLX_ASSIGN_OR_RETURN(uint64_t value, term_value(t));
    if (mode == '+') {
      if (__builtin_add_overflow(acc, value, &acc)) return fail("overflow error");
    } else {
      VLX_ASSIGN_OR_RETURN(acc, scaled_product(acc, value));
    }
  }
  auto first_value = term_value(first);
  if (!first_value || later->empty()) return first_value;
  if (mode == '*') return scaled_product(*first_value, acc);
  uint64_t sum;
  if (__builtin_add_overflow(*first_value, acc, &sum)) return fail("overflow error");
  return sum;
}

}  // namespace virelantix::opawasm::builtins::impls::time::internal
