/*
 * Reads OPA integer arguments from raw JSON number text and implements numbers.range_step over
 * them. Integer::from_json_text scans the number grammar by hand, keeping the significant digits
 * and a decimal exponent, so that 2.0 and 2e3 count as whole while 1.5 does not. Anything past
 * 2^126 in magnitude is clamped to that bound and flagged. range_step requires int64 bounds and
 * sizes the result from the distance before allocating. It then fills the result while charging
 * work and tracking the size of the output text.
 */
#include "opawasm/builtins/impls/numbers.h"

#include <limits>
#include <string>

#include "base/try.h"
#include "opawasm/builtins/json_io.h"
#include "opawasm/builtins/types.h"
#include "opawasm/builtins/work.h"

namespace virelantix::opawasm::builtins::impls::numbers {
namespace {

// 2^126 leaves headroom in __int128, so negating it, or adding it as a step to an int64 value,
// cannot overflow.
constexpr __int128 kHuge = static_cast<__int128>(1) << 126;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits in the text of `v`, its sign included.
size_t text_size(int64_t v) {
  // Starts at 2 for a minus sign plus the last digit. For example, with -120, n starts at 2 and u
  // goes 120, 12, 1, adding two more, which gives 4. Negating through uint64 keeps INT64_MIN in
  // range.
  size_t n = v < 0 ? 2 : 1;
  for (uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); u >= 10;
       u /= 10)
    ++n;
  return n;
}

}  // namespace

// The JSON number grammar, read digit by digit: the mantissa's digits and
// the exponent decide whether the value is whole without any rounding.
Result<Integer> Integer::from_json_text(std::string_view text) {
  // Picks the error for any rejected text. A full JSON parse tells a non-number such as a string,
  // which is reported as a type error, apart from a number that is not whole. The lambda captures
  // text by reference, so it reports the trimmed text.
  const auto not_integer = [&]() -> Result<Integer> {
    VLX_ASSIGN_OR_RETURN(const auto parsed, json_io::parse(text));
    if (!parsed.is_number()) return tl::unexpected(json_io::type_error(parsed, "an integer"));
    return fail("invalid value: " + std::string(text) + ", expected an integer");
  };
  // JSON allows these four whitespace characters around a value, as in " 7 ".
  while (!text.empty() && std::string_view(" \t\r\n").find(text.front()) != std::string_view::npos)
    text.remove_prefix(1);
  while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos)
    text.remove_suffix(1);
  size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  std::string digits;  // the mantissa without its point, leading zeros dropped
  int64_t exponent = 0;
  const size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) {
    if (!digits.empty() || text[i] != '0') digits += text[i];
    ++i;
  }
  // Rejects a missing integer part (".5", "-") and a leading zero followed by more digits ("01").
  // The first test short-circuits, so text[int_start] is only read when a digit is there.
  if (i == int_start || (text[int_start] == '0' && i - int_start > 1)) return not_integer();
  if (i < text.size() && text[i] == '.') {
    const size_t frac_start = ++i;
    while (i < text.size() && is_digit(text[i])) {
      if (!digits.empty() || text[i] != '0') digits += text[i];
      // Each fraction digit lowers the exponent, including leading zeros that are not stored. For
      // example, 1.50 gives digits 150 and exponent -2, and the later e1 raises it to -1.
      --exponent;
      ++i;
    }
    if (i == frac_start) return not_integer();
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool exp_negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t exp_start = i;
    int64_t e = 0;
    while (i < text.size() && is_digit(text[i])) {
      // Stops growing e near 10^9 so it cannot overflow int64.
      if (e < 1000000000) e = e * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exp_start) return not_integer();
    exponent += exp_negative ? -e : e;
  }
  if (i != text.size()) return not_integer();

  Integer out;
  // With no significant digit the value is zero, so "-0", "0.000" and "0e-400" all give 0 whatever
  // the exponent.
  if (digits.empty()) return out;  // zero, however written
  // Trailing zeros of the mantissa move into the exponent.
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  // A negative exponent left after trailing zeros move means a nonzero fraction. 123e-1 keeps
  // digits 123 and exponent -1, so it fails, while 120e-1 becomes 12 with exponent 0.
  if (exponent < 0) return not_integer();
  // At 39 or more digits the value is at least 10^38, which is past 2^126 (about 8.5e37), so it is
  // flagged without being built. Up to 38 digits always fit __int128. For example, "1e38" counts
  // 1+38 = 39.
  if (static_cast<int64_t>(digits.size()) + exponent > 38) {
    out.value = negative ? -kHuge : kHuge;
    out.huge = true;
    return out;
  }
  __int128 v = 0;
  for (char d : digits) v = v * 10 + (d - '0');
  for (int64_t k = 0; k < exponent; ++k) v *= 10;
  // A value with up to 38 digits can still pass 2^126, for example 9e37, so it is clamped here
  // too.
  if (v > kHuge) {
    v = kHuge;
    out.huge = true;
  }
  out.value = negative ? -v : v;
  return out;
}

Result<std::vector<int64_t>> range_step(Integer a, Integer b, Integer step) {
  if (step.value <= 0) return fail("numbers.range_step: step must be a positive integer");
  const auto fits = [](const Integer& v) {
    return !v.huge && v.value >= std::numeric_limits<int64_t>::min() &&
           v.value <= std::numeric_limits<int64_t>::max();
  };
  if (!fits(a) || !fits(b))
    return fail("numbers.range_step: bounds beyond the signed 64-bit range are not supported");
  const auto x = static_cast<int64_t>(a.value);
  const auto y = static_cast<int64_t>(b.value);
  // Computed in __int128 because the int64 difference can overflow: from INT64_MIN to INT64_MAX it
  // is 2^64-1.
  const __int128 distance = x <= y ? static_cast<__int128>(y) - x : static_cast<__int128>(x) - y;
  // Counts the values from x toward y at step spacing, x included. For example, 0 to 10 by 2 gives
  // 10/2+1 = 6, and a huge step gives 1.
  const __int128 count = distance / step.value + 1;
  // Each number takes at least two bytes of the text ("n,").
  if (count > static_cast<__int128>(kMaxOutputBytes / 2))
    return fail("numbers.range_step: result exceeds " + std::to_string(kMaxOutputBytes) + " bytes");
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(count));
  // Two bytes for the brackets; each value then adds its text and one separator.
  size_t bytes = 2;
  __int128 v = x;
  for (__int128 k = 0; k < count; ++k) {
    out.push_back(static_cast<int64_t>(v));
    // Charges work for each element; an error from work::take ends the call with that error.
    VLX_TRY(work::take(sizeof(int64_t) + work::kItemOverhead / 2));
    bytes += text_size(static_cast<int64_t>(v)) + 1;
    if (bytes > kMaxOutputBytes)
      return fail("numbers.range_step: result exceeds " + std::to_string(kMaxOutputBytes) +
                  " bytes");
    // The step past the last element may leave the int64 range (for example, starting from
    // INT64_MAX). v is __int128, and that last value is never stored.
    v += x <= y ? step.value : -step.value;
  }
  return out;
}

}  // namespace virelantix::opawasm::builtins::impls::numbers
