/*
 * Converts bytes to lower-case hexadecimal and back. decode makes its checks in a fixed order: odd
 * length first, then each digit pair from left to right, then UTF-8 well-formedness of the whole
 * decoded text. The first failing check is the one reported, so a bad digit anywhere wins over an
 * ill-formed byte earlier in the output.
 */
#include "opawasm/builtins/impls/hex.h"

#include "base/debug_str.h"
#include "base/number_text.h"
#include "base/utf8.h"

namespace virelantix::opawasm::builtins::impls::hex {
namespace {

// Indexed by a 4-bit half of a byte, 0..15; the terminating NUL at index 16 is never read.
constexpr char kLowerDigits[] = "0123456789abcdef";

// The quoted character form of a byte reported by "hex.decode": the byte is
// read as the code point U+0000..U+00FF.
std::string quoted_char(unsigned char b) {
  std::string utf8;
  if (b < 0x80) {
    utf8 += static_cast<char>(b);
  } else {
    utf8 += static_cast<char>(0xc0 | (b >> 6));
    utf8 += static_cast<char>(0x80 | (b & 0x3f));
  }
  return base::char_literal(utf8);
}

}  // namespace

std::string encode(std::string x) {
  std::string out;
  out.reserve(x.size() * 2);
  // Reading bytes as unsigned char keeps b >> 4 within 0..15 for bytes above 0x7f.
  for (unsigned char b : x) {
    out += kLowerDigits[b >> 4];
    out += kLowerDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> decode(std::string x) {
  // Checked before any digit, so "xyz" reports the odd length rather than the 'x'.
  if (x.size() % 2 != 0) return fail("Odd number of digits");
  std::string out;
  out.reserve(x.size() / 2);
  for (std::size_t i = 0; i < x.size(); i += 2) {
    const auto hi_byte = static_cast<unsigned char>(x[i]);
    const auto lo_byte = static_cast<unsigned char>(x[i + 1]);
    const int hi = base::hex_digit_value(hi_byte);
    if (hi < 0)
      return fail("Invalid character " + quoted_char(hi_byte) + " at position " +
                  std::to_string(i));
    const int lo = base::hex_digit_value(lo_byte);
    if (lo < 0)
      return fail("Invalid character " + quoted_char(lo_byte) + " at position " +
                  std::to_string(i + 1));
    // For example, "4a" gives 4 * 16 + 10 = 74.
    out += static_cast<char>(hi * 16 + lo);
  }
  const base::utf8::Check check = base::utf8::check(out);
  if (!check.ok) return fail(base::utf8::error_text(check));
  return out;
}

}  // namespace virelantix::opawasm::builtins::impls::hex
