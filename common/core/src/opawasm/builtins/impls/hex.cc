#include "opawasm/builtins/impls/hex.h"

#include <unicode/utf8.h>

#include <algorithm>

#include "base/debug_str.h"

namespace virelantix::opawasm::builtins::impls::hex {
namespace {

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
  return internal::char_literal(utf8);
}

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

std::string encode(std::string x) {
  std::string out;
  out.reserve(x.size() * 2);
  for (unsigned char b : x) {
    out += kLowerDigits[b >> 4];
    out += kLowerDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> decode(std::string x) {
  if (x.size() % 2 != 0) return fail("Odd number of digits");
  std::string out;
  out.reserve(x.size() / 2);
  for (std::size_t i = 0; i < x.size(); i += 2) {
    const auto hi_byte = static_cast<unsigned char>(x[i]);
    const auto lo_byte = static_cast<unsigned char>(x[i + 1]);
    const int hi = internal::digit_value(hi_byte);
    if (hi < 0) return fail("Invalid character " + quoted_char(hi_byte) + " at position " + std::to_string(i));
    const int lo = internal::digit_value(lo_byte);
    if (lo < 0) return fail("Invalid character " + quoted_char(lo_byte) + " at position " + std::to_string(i + 1));
    out += static_cast<char>(hi * 16 + lo);
  }
  const internal::Utf8Check check = internal::check_utf8(out);
  if (!check.ok) return fail(internal::utf8_error_text(check));
  return out;
}

namespace internal {

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string char_literal(std::string_view text) {
  int32_t len = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), len,
          static_cast<int32_t>(std::min<std::size_t>(text.size(), 4)), c);
  std::string inner;
  if (c == '\'') {
    inner = "\\'";
  } else if (c == '"') {
    inner = "\"";
  } else {
    inner = base::debug_str(text.substr(0, static_cast<std::size_t>(len)));
    inner = inner.substr(1, inner.size() - 2);
  }
  return "'" + inner + "'";
}

Utf8Check check_utf8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (in_range(b, 0xc2, 0xdf)) width = 2;
    else if (in_range(b, 0xe0, 0xef)) width = 3;
    else if (in_range(b, 0xf0, 0xf4)) width = 4;
    else return {false, i, 1};
    // The second byte's range depends on the lead byte; it excludes overlong
    // forms, surrogates and code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xbf;
    if (b == 0xe0) lo = 0xa0;
    else if (b == 0xed) hi = 0x9f;
    else if (b == 0xf0) lo = 0x90;
    else if (b == 0xf4) hi = 0x8f;
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return {false, i, 0};
      const bool fits = k == 1 ? in_range(at(i + k), lo, hi) : in_range(at(i + k), 0x80, 0xbf);
      if (!fits) return {false, i, k};
    }
    i += width;
  }
  return {true, n, 0};
}

std::string utf8_error_text(const Utf8Check& check) {
  if (check.error_len == 0)
    return "incomplete utf-8 byte sequence from index " + std::to_string(check.valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(check.error_len) + " bytes from index " +
         std::to_string(check.valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Check check = check_utf8(bytes);
    out.append(bytes.substr(0, check.valid_up_to));
    if (check.ok) break;
    out.append(kReplacement);
    if (check.error_len == 0) break;
    bytes.remove_prefix(check.valid_up_to + check.error_len);
  }
  return out;
}

}  // namespace internal
}  // namespace virelantix::opawasm::builtins::impls::hex
