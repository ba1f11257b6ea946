#include "opawasm/builtins/impls/go_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>
#include <cmath>

namespace virelantix::opawasm::builtins::impls::go_text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` nibbles of v in lowercase, most significant first; v = 0x1b with digits
// 2 gives "1b".
void hex(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
}

bool printable(UChar32 c) { return is_print(static_cast<char32_t>(c)); }

}  // namespace

bool is_print(char32_t c) {
  if (c == ' ') return true;
  constexpr uint32_t kPrint = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kPrint) != 0;
}

std::string quote(std::string_view s) { return quote_with(s, '"', false); }

std::string quote_with(std::string_view s, char quote_char, bool ascii_only) {
  std::string out(1, quote_char);
  // The length is made int32 because that is the index type passed to U8_NEXT.
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if (b < 0x80) {
      ++i;
      // Only the chosen quote is escaped: with '\'' as the quote, a '"' falls to the default case
      // and is copied plain.
      if (b == static_cast<unsigned char>(quote_char)) {
        out += '\\';
        out += quote_char;
        continue;
      }
      switch (b) {
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            hex(out, b, 2);
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT gives a negative c for an ill-formed sequence. Only the lead byte b is written as
    // \xNN, and decoding resumes at the byte after it.
    if (c < 0) {
      i = start + 1;
      out += "\\x";
      hex(out, b, 2);
    } else if (!ascii_only && printable(c)) {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else if (c < 0x10000) {
      out += "\\u";
      hex(out, static_cast<uint32_t>(c), 4);
    } else {
      out += "\\U";
      hex(out, static_cast<uint32_t>(c), 8);
    }
  }
  out += quote_char;
  return out;
}

Result<int64_t> int_operand(std::string_view name, int pos, const nlohmann::json& v) {
  const std::string prefix = std::string(name) + ": operand " + std::to_string(pos) + " must be ";
  if (v.is_number_integer()) {
    // An unsigned value above INT64_MAX gets the floating-point message, not a separate range
    // message.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t{INT64_MAX})
      return fail(prefix + "integer number but got floating-point number");
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 is the first double beyond the signed 64-bit range.
    if (std::trunc(d) != d || d < -0x1p63 || d >= 0x1p63)
      return fail(prefix + "integer number but got floating-point number");
    return static_cast<int64_t>(d);
  }
  // Strings, booleans, null, arrays and objects report their type_name, such as "string".
  return fail(prefix + "number but got " + v.type_name());
}

}  // namespace virelantix::opawasm::builtins::impls::go_text
