#include "opawasm/builtins/impls/root.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "base/try.h"
#include "opawasm/builtins/impls/text_search.h"
#include "opawasm/builtins/json_io.h"
#include "opawasm/builtins/work.h"

namespace virelantix::opawasm::builtins::impls {
namespace {

constexpr const char* kPrintfFailed = "failed to call printf";

// ---- Formatter arguments -------------------------------------------------

using Arg = std::variant<uint64_t, int64_t, double, std::string>;

Result<Arg> to_arg(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      return fail("can't format null");
    case T::boolean:
      return fail("can't format a boolean");
    case T::number_unsigned:
      return Arg(v.get<uint64_t>());
    case T::number_integer: {
      // Only negative integers are held as signed by the reader; a value
      // built in memory may still carry a non-negative one.
      const auto i = v.get<int64_t>();
      if (i >= 0) return Arg(static_cast<uint64_t>(i));
      return Arg(i);
    }
    case T::number_float:
      return Arg(v.get<double>());
    case T::binary:
      // A number beyond the 64-bit integers is formatted as the double
      // nearest to it, as every such number was before its digits were kept.
      if (json_io::is_raw_number(v)) return Arg(json_io::raw_number_value(v));
      return fail("can't format array");
    case T::string:
      return Arg(v.get<std::string>());
    case T::object:
      return fail("can't format object");
    default:
      return fail("can't format array");
  }
}

// ---- Parsed format -------------------------------------------------------

enum class Conv {
  kDec,
  kOct,
  kHexLower,
  kHexUpper,
  kSci,
  kFixed,
  kCompact,
  kChar,
  kText,
  kPercent
};

struct Directive {
  int64_t width = 0;
  bool width_from_arg = false;
  int64_t precision = 6;
  bool precision_from_arg = false;
  bool alternate = false;
  bool zero_pad = false;
  bool left = false;
  bool space_sign = false;
  bool forced_sign = false;
  Conv conv = Conv::kPercent;
  bool upper = false;  // "E", "F", "G": upper-case exponent letter and non-finite names
};

// A literal stretch or a conversion.
using Item = std::variant<std::string_view, Directive>;

// A number starting with 1-9; anything above INT32_MAX is a parse error, and
// anything above the cap is refused as well. Returns nullopt on either.
std::optional<int64_t> parse_number(std::string_view f, std::size_t& i) {
  int64_t value = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    value = value * 10 + (f[i] - '0');
    if (value > 2147483647 || value > kMaxWidthOrPrecision) return std::nullopt;
    ++i;
  }
  return value;
}

bool starts_number(std::string_view f, std::size_t i) {
  return i < f.size() && f[i] >= '1' && f[i] <= '9';
}

// Flags: any of "#0- +", in any order and number.
void read_flags(std::string_view f, std::size_t& i, Directive& s) {
  for (; i < f.size(); ++i) {
    const char c = f[i];
    if (c == '#')
      s.alternate = true;
    else if (c == '0')
      s.zero_pad = true;
    else if (c == '-')
      s.left = true;
    else if (c == ' ')
      s.space_sign = true;
    else if (c == '+')
      s.forced_sign = true;
    else
      break;
  }
}

// Width, then "." and precision; each is "*" (taken from the arguments) or a
// number. A bare "." means precision 0. False when a number is out of range.
bool read_width_and_precision(std::string_view f, std::size_t& i, Directive& s) {
  if (i < f.size() && f[i] == '*') {
    s.width_from_arg = true;
    ++i;
  } else if (starts_number(f, i)) {
    auto n = parse_number(f, i);
    if (!n) return false;
    s.width = *n;
  }
  if (i < f.size() && f[i] == '.') {
    ++i;
    s.precision = 0;
    if (i < f.size() && f[i] == '*') {
      s.precision_from_arg = true;
      ++i;
    } else if (starts_number(f, i)) {
      auto n = parse_number(f, i);
      if (!n) return false;
      s.precision = *n;
    }
  }
  return true;
}

// A length modifier is accepted and ignored: arguments carry their own type.
void skip_length_modifier(std::string_view f, std::size_t& i) {
  static constexpr std::array<std::string_view, 10> kLengths = {"hh", "h", "ll", "l", "q",
                                                                "L",  "j", "z",  "Z", "t"};
  for (std::string_view len : kLengths) {
    if (f.substr(i).starts_with(len)) {
      i += len.size();
      break;
    }
  }
}

// The conversion letter; false for an unknown one.
bool read_conversion(char c, Directive& s) {
  switch (c) {
    case 'd':
    case 'i':
    case 'u':
      s.conv = Conv::kDec;
      break;
    case 'o':
      s.conv = Conv::kOct;
      break;
    case 'x':
      s.conv = Conv::kHexLower;
      break;
    case 'X':
      s.conv = Conv::kHexUpper;
      break;
    case 'p':
      s.conv = Conv::kHexLower;
      s.alternate = true;
      break;
    case 'e':
      s.conv = Conv::kSci;
      break;
    case 'E':
      s.conv = Conv::kSci;
      s.upper = true;
      break;
    case 'f':
      s.conv = Conv::kFixed;
      break;
    case 'F':
      s.conv = Conv::kFixed;
      s.upper = true;
      break;
    case 'g':
      s.conv = Conv::kCompact;
      break;
    case 'G':
      s.conv = Conv::kCompact;
      s.upper = true;
      break;
    case 'c':
    case 'C':
      s.conv = Conv::kChar;
      break;
    case 's':
    case 'S':
      s.conv = Conv::kText;
      break;
    case '%':
      s.conv = Conv::kPercent;
      break;
    default:
      return false;
  }
  return true;
}

std::optional<std::vector<Item>> parse_format(std::string_view f) {
  std::vector<Item> items;
  std::size_t i = 0;
  while (i < f.size()) {
    const std::size_t pct = f.find('%', i);
    if (pct != i)
      items.emplace_back(
          f.substr(i, pct == std::string_view::npos ? std::string_view::npos : pct - i));
    if (pct == std::string_view::npos) break;
    i = pct + 1;
    Directive s;
    read_flags(f, i, s);
    if (!read_width_and_precision(f, i, s)) return std::nullopt;
    skip_length_modifier(f, i);
    if (i >= f.size()) return std::nullopt;
    if (!read_conversion(f[i++], s)) return std::nullopt;
    items.emplace_back(s);
  }
  return items;
}

// ---- Integers ------------------------------------------------------------

std::string render_unsigned(uint64_t v, const Directive& s, int64_t width) {
  const bool upper = s.conv == Conv::kHexUpper;
  const unsigned base = s.conv == Conv::kOct ? 8 : (s.conv == Conv::kDec ? 10 : 16);
  const char* digit_set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string digits;
  do {
    digits += digit_set[v % base];
    v /= base;
  } while (v != 0);
  std::reverse(digits.begin(), digits.end());
  std::string_view prefix;
  if (s.alternate) {
    if (base == 8)
      prefix = "0";
    else if (base == 16)
      prefix = upper ? "0X" : "0x";
  }
  const auto len = static_cast<int64_t>(prefix.size() + digits.size());
  const auto fill = static_cast<std::size_t>(std::max<int64_t>(0, width - len));
  // Left-justified: prefix, digits, spaces; zero-padded: prefix, zeros,
  // digits; otherwise spaces, prefix, digits.
  std::string out;
  out.reserve(fill + prefix.size() + digits.size());
  if (!s.left && !s.zero_pad) out.append(fill, ' ');
  out.append(prefix);
  if (!s.left && s.zero_pad) out.append(fill, '0');
  out.append(digits);
  if (s.left) out.append(fill, ' ');
  return out;
}

std::string render_negative(int64_t v, const Directive& s, int64_t width) {
  if (s.conv != Conv::kDec) return render_unsigned(static_cast<uint64_t>(v), s, width);
  const uint64_t magnitude = uint64_t{0} - static_cast<uint64_t>(v);
  std::string text = render_unsigned(magnitude, s, std::max<int64_t>(0, width - 1));
  text.insert(text.find_first_not_of(' '), 1, '-');
  return text;
}

// ---- Doubles -------------------------------------------------------------

constexpr std::array<uint64_t, 20> kPow10 = {1ull,
                                             10ull,
                                             100ull,
                                             1000ull,
                                             10000ull,
                                             100000ull,
                                             1000000ull,
                                             10000000ull,
                                             100000000ull,
                                             1000000000ull,
                                             10000000000ull,
                                             100000000000ull,
                                             1000000000000ull,
                                             10000000000000ull,
                                             100000000000000ull,
                                             1000000000000000ull,
                                             10000000000000000ull,
                                             100000000000000000ull,
                                             1000000000000000000ull,
                                             10000000000000000000ull};

// An integer-valued, non-negative double as the shortest digit string that
// reads back as the same double, followed by the zeros its magnitude needs.
std::string integer_text(double d) {
  if (d == 0) return "0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // An integer-valued double of at least 1 has a non-negative exponent.
  std::size_t exponent = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);
  if (digits.size() < exponent + 1) digits.append(exponent + 1 - digits.size(), '0');
  return digits;
}

// The fraction r (0 <= r < 1) as exactly `precision` digits, rounded half away
// from zero. The scaled fraction must fit an unsigned 64-bit integer, so only
// the first 19 digits carry information; further digits are zeros. Sets
// `carry` when the rounding reached one whole unit.
std::string fraction_digits(double r, int64_t precision, bool& carry) {
  const auto used = static_cast<std::size_t>(std::min<int64_t>(precision, 19));
  const double scaled = std::round(r * std::pow(10.0, static_cast<double>(used)));
  uint64_t f = scaled <= 0 ? 0 : static_cast<uint64_t>(std::min(scaled, 1e19));
  carry = f >= kPow10[used];
  if (carry) f -= kPow10[used];
  std::string digits = std::to_string(f);
  std::string out(used - std::min(used, digits.size()), '0');
  out += digits;
  out.append(static_cast<std::size_t>(precision) - used, '0');
  return out;
}

std::string fixed_text(double v, int64_t precision) {
  if (precision == 0) return integer_text(std::round(v));
  double whole = std::trunc(v);
  bool carry = false;
  std::string frac = fraction_digits(v - whole, precision, carry);
  if (carry) whole += 1;
  return integer_text(whole) + "." + frac;
}

// floor(log10(v)) for a finite v > 0, always within -324..308. log10 rounds
// up to k for the doubles just below 10^k; stepping back there keeps the
// scaled mantissa at or above 1 instead of writing 0.99... as the lead.
int decimal_exponent(double v) {
  int x = static_cast<int>(std::floor(std::log10(v)));
  if (x > -307 && std::pow(10.0, x) > v) --x;
  return x;
}

std::string sci_text(double v, int64_t precision, bool upper) {
  int exponent = 0;
  double m = 0;
  if (v != 0) {
    exponent = decimal_exponent(v);
    // Below 1e-300 the power of ten leaves the normal double range (and
    // reaches zero at 1e-324), so such values are scaled up first.
    m = exponent < -300 ? (v * 1e300) / std::pow(10.0, exponent + 300)
                        : v / std::pow(10.0, exponent);
  }
  std::string mantissa;
  if (precision == 0) {
    double lead = std::round(m);
    if (lead >= 10) {
      lead = 1;
      ++exponent;
    }
    mantissa = integer_text(lead);
  } else {
    double lead = std::trunc(m);
    bool carry = false;
    std::string frac = fraction_digits(m - lead, precision, carry);
    if (carry) lead += 1;
    if (lead >= 10) {
      lead = 1;
      frac.assign(frac.size(), '0');
      ++exponent;
    }
    mantissa = integer_text(lead) + "." + frac;
  }
  // The exponent has at least two digits: "1e+05", "1e-300".
  const auto magnitude = exponent < 0 ? -static_cast<int64_t>(exponent) : exponent;
  std::string out = std::move(mantissa);
  out += upper ? 'E' : 'e';
  out += exponent < 0 ? '-' : '+';
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

std::string compact_text(double v, int64_t precision, bool upper) {
  const int64_t p = precision == 0 ? 1 : precision;
  double rounded = v;
  int exponent = 0;
  if (v != 0) {
    // Round to p significant digits where the scale stays finite; beyond that
    // (subnormal inputs, very large precisions) the double is already exact
    // at p digits.
    const double scale = std::pow(10.0, static_cast<double>(p - 1 - decimal_exponent(v)));
    if (std::isfinite(scale) && scale > 0 && std::isfinite(v * scale)) {
      const double r = std::round(v * scale) / scale;
      if (std::isfinite(r) && r > 0) rounded = r;
    }
    exponent = decimal_exponent(rounded);
  }
  const bool scientific = exponent < -4 || exponent >= p;
  const int64_t used = scientific ? p - 1 : p - 1 - exponent;
  std::string text = scientific ? sci_text(rounded, used, upper) : fixed_text(rounded, used);
  if (used > 0) {
    const std::size_t e = text.find_first_of("eE");
    const std::size_t end = e == std::string::npos ? text.size() : e;
    std::size_t keep = end;
    while (keep > 0 && text[keep - 1] == '0') --keep;
    text.erase(keep, end - keep);
  }
  return text;
}

std::string render_double(double x, const Directive& s, int64_t precision, int64_t width) {
  std::string sign;
  if (std::signbit(x))
    sign = "-";
  else if (s.space_sign)
    sign = " ";
  else if (s.forced_sign)
    sign = "+";
  const double v = std::fabs(x);
  const int64_t p = std::max<int64_t>(0, precision);
  std::string number;
  bool finite = std::isfinite(v);
  if (!finite)
    number = std::isnan(v) ? (s.upper ? "NAN" : "nan") : (s.upper ? "INF" : "inf");
  else if (s.conv == Conv::kFixed)
    number = fixed_text(v, p);
  else if (s.conv == Conv::kSci)
    number = sci_text(v, p, s.upper);
  else
    number = compact_text(v, p, s.upper);
  const auto len = static_cast<int64_t>(sign.size() + number.size());
  const auto fill = static_cast<std::size_t>(std::max<int64_t>(0, width - len));
  if (s.left) return sign + number + std::string(fill, ' ');
  if (s.zero_pad && finite) return sign + std::string(fill, '0') + number;
  return std::string(fill, ' ') + sign + number;
}

// ---- Walking the parsed format --------------------------------------------

class ArgQueue {
 public:
  explicit ArgQueue(std::vector<Arg> args) : args_(std::move(args)) {}
  const Arg* next() { return pos_ < args_.size() ? &args_[pos_++] : nullptr; }
  bool exhausted() const { return pos_ == args_.size(); }

 private:
  std::vector<Arg> args_;
  std::size_t pos_ = 0;
};

// A width or precision taken from an argument: an integer within the signed
// 32-bit range, and not above the cap.
std::optional<int64_t> star_value(const Arg* a) {
  if (a == nullptr) return std::nullopt;
  if (const auto* u = std::get_if<uint64_t>(a)) {
    if (*u > static_cast<uint64_t>(std::min<int64_t>(2147483647, kMaxWidthOrPrecision)))
      return std::nullopt;
    return static_cast<int64_t>(*u);
  }
  if (const auto* i = std::get_if<int64_t>(a)) {
    if (*i < -2147483648LL) return std::nullopt;
    return *i;
  }
  return std::nullopt;
}

std::optional<std::string> render(const Directive& s, ArgQueue& args) {
  int64_t width = s.width;
  int64_t precision = s.precision;
  if (s.width_from_arg) {
    auto w = star_value(args.next());
    if (!w) return std::nullopt;
    width = *w;
  }
  if (s.precision_from_arg) {
    auto p = star_value(args.next());
    if (!p) return std::nullopt;
    precision = *p;
  }
  const Arg* a = args.next();
  if (a == nullptr) return std::nullopt;
  switch (s.conv) {
    case Conv::kDec:
    case Conv::kOct:
    case Conv::kHexLower:
    case Conv::kHexUpper:
      if (const auto* u = std::get_if<uint64_t>(a)) return render_unsigned(*u, s, width);
      if (const auto* i = std::get_if<int64_t>(a)) return render_negative(*i, s, width);
      return std::nullopt;
    case Conv::kSci:
    case Conv::kFixed:
    case Conv::kCompact:
      if (const auto* d = std::get_if<double>(a)) return render_double(*d, s, precision, width);
      return std::nullopt;
    case Conv::kText:
      if (const auto* t = std::get_if<std::string>(a)) return *t;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<std::string> sprintf(std::string format, nlohmann::json::array_t values) {
  std::vector<Arg> converted;
  converted.reserve(values.size());
  std::size_t budget = kMaxOutputBytes + format.size();
  for (const auto& v : values) {
    VLX_ASSIGN_OR_RETURN(Arg arg, to_arg(v));
    if (const auto* text = std::get_if<std::string>(&arg)) budget += text->size();
    converted.push_back(std::move(arg));
  }
  const auto items = parse_format(format);
  if (!items) return fail(kPrintfFailed);
  ArgQueue args(std::move(converted));
  std::string out;
  for (const Item& item : *items) {
    std::string chunk;
    if (const auto* literal = std::get_if<std::string_view>(&item)) {
      chunk = *literal;
    } else if (const Directive& s = std::get<Directive>(item); s.conv == Conv::kPercent) {
      chunk = "%";
    } else {
      auto rendered = render(s, args);
      if (!rendered) return fail(kPrintfFailed);
      chunk = std::move(*rendered);
    }
    if (out.size() + chunk.size() > budget) return fail(kPrintfFailed);
    VLX_TRY(work::take(chunk.size()));
    out += chunk;
  }
  if (!args.exhausted()) return fail(kPrintfFailed);
  return out;
}

Result<std::vector<int64_t>> indexof_n(std::string string, std::string search) {
  if (search.empty()) return fail("indexof_n: empty search character");
  std::vector<int64_t> out;
  // Byte offsets become character positions by counting the characters
  // passed over since the last match (every byte but a continuation byte
  // starts one).
  size_t from = 0;
  int64_t chars = 0;
  Result<void> budget;
  text_search::each_occurrence(string, search, [&](size_t at) {
    if (!budget) return;
    for (; from < at; ++from) chars += (static_cast<unsigned char>(string[from]) & 0xC0) != 0x80;
    out.push_back(chars);
    budget = work::take(sizeof(int64_t) + work::kItemOverhead / 2);
  });
  VLX_TRY(budget);
  return out;
}

bool trace(std::string) { return true; }

}  // namespace virelantix::opawasm::builtins::impls
