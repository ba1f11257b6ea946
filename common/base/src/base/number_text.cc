/*
 * Converts numbers to and from text whatever the process locale: hex digits by range, 128-bit
 * values to decimal by repeated division, and doubles by strtod_l in a C locale made once.
 */
#include "base/number_text.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>

namespace virelantix::base {

int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decimal_text(unsigned __int128 v) {
  char buf[40];  // 2^128 - 1 has 39 digits
  char* p = buf + sizeof buf;
  // Digits fill the buffer from its end backwards. The do-while gives zero its single digit.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

std::optional<double> read_c_double(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  // strtod would skip leading white space; a number text has none.
  if (c_locale == locale_t(0) || text.empty() ||
      std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos)
    return std::nullopt;
  const std::string terminated(text);  // strtod needs the NUL
  char* end = nullptr;
  const double d = strtod_l(terminated.c_str(), &end, c_locale);
  // The end check also refuses an embedded NUL, where strtod stops early. isfinite refuses
  // overflow and the inf and nan words.
  if (end != terminated.c_str() + terminated.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace virelantix::base
