// printf: Go's fmt.Sprintf over the template's values (see
// strings_template_internal.h).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/try.h"
#include "base/utf8.h"
#include "opawasm/builtins/impls/go_text.h"
#include "opawasm/builtins/impls/strings_template_internal.h"

namespace virelantix::opawasm::builtins::impls::strings::template_internal {

namespace {

// fmt.Sprintf over the values a template hands to printf: the untyped nil
// (no value and JSON null arrive as a nil interface{}), bool, int, float64,
// string, json.Number (a string type with a String method, so it prints as a
// string and its errors name json.Number), []interface {} and
// map[string]interface {}. Flags, width, precision, "*" and argument indexes
// ("%[2]d") behave as in Go, and so do the texts of bad verbs, missing and
// extra arguments.
class GoPrinter {
 public:
  // The text may grow to `limit` bytes; beyond it sprintf gives nothing.
  GoPrinter(const std::vector<Value>& args, size_t limit) : args_(args), limit_(limit) {}

  // Copies literal text up to each '%', then reads flags, an optional "[n]", width and precision,
  // another optional "[n]", and the verb. Each formatted verb uses one argument, and "%%" uses
  // none. The result is dropped once the buffer passes the limit.
  std::optional<std::string> sprintf(std::string_view format) {
    const size_t end = format.size();
    size_t arg_num = 0;
    bool after_index = false;
    for (size_t i = 0; i < end;) {
      // The index state is reset for each verb, so a bad "[n]" spoils only the verb it belongs to.
      good_arg_num_ = true;
      const size_t lasti = i;
      while (i < end && format[i] != '%') ++i;
      if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
      if (i >= end) break;
      ++i;  // the '%'
      clear_flags();
      i = read_flags(format, i);
      std::tie(arg_num, i, after_index) = arg_number(arg_num, format, i);
      read_width_and_precision(format, i, arg_num, after_index);
      // An index may come before the width or just before the verb. The second place is tried only
      // if the first was not used, or if a "*" used it.
      if (!after_index) std::tie(arg_num, i, after_index) = arg_number(arg_num, format, i);
      // A format ending after '%' or its flags, as in "abc%", gives "abc%!(NOVERB)".
      if (i >= end) {
        buf_ += "%!(NOVERB)";
        break;
      }
      const char32_t verb = read_verb(format, i);
      if (verb == '%') {
        buf_ += '%';
      } else if (!good_arg_num_) {
        bad_arg(verb, "BADINDEX");
      } else if (arg_num >= args_.size()) {
        bad_arg(verb, "MISSING");
      } else {
        // For %v, '#' and '+' move into sharp_v_ and plus_v_, so the formatters see them off. %#v
        // of a string therefore reaches fmt_q with sharp_ false and is always double-quoted.
        if (verb == 'v') {
          sharp_v_ = sharp_;
          sharp_ = false;
          plus_v_ = plus_;
          plus_ = false;
        }
        print_arg(args_[arg_num], verb);
        ++arg_num;
      }
      // Checked after every verb, so an oversized result stops early instead of growing through
      // the rest of the format.
      if (over_limit_ || buf_.size() > limit_) return std::nullopt;
    }
    // Unused arguments are reported only when no "[n]" appeared anywhere, since explicit indexes
    // may legitimately skip arguments.
    if (!reordered_ && arg_num < args_.size()) print_extra(arg_num);
    if (over_limit_ || buf_.size() > limit_) return std::nullopt;
    return std::move(buf_);
  }

 private:
  // The flags "#0+- " from `i` on; returns where they end.
  size_t read_flags(std::string_view format, size_t i) {
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '#') {
        sharp_ = true;
      } else if (c == '0') {
        zero_ = true;
      } else if (c == '+') {
        plus_ = true;
      } else if (c == '-') {
        minus_ = true;
      } else if (c == ' ') {
        space_ = true;
      } else {
        break;
      }
    }
    return i;
  }

  // The width and the precision, each a number or "*" (taken from the next
  // argument), the precision after an argument index of its own.
  void read_width_and_precision(std::string_view format, size_t& i, size_t& arg_num,
                                bool& after_index) {
    const size_t end = format.size();
    // A "*" width takes the next argument. A negative one, as in "%*d" with -5, becomes width 5
    // with the '-' flag and no zero fill. A missing or non-int argument writes "%!(BADWIDTH)"
    // before the value.
    if (i < end && format[i] == '*') {
      ++i;
      std::tie(wid_, wid_present_, arg_num) = int_from_arg(arg_num);
      if (!wid_present_) buf_ += "%!(BADWIDTH)";
      if (wid_ < 0) {
        wid_ = -wid_;
        minus_ = true;
        zero_ = false;
      }
      after_index = false;
    } else {
      std::tie(wid_, wid_present_, i) = parse_num(format, i, end);
      // A literal width after an explicit index, as in "%[1]5d", marks the index bad.
      if (after_index && wid_present_) good_arg_num_ = false;
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;
      std::tie(arg_num, i, after_index) = arg_number(arg_num, format, i);
      if (i < end && format[i] == '*') {
        ++i;
        std::tie(prec_, prec_present_, arg_num) = int_from_arg(arg_num);
        // A negative "*" precision counts as no precision and writes "%!(BADPREC)", just as a
        // missing or non-int argument does.
        if (prec_ < 0) {
          prec_ = 0;
          prec_present_ = false;
        }
        if (!prec_present_) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        std::tie(prec_, prec_present_, i) = parse_num(format, i, end);
        // A '.' without digits means precision 0, so "%.f" of 3.7 gives "4".
        if (!prec_present_) {
          prec_ = 0;
          prec_present_ = true;
        }
      }
    }
  }

  // The verb at `i` (one character, which may take several bytes; U+FFFD
  // for bytes that are no UTF-8), moving `i` past it.
  char32_t read_verb(std::string_view format, size_t& i) {
    // An ill-formed byte becomes U+FFFD but advances only one byte.
    size_t size = 1;
    char32_t verb = static_cast<unsigned char>(format[i]);
    if (verb >= 0x80) {
      const base::utf8::Unit unit = base::utf8::next_unit(format.substr(i));
      if (unit.kind == base::utf8::Unit::Kind::kValid) {
        size = unit.length;
        verb = decode(format.substr(i, size));
      } else {
        verb = 0xFFFD;
      }
    }
    i += size;
    return verb;
  }

  // "%!(EXTRA type=value, ...)" for the arguments from `arg_num` on that no
  // verb took.
  void print_extra(size_t arg_num) {
    // Extra arguments print with plain %v, free of the flags of the last verb.
    clear_flags();
    buf_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < args_.size(); ++k) {
      if (k > arg_num) buf_ += ", ";
      if (!valid_value(args_[k])) {
        buf_ += "<nil>";
      } else {
        buf_ += type_name(args_[k]);
        buf_ += '=';
        print_arg(args_[k], 'v');
      }
    }
    buf_ += ')';
  }

  // Keeps the lead byte's payload bits and shifts in 6 bits per continuation byte. It is called
  // only on a valid unit of 2 to 4 bytes: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  static char32_t decode(std::string_view s) {
    const auto b = static_cast<unsigned char>(s[0]);
    char32_t c = s.size() == 2 ? (b & 0x1F) : s.size() == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return c;
  }

  void clear_flags() {
    plus_ = minus_ = sharp_ = space_ = zero_ = plus_v_ = sharp_v_ = false;
    wid_present_ = prec_present_ = false;
    wid_ = prec_ = 0;
  }

  // Widths, precisions and "*" arguments are bounded to plus or minus one million.
  static bool too_large(int64_t x) { return x > 1000000 || x < -1000000; }

  // Go's parsenum: digits from `start` up to `end`.
  static std::tuple<int, bool, size_t> parse_num(std::string_view s, size_t start, size_t end) {
    // Stops at the first non-digit. A number that grows past the bound returns `end`, which skips
    // the rest of the format: "%12345678d" is rejected before its 8th digit and prints
    // "%!(NOVERB)".
    if (start >= end) return {0, false, end};
    int num = 0;
    bool is_num = false;
    size_t i = start;
    for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (too_large(num)) return {0, false, end};
      num = num * 10 + (s[i] - '0');
      is_num = true;
    }
    return {num, is_num, i};
  }

  // An explicit argument index "[n]" at `i`.
  std::tuple<size_t, size_t, bool> arg_number(size_t arg_num, std::string_view format, size_t i) {
    // The index is 1-based, so "[2]" selects args_[1]. The bracket must hold only digits. Any "["
    // sets reordered_, even a bad one. On failure the position moves past the ']', or one
    // character if there is none, and the verb prints BADINDEX.
    if (format.size() <= i || format[i] != '[') return {arg_num, i, false};
    reordered_ = true;
    const std::string_view rest = format.substr(i);
    int index = 0;
    size_t wid = 1;
    bool ok = false;
    if (rest.size() >= 3) {
      for (size_t k = 1; k < rest.size(); ++k) {
        if (rest[k] == ']') {
          auto [n, is_num, newi] = parse_num(rest, 1, k);
          wid = k + 1;
          ok = is_num && newi == k;
          index = ok ? n - 1 : 0;
          break;
        }
      }
    }
    if (ok && index >= 0 && static_cast<size_t>(index) < args_.size())
      return {static_cast<size_t>(index), i + wid, true};
    good_arg_num_ = false;
    return {arg_num, i + wid, ok};
  }

  // A "*" width or precision: only an int argument serves.
  std::tuple<int, bool, size_t> int_from_arg(size_t arg_num) {
    // A missing argument consumes nothing. A non-int or oversized one is consumed but rejected.
    // Only a kInt Value serves, so a JSON number does not.
    if (arg_num >= args_.size()) return {0, false, arg_num};
    const Value& v = args_[arg_num];
    if (v.kind != Value::Kind::kInt || too_large(v.i)) return {0, false, arg_num + 1};
    return {static_cast<int>(v.i), true, arg_num + 1};
  }

  // Produces texts such as "%!d(MISSING)" and "%!d(BADINDEX)".
  void bad_arg(char32_t verb, const char* what) {
    buf_ += "%!";
    base::utf8::append_code_point(buf_, verb);
    buf_ += '(';
    buf_ += what;
    buf_ += ')';
  }

  // ---- padding

  void write_padding(int n) {
    // Fills with '0' only under the '0' flag without '-'. Padding that would pass the limit is not
    // written; over_limit_ is set instead, and sprintf then returns nothing.
    if (n <= 0) return;
    if (buf_.size() + static_cast<size_t>(n) > limit_) {
      over_limit_ = true;
      return;
    }
    buf_.append(static_cast<size_t>(n), zero_ && !minus_ ? '0' : ' ');
  }

  static int rune_count(std::string_view s) {
    int n = 0;
    while (!s.empty()) {
      const base::utf8::Unit unit = base::utf8::next_unit(s);
      // Go counts each byte of an ill-formed stretch as one rune.
      n += unit.kind == base::utf8::Unit::Kind::kValid ? 1 : static_cast<int>(unit.length);
      s.remove_prefix(unit.length);
    }
    return n;
  }

  void pad(std::string_view s) {
    if (!wid_present_ || wid_ == 0) {
      buf_ += s;
      return;
    }
    // Width counts runes, not bytes: "%3s" of "é" adds two spaces.
    const int width = wid_ - rune_count(s);
    if (!minus_) {
      write_padding(width);
      buf_ += s;
    } else {
      buf_ += s;
      write_padding(width);
    }
  }

  // ---- one argument

  void print_arg(const Value& v, char32_t verb) {
    // %v and %T of nil print "<nil>". Any other verb gives "%!d(<nil>)" and the like.
    if (!valid_value(v)) {
      if (verb == 'T' || verb == 'v') {
        pad("<nil>");
      } else {
        bad_verb(verb, nullptr, nullptr);
      }
      return;
    }
    if (verb == 'T') {
      // The type name is a string, so width and precision apply to it.
      fmt_s(type_name(v));
      return;
    }
    switch (v.kind) {
      case Value::Kind::kBool:
        fmt_bool(v.b, verb, &v, nullptr);
        return;
      case Value::Kind::kInt:
        fmt_integer(v.i, verb, &v, nullptr);
        return;
      case Value::Kind::kFloat:
        fmt_float(v.f, verb, &v, nullptr);
        return;
      case Value::Kind::kString:
        fmt_string(v.s, verb, &v, nullptr);
        return;
      default:
        // Every other kind is backed by a Data node, read through v.d.
        print_data(*v.d, verb, 0);
    }
  }

  // A part of the variables, at `depth` 0 for an argument itself.
  void print_data(const Data& d, char32_t verb, int depth) {
    switch (d.kind) {
      case Data::Kind::kNull:
        // A nil element of a slice or map.
        buf_ += sharp_v_ ? "interface {}(nil)" : "<nil>";
        return;
      case Data::Kind::kBool:
        fmt_bool(d.b, verb, nullptr, &d);
        return;
      // A JSON number keeps its text and is formatted as a string, so %d of one is a bad verb
      // naming json.Number.
      case Data::Kind::kNumber:
      case Data::Kind::kString:
        fmt_string(d.text, verb, nullptr, &d);
        return;
      case Data::Kind::kArray:
        // Elements use the same verb: ["a", null] under %v prints "[a <nil>]", and under %#v
        // prints "[]interface {}{"a", interface {}(nil)}".
        if (sharp_v_) {
          buf_ += "[]interface {}{";
          for (size_t k = 0; k < d.items.size(); ++k) {
            if (k > 0) buf_ += ", ";
            print_data(d.items[k], verb, depth + 1);
          }
          buf_ += '}';
        } else {
          buf_ += '[';
          for (size_t k = 0; k < d.items.size(); ++k) {
            if (k > 0) buf_ += ' ';
            print_data(d.items[k], verb, depth + 1);
          }
          buf_ += ']';
        }
        return;
      case Data::Kind::kObject:
        // Members print in their stored order as "map[a:1 b:2]", with keys formatted as strings
        // under the same verb.
        buf_ += sharp_v_ ? "map[string]interface {}{" : "map[";
        for (size_t k = 0; k < d.members.size(); ++k) {
          if (k > 0) buf_ += sharp_v_ ? ", " : " ";
          Data key;
          key.kind = Data::Kind::kString;
          key.text = d.members[k].first;
          fmt_string(key.text, verb, nullptr, &key);
          buf_ += ':';
          print_data(d.members[k].second, verb, depth + 1);
        }
        buf_ += sharp_v_ ? '}' : ']';
        return;
    }
  }

  // "%!verb(type=value)", the value printed with %v and the flags as they
  // stand; "%!verb(<nil>)" for nil.
  void bad_verb(char32_t verb, const Value* v, const Data* d) {
    // The value inside is printed with %v but keeps the current width, precision and flags.
    buf_ += "%!";
    base::utf8::append_code_point(buf_, verb);
    buf_ += '(';
    if (v != nullptr) {
      buf_ += type_name(*v);
      buf_ += '=';
      print_arg(*v, 'v');
    } else if (d != nullptr) {
      buf_ += type_name(Value::of_data(d));
      buf_ += '=';
      print_data(*d, 'v', 1);
    } else {
      buf_ += "<nil>";
    }
    buf_ += ')';
  }

  void fmt_bool(bool b, char32_t verb, const Value* v, const Data* d) {
    if (verb == 't' || verb == 'v') {
      pad(b ? "true" : "false");
    } else {
      bad_verb(verb, v, d);
    }
  }

  void fmt_string(std::string_view s, char32_t verb, const Value* v, const Data* d) {
    switch (verb) {
      case 'v':
        if (sharp_v_) {
          fmt_q(s);
        } else {
          fmt_s(s);
        }
        return;
      case 's':
        fmt_s(s);
        return;
      case 'x':
        // The 17th character of the digit string, 'x' or 'X', is used for the "0x" prefix under
        // '#'.
        fmt_sx(s, "0123456789abcdefx");
        return;
      case 'X':
        fmt_sx(s, "0123456789ABCDEFX");
        return;
      case 'q':
        fmt_q(s);
        return;
      default:
        bad_verb(verb, v, d);
    }
  }

  // The text up to `prec_` characters, when a precision is given.
  std::string_view truncate(std::string_view s) const {
    // Keeps at most prec_ runes, counting each ill-formed byte as one: "%.2s" of "héllo" gives
    // "hé".
    if (!prec_present_) return s;
    int n = prec_;
    size_t at = 0;
    while (at < s.size()) {
      if (--n < 0) return s.substr(0, at);
      const base::utf8::Unit unit = base::utf8::next_unit(s.substr(at));
      at += unit.kind == base::utf8::Unit::Kind::kValid ? unit.length : 1;
    }
    return s;
  }

  void fmt_s(std::string_view s) { pad(truncate(s)); }

  void fmt_sx(std::string_view s, const char* digits) {
    // Encodes each byte as two hex digits; a precision limits the number of bytes. The width works
    // out the output length ahead: "% #x" of "ab" is 2 bytes, 4 digits, doubled to 8 for the
    // prefixes, plus 1 space, giving 9 for "0x61 0x62".
    size_t length = s.size();
    if (prec_present_ && static_cast<size_t>(prec_) < length) length = static_cast<size_t>(prec_);
    size_t width = 2 * length;
    if (width > 0) {
      if (space_) {
        if (sharp_) width *= 2;
        width += length - 1;
      } else if (sharp_) {
        width += 2;
      }
    } else {
      // An empty string prints only padding.
      if (wid_present_) write_padding(wid_);
      return;
    }
    const bool fill = wid_present_ && static_cast<size_t>(wid_) > width;
    if (fill && !minus_) write_padding(wid_ - static_cast<int>(width));
    if (sharp_) {
      buf_ += '0';
      buf_ += digits[16];
    }
    for (size_t k = 0; k < length; ++k) {
      if (space_ && k > 0) {
        buf_ += ' ';
        if (sharp_) {
          buf_ += '0';
          buf_ += digits[16];
        }
      }
      const auto c = static_cast<unsigned char>(s[k]);
      buf_ += digits[c >> 4];
      buf_ += digits[c & 15];
    }
    if (fill && minus_) write_padding(wid_ - static_cast<int>(width));
  }

  // Backquotes fit only valid UTF-8 with no byte-order mark, no control character other than tab,
  // no backquote and no DEL.
  static bool can_backquote(std::string_view s) {
    while (!s.empty()) {
      const base::utf8::Unit unit = base::utf8::next_unit(s);
      if (unit.kind != base::utf8::Unit::Kind::kValid) return false;
      if (unit.length > 1) {
        if (s.substr(0, unit.length) == "\xEF\xBB\xBF") return false;  // U+FEFF
      } else {
        const auto c = static_cast<unsigned char>(s[0]);
        if ((c < ' ' && c != '\t') || c == '`' || c == 0x7F) return false;
      }
      s.remove_prefix(unit.length);
    }
    return true;
  }

  void fmt_q(std::string_view s) {
    s = truncate(s);
    // %#q uses backquotes when the text allows them. Otherwise the text is double-quoted, with the
    // '+' flag passed on to go_text::quote_with.
    if (sharp_ && can_backquote(s)) {
      std::string quoted;
      quoted.reserve(s.size() + 2);
      quoted.append(1, '`').append(s).append(1, '`');
      pad(quoted);
      return;
    }
    pad(go_text::quote_with(s, '"', plus_));
  }

  void fmt_integer(int64_t value, char32_t verb, const Value* v, const Data* d) {
    switch (verb) {
      case 'v':
        if (sharp_v_ && v != nullptr && v->byte) {
          // %#v of an unsigned integer is Go's 0x form.
          const bool old_sharp = sharp_;
          sharp_ = true;
          fmt_int(value, 16, verb, "0123456789abcdefx");
          sharp_ = old_sharp;
          return;
        }
        fmt_int(value, 10, verb, "0123456789abcdefx");
        return;
      case 'd':
        fmt_int(value, 10, verb, "0123456789abcdefx");
        return;
      case 'b':
        fmt_int(value, 2, verb, "0123456789abcdefx");
        return;
      case 'o':
      case 'O':
        fmt_int(value, 8, verb, "0123456789abcdefx");
        return;
      case 'x':
        fmt_int(value, 16, verb, "0123456789abcdefx");
        return;
      case 'X':
        fmt_int(value, 16, verb, "0123456789ABCDEFX");
        return;
      case 'c': {
        std::string r;
        append_rune(r, value);
        pad(r);
        return;
      }
      case 'q': {
        std::string r;
        append_rune(r, value);
        pad(go_text::quote_with(r, '\'', plus_));
        return;
      }
      case 'U':
        fmt_unicode(static_cast<uint64_t>(value));
        return;
      default:
        bad_verb(verb, v, d);
    }
  }

  // utf8.AppendRune: U+FFFD for a value that is no Unicode scalar value.
  static void append_rune(std::string& out, int64_t value) {
    if (value < 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      out += base::utf8::kReplacement;
    } else {
      base::utf8::append_code_point(out, static_cast<char32_t>(value));
    }
  }

  // Digits are built least significant first, then any prefix and the sign are added in reverse,
  // and the whole string is reversed. The unsigned negation gives the magnitude even for
  // INT64_MIN.
  void fmt_int(int64_t value, int base, char32_t verb, const char* digits) {
    const bool negative = value < 0;
    uint64_t u = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    int prec = 0;
    if (prec_present_) {
      prec = prec_;
      // Precision 0 of the value 0 prints no digits, only spaces: "%3.0d" of 0 gives three spaces.
      if (prec == 0 && u == 0) {
        const bool old_zero = zero_;
        zero_ = false;
        write_padding(wid_);
        zero_ = old_zero;
        return;
      }
    } else if (zero_ && !minus_ && wid_present_) {
      prec = wid_;
      if (negative || plus_ || space_) --prec;
    }
    std::string num;
    do {
      num += digits[u % static_cast<uint64_t>(base)];
      u /= static_cast<uint64_t>(base);
    } while (u != 0);
    while (static_cast<int>(num.size()) < prec) num += '0';
    if (sharp_) {
      if (base == 2) {
        num += "b0";
      } else if (base == 8) {
        // Under '#', octal gets a leading 0 unless its top digit is already 0.
        if (num.back() != '0') num += '0';
      } else if (base == 16) {
        num += digits[16];
        num += '0';
      }
    }
    if (verb == 'O') num += "o0";
    if (negative) {
      num += '-';
    } else if (plus_) {
      num += '+';
    } else if (space_) {
      num += ' ';
    }
    std::reverse(num.begin(), num.end());
    // Zero fill has already been done through the precision, so any remaining padding uses spaces.
    const bool old_zero = zero_;
    zero_ = false;
    pad(num);
    zero_ = old_zero;
  }

  void fmt_unicode(uint64_t u) {
    // At least four hex digits: 0x41 gives "U+0041", and "%#U" adds " 'A'" when the character is
    // printable.
    int prec = 4;
    if (prec_present_ && prec_ > 4) prec = prec_;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(u));
    std::string out = "U+";
    for (int k = static_cast<int>(std::strlen(hex)); k < prec; ++k) out += '0';
    out += hex;
    if (sharp_ && u <= 0x10FFFF && go_text::is_print(static_cast<char32_t>(u))) {
      out += " '";
      base::utf8::append_code_point(out, static_cast<char32_t>(u));
      out += '\'';
    }
    const bool old_zero = zero_;
    zero_ = false;
    pad(out);
    zero_ = old_zero;
  }

  void fmt_float(double f, char32_t verb, const Value* v, const Data* d) {
    switch (verb) {
      case 'v':
        fmt_float_as(f, 'g', -1);
        return;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
        fmt_float_as(f, static_cast<char>(verb), -1);
        return;
      case 'f':
      case 'e':
      case 'E':
        // f, e and E default to 6 digits; 'F' is printed as 'f'.
        fmt_float_as(f, static_cast<char>(verb), 6);
        return;
      case 'F':
        fmt_float_as(f, 'f', 6);
        return;
      default:
        bad_verb(verb, v, d);
    }
  }

  // strconv.FormatFloat(f, verb, prec, 64) with its sign always written.
  static std::string format_float(double f, char verb, int prec) {
    // The sign is always written so fmt_float_as can keep it, replace it with a space or drop it.
    // NaN gets "+" as well.
    if (std::isnan(f)) return "+NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    std::string out = std::signbit(f) ? "-" : "+";
    const double a = std::fabs(f);
    char buf[400];
    // Without a precision, g and G take the shortest form from go_float; G only uppercases the
    // exponent's 'e'.
    if (prec < 0 && (verb == 'g' || verb == 'G')) {
      std::string g = go_float(a);
      if (verb == 'G')
        for (char& c : g)
          if (c == 'e') c = 'E';
      return out + g;
    }
    if (verb == 'b') {
      // The 53-bit mantissa in decimal and the binary exponent: 1 is
      // 4503599627370496p-52.
      uint64_t bits;
      std::memcpy(&bits, &a, sizeof bits);
      // A subnormal number has exponent field 0 and is read as exponent 1 without the implicit
      // bit. Subtracting 1075 (bias 1023 plus 52 fraction bits) gives the exponent that goes with
      // the integer mantissa.
      int exp = static_cast<int>((bits >> 52) & 0x7FF);
      uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
      if (exp == 0) {
        ++exp;
      } else {
        mant |= uint64_t{1} << 52;
      }
      exp -= 1075;
      return out + std::to_string(mant) + "p" + (exp >= 0 ? "+" : "") + std::to_string(exp);
    }
    if (verb == 'x' || verb == 'X') {
      // C's hexadecimal form, with Go's exponent of at least two digits.
      if (prec < 0) {
        std::snprintf(buf, sizeof buf, verb == 'X' ? "%A" : "%a", a);
      } else {
        std::snprintf(buf, sizeof buf, verb == 'X' ? "%.*A" : "%.*a", std::min(prec, 300), a);
      }
      std::string hex = buf;
      const size_t p = hex.find_first_of("pP");
      // Pads a one-digit exponent after its sign: "0x1p+0" becomes "0x1p+00".
      if (p != std::string::npos && p + 2 < hex.size() + 1 && hex.size() - (p + 2) < 2)
        hex.insert(hex.begin() + static_cast<std::ptrdiff_t>(p + 2), '0');
      return out + hex;
    }
    // Beyond 300 digits the precision is held there (a wider text only adds
    // zeros, or digits of the binary value that a template has no use for).
    const int p = std::min(prec, 300);
    // The conversion is built as "%.*" plus the verb, so one snprintf call serves f, e and E.
    const char spec[] = {'%', '.', '*', verb, '\0'};
    std::snprintf(buf, sizeof buf, spec, p, a);
    return out + buf;
  }

  void fmt_float_as(double f, char verb, int prec) {
    if (prec_present_) prec = prec_;
    std::string num = format_float(f, verb, prec);
    // The ' ' flag replaces a plus sign with a space, unless '+' is also set.
    if (space_ && num[0] == '+' && !plus_) num[0] = ' ';
    // Infinities and NaN are never zero-filled. NaN drops its '+' unless '+' or ' ' is set, while
    // +Inf keeps its sign: %v prints "NaN" and "+Inf".
    if (num[1] == 'I' || num[1] == 'N') {
      const bool old_zero = zero_;
      zero_ = false;
      if (num[1] == 'N' && !space_ && !plus_) num.erase(0, 1);
      pad(num);
      zero_ = old_zero;
      return;
    }
    // '#' keeps a decimal point. For g, G, x and %v it also pads with zeros up to the
    // significant-digit count, 6 by default: "%#g" of 1 goes from "+1" to "+1." to "+1.00000".
    if (sharp_ && verb != 'b') {
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
      std::string tail;
      bool has_point = false, saw_nonzero = false;
      for (size_t k = 1; k < num.size(); ++k) {
        const char c = num[k];
        if (c == '.') {
          has_point = true;
        } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
          tail = num.substr(k);
          num.resize(k);
          break;
        } else {
          if (c != '0') saw_nonzero = true;
          if (saw_nonzero) --digits;
        }
      }
      if (!has_point) {
        // A lone zero counts as one digit, so "%#g" of 0 gives "0.00000".
        if (num.size() == 2 && num[1] == '0') --digits;
        num += '.';
      }
      for (; digits > 0; --digits) num += '0';
      num += tail;
    }
    // When a sign is shown, zero fill goes after it: "%06.2f" of -1.5 gives "-01.50". Otherwise
    // the '+' is dropped before padding, and 1.5 gives "001.50".
    if (plus_ || num[0] != '+') {
      if (zero_ && !minus_ && wid_present_ && wid_ > static_cast<int>(num.size())) {
        buf_ += num[0];
        write_padding(wid_ - static_cast<int>(num.size()));
        buf_.append(num, 1);
        return;
      }
      pad(num);
      return;
    }
    pad(std::string_view(num).substr(1));
  }

  // The arguments are referenced, not copied, so they must outlive the printer.
  const std::vector<Value>& args_;
  const size_t limit_;
  // Set by write_padding when padding would pass the limit; it makes sprintf return nothing.
  bool over_limit_ = false;
  // The output so far; it is moved out on success, so each printer formats one format string.
  std::string buf_;
  bool plus_ = false, minus_ = false, sharp_ = false, space_ = false, zero_ = false;
  bool plus_v_ = false, sharp_v_ = false;
  bool wid_present_ = false, prec_present_ = false;
  int wid_ = 0, prec_ = 0;
  // reordered_ stays set for the whole format once any "[" is seen; good_arg_num_ is reset for
  // each verb.
  bool good_arg_num_ = true, reordered_ = false;
};

}  // namespace

// A missing value, a template nil and a JSON null all count as nil for printing.
bool valid_value(const Value& v) {
  return v.kind != Value::Kind::kNoValue && v.kind != Value::Kind::kNil &&
         !v.is_data(Data::Kind::kNull);
}

std::optional<std::string> go_sprintf(std::string_view format, const std::vector<Value>& args,
                                      size_t limit) {
  // A fresh printer for each call, since its buffer and reordered_ are never reset.
  return GoPrinter(args, limit).sprintf(format);
}

}  // namespace virelantix::opawasm::builtins::impls::strings::template_internal
