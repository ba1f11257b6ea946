/*
 * Converts single values of Arrow-typed columns between their binary layout in a value buffer and
 * a canonical text, and builds whole columns from texts. Type descriptors (TypedType) are read
 * from and written to Arrow C data interface format strings and to Arrow-style display names, with
 * kPlain and kUnits as the shared tables of letters, names and widths. typed_text dispatches on
 * the kind to a writer that fills a caller's buffer through Out, sized by max_text_length.
 * parse_typed dispatches to a parser that checks the text, often through In, and stores into the
 * value buffer at an index. TypedBuilder parses one text per row into values and validity flags,
 * and take_buffers packs them into Arrow buffers.
 */
#include "arrow_typed.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/calendar.h"
#include "session/types.h"

namespace virelantix::binding::arrow {
namespace {

// The engine's own tags are given outside any hook.
constexpr std::string_view kEngineSource = "virelantix_engine";
// Bound on the magnitude of a decimal's scale for every width in valid_decimal; it equals the
// largest precision max_precision gives (256 bits).
constexpr int32_t kMaxScale = 76;
constexpr int64_t kSecondsPerDay = 86400;

// One time unit: its letter in format strings, its name in display names, units per second, and
// the fraction digits its texts carry. For Milli, 1500 writes as "00:00:01.500": 1500 / 1000 whole
// seconds and 1500 % 1000 in three digits.
struct UnitRow {
  TimeUnit unit;
  char format;
  std::string_view name;
  int64_t per_second;
  int digits;
};
// unit_row indexes this array by the TimeUnit's numeric value, so the rows must stay in the enum's
// order.
constexpr UnitRow kUnits[] = {
    {TimeUnit::Second, 's', "s", 1, 0},
    {TimeUnit::Milli, 'm', "ms", 1000, 3},
    {TimeUnit::Micro, 'u', "us", 1000000, 6},
    {TimeUnit::Nano, 'n', "ns", 1000000000, 9},
};
// No range check: `unit` must be one of the four rows.
const UnitRow& unit_row(TimeUnit unit) { return kUnits[static_cast<size_t>(unit)]; }

// A kind whose format and name need no parameters; `bytes` is the width of one value, 0 for Null
// (no value buffer) and Bool (bit-packed).
struct KindRow {
  TypedKind kind;
  std::string_view format;  // for the kinds of a one-letter format
  std::string_view name;
  size_t bytes;
};
// Searched linearly by the type functions below; kinds missing here (times, durations, timestamps,
// decimals) carry a unit, zone or decimal parameters and are handled by switches after each loop.
constexpr KindRow kPlain[] = {
    {TypedKind::Null, "n", "null", 0},          {TypedKind::Bool, "b", "bool", 0},
    {TypedKind::Int8, "c", "int8", 1},          {TypedKind::UInt8, "C", "uint8", 1},
    {TypedKind::Int16, "s", "int16", 2},        {TypedKind::UInt16, "S", "uint16", 2},
    {TypedKind::Int32, "i", "int32", 4},        {TypedKind::UInt32, "I", "uint32", 4},
    {TypedKind::Int64, "l", "int64", 8},        {TypedKind::UInt64, "L", "uint64", 8},
    {TypedKind::Float16, "e", "halffloat", 2},  {TypedKind::Float32, "f", "float", 4},
    {TypedKind::Float64, "g", "double", 8},     {TypedKind::Date32, "tdD", "date32[day]", 4},
    {TypedKind::Date64, "tdm", "date64[ms]", 8},
};

// Largest decimal precision for a storage width; 0 for any other width, which valid_decimal treats
// as unsupported.
int32_t max_precision(int32_t bits) {
  switch (bits) {
    case 32:
      return 9;
    case 64:
      return 18;
    case 128:
      return 38;
    case 256:
      return 76;
    default:
      return 0;
  }
}

// A whole decimal number of at most 9 digits from the whole of `text`.
std::optional<int32_t> small_int(std::string_view text) {
  // Rejects empty text and anything over ten characters before parsing. from_chars takes a leading
  // '-', so "-5" gives -5 (a decimal scale may be negative), but not '+'.
  if (text.empty() || text.size() > 10) return std::nullopt;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12a" fails, and a value beyond int32 fails through
  // from_chars's range error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Requires a supported width and 1 <= precision <= its maximum, and |scale| <= 76; width 128 with
// precision 38 and scale 2 passes, width 96 fails since max_precision gives 0.
bool valid_decimal(const TypedType& t) {
  const int32_t most = max_precision(t.bits);
  return most != 0 && t.precision >= 1 && t.precision <= most && t.scale >= -kMaxScale &&
         t.scale <= kMaxScale;
}

// ---------------------------------------------------------------- calendar

// Floor division and its remainder (0 <= rem < d).
int64_t floor_div(int64_t n, int64_t d, int64_t& rem) {
  rem = base::floor_mod(n, d);
  return base::floor_div(n, d);
}

// ---------------------------------------------------------------- writing texts

class Out {
 public:
  // Writes without bounds checks: the caller's buffer must have room for max_text_length of the
  // type. begin_ is kept only for size().
  explicit Out(char* p) : begin_(p), p_(p) {}
  void put(char c) { *p_++ = c; }
  void put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // `v` (below 100) in two digits.
  void two(uint32_t v) {
    // The value v sits at offset 2 * v, so one copy writes both digits.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    std::memcpy(p_, kPairs + 2 * v, 2);
    p_ += 2;
  }
  // `v` in exactly `width` digits.
  void digits(uint64_t v, int width) {
    // Fills right to left, so unused leading places become zeros: v = 5, width 3 gives "005".
    // Digits beyond `width` are dropped.
    for (int i = width - 1; i >= 0; --i) {
      p_[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p_ += width;
  }
  // Reserves 24 characters, enough for any 64-bit integer with its sign.
  template <class T>
  void number(T v) {
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
  }
  size_t size() const { return static_cast<size_t>(p_ - begin_); }
  // at() and advance() let a caller write with std::to_chars directly into the buffer and then
  // move past what it wrote, as write_float does.
  char* at() { return p_; }
  void advance(size_t n) { p_ += n; }

 private:
  char* begin_;
  char* p_;
};

// Years 0 to 9999 in four unsigned digits; any other year takes a sign and at least four digits,
// so -44 gives "-0044" and 12345 gives "+12345". read_signed_year accepts exactly these forms.
void write_year(Out& out, int64_t year) {
  if (year >= 0 && year <= 9999) {
    out.two(static_cast<uint32_t>(year / 100));
    out.two(static_cast<uint32_t>(year % 100));
    return;
  }
  out.put(year < 0 ? '-' : '+');
  // The magnitude is taken in unsigned arithmetic so that the most negative int64 also has one.
  const uint64_t magnitude =
      year < 0 ? uint64_t{0} - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  if (magnitude < 10000) {
    out.digits(magnitude, 4);
  } else {
    out.number(magnitude);
  }
}

// `days` counts from the epoch day; base::civil_from_days gives the year, month and day written
// here.
void write_date(Out& out, int64_t days) {
  const base::CivilDate c = base::civil_from_days(days);
  write_year(out, c.year);
  out.put('-');
  out.two(c.month);
  out.put('-');
  out.two(c.day);
}

// "HH:MM:SS" and, for a unit below seconds, "." and its digits.
void write_time(Out& out, int64_t second_of_day, int64_t fraction, const UnitRow& unit) {
  // second_of_day must lie in [0, 86400), so the hours stay within 0 to 23 and fit two().
  out.two(static_cast<uint32_t>(second_of_day / 3600));
  out.put(':');
  out.two(static_cast<uint32_t>(second_of_day / 60 % 60));
  out.put(':');
  out.two(static_cast<uint32_t>(second_of_day % 60));
  // `fraction` must be below 10^digits of the unit, as floor_div and write_time_of_day leave it.
  if (unit.digits > 0) {
    out.put('.');
    out.digits(static_cast<uint64_t>(fraction), unit.digits);
  }
}

// A point `value` units after 1970-01-01T00:00:00.
void write_date_time(Out& out, int64_t value, const UnitRow& unit) {
  int64_t fraction;
  // Floor division keeps both remainders non-negative for points before the epoch: -1 in seconds
  // gives seconds -1, then day -1 with second_of_day 86399, written as 23:59:59 of the day before
  // the epoch.
  const int64_t seconds = floor_div(value, unit.per_second, fraction);
  int64_t second_of_day;
  const int64_t days = floor_div(seconds, kSecondsPerDay, second_of_day);
  write_date(out, days);
  out.put('T');
  write_time(out, second_of_day, fraction, unit);
}

// Reads element `index` of a packed array of T; memcpy avoids any alignment requirement on the
// buffer.
template <class T>
T load(const uint8_t* values, int64_t index) {
  T v;
  std::memcpy(&v, values + static_cast<size_t>(index) * sizeof(T), sizeof(T));
  return v;
}

// Writes element `index` of a packed array of T, the counterpart of load.
template <class T>
void store(uint8_t* values, int64_t index, T v) {
  std::memcpy(values + static_cast<size_t>(index) * sizeof(T), &v, sizeof(T));
}

// ---------------------------------------------------------------- half floats

double half_to_double(uint16_t h) {
  // IEEE binary16: one sign bit, five exponent bits with bias 15, ten mantissa bits.
  const int sign = h >> 15;
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  double v;
  if (exponent == 0) {
    // Subnormal or zero: mantissa times 2^-24; a zero mantissa gives a zero whose sign is set
    // below.
    v = std::ldexp(static_cast<double>(mantissa), -24);
  } else if (exponent == 31) {
    v = mantissa == 0 ? std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::quiet_NaN();
  } else {
    // Normal: the hidden bit makes (1024 + mantissa) * 2^(exponent - 25), i.e. 1.m * 2^(exponent -
    // 15); 0x3C00 (exponent 15, mantissa 0) gives 1024 * 2^-10 = 1.
    v = std::ldexp(static_cast<double>(mantissa | 0x400), exponent - 25);
  }
  return sign != 0 ? -v : v;
}

// The half nearest to `v`, ties to even; beyond the largest half,
// infinity. `v` is not a NaN.
uint16_t double_to_half(double v) {
  const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  const double a = std::fabs(v);
  // The sign is kept, so negative infinity maps to 0xFC00.
  if (std::isinf(a)) return sign | 0x7C00;
  // In units of the smallest subnormal (2^-24), for the subnormal range;
  // above it, in units of the value's own spacing.
  if (a < std::ldexp(1.0, -14)) {
    const double units = std::nearbyint(std::ldexp(a, 24));  // ties to even
    return sign | static_cast<uint16_t>(units);              // 1024 is the smallest normal
  }
  int e;
  std::frexp(a, &e);  // a = f * 2^e, 0.5 <= f < 1
  const int exponent = e - 1;  // a = 1.x * 2^exponent
  double mantissa = std::nearbyint(std::ldexp(a, 10 - exponent));  // 1024 .. 2048
  // The half's exponent bias is 15.
  int biased = exponent + 15;
  // Rounding reached the next power of two (e.g. 2047.5 rounds to the even 2048): halve the
  // mantissa to 1024 and raise the exponent.
  if (mantissa >= 2048) {
    mantissa /= 2;
    ++biased;
  }
  // Exponent 31 is reserved for infinities and NaNs, so a value that rounds past the largest half
  // becomes infinity: 65520 rounds to 2048 * 2^5, biased 31.
  if (biased >= 31) return sign | 0x7C00;
  // The mask drops the hidden leading bit (1024) from the mantissa.
  return sign | static_cast<uint16_t>(biased << 10) |
         static_cast<uint16_t>(static_cast<int>(mantissa) & 0x3FF);
}

// ---------------------------------------------------------------- floats

template <class Bits>
void write_nan(Out& out, Bits bits, Bits canonical) {
  // The canonical quiet NaN writes as plain "NaN"; any other NaN writes all its bits, sign
  // included, so nan_bits reads the same pattern back.
  if (bits == canonical) {
    out.put("NaN");
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.put("NaN(0x");
  // Most significant nibble first, always 2 * sizeof(Bits) lowercase digits, leading zeros
  // included.
  for (int shift = static_cast<int>(sizeof(Bits) * 8) - 4; shift >= 0; shift -= 4) {
    out.put(kHex[(bits >> shift) & 0xF]);
  }
  out.put(')');
}

// The bits of a "NaN(0x...)" text of exactly 2 * sizeof(Bits) hex digits
// that form a NaN.
template <class Bits>
std::optional<Bits> nan_bits(std::string_view text) {
  constexpr size_t kDigits = sizeof(Bits) * 2;
  // Seven characters besides the digits: "NaN(0x" and ")".
  if (text.size() != 7 + kDigits || !text.starts_with("NaN(0x") || text.back() != ')') {
    return std::nullopt;
  }
  Bits bits = 0;
  for (size_t i = 6; i < 6 + kDigits; ++i) {
    const char c = text[i];
    int digit;
    // Only lowercase hex is taken, matching what write_nan writes.
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    bits = static_cast<Bits>((bits << 4) | static_cast<Bits>(digit));
  }
  return bits;
}

// A double with few decimals (an amount, a measurement), written without
// the general shortest-digits search: the text std::to_chars(v) writes,
// or false to leave `v` to it. The text is n / 10^j with j the fewest
// fraction digits whose text reads back as v; it is to_chars's text when
//   - v == n / 10^j as one correctly rounded division (n < 2^53 and 10^j
//     are exact, so this is what parsing the text gives);
//   - ulp(v) < 10^-j: every other text with as few characters is at least
//     10^-j from n / 10^j, and so outside v's rounding interval (no wider
//     than ulp(v), and holding n / 10^j): the fixed form is the shortest,
//     with the fewest significant digits, and the only one;
//   - the fixed form is no longer than the scientific one of those same
//     digits ("1e+05" beats "100000", "1e-05" beats "0.00001"), which
//     to_chars would pick.
bool write_short_fixed(Out& out, double v) {
  // Indexed by the fraction digit count j, from 0 to kMaxFraction.
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  constexpr int kMaxFraction = 8;
  constexpr double kTwo53 = 9007199254740992.0;
  const double a = std::fabs(v);
  // Written so that a NaN fails too; write_float never passes one here.
  if (!(a >= 1e-4) || a >= 1e15) return false;  // zero, subnormals, huge: to_chars
  // Distance from `a` to the next double above it, found by adding one to its bit pattern (`a` is
  // positive and finite).
  const double ulp = std::bit_cast<double>(std::bit_cast<uint64_t>(a) + 1) - a;
  int j = 0;
  uint64_t n = 0;
  // Tries j = 0, 1, 2 until n / 10^j reads back as `a`: for 0.1, j = 0 gives 0 / 1, not 0.1, and j
  // = 1 gives nearest 1 with 1 / 10 == 0.1, so n = 1.
  for (;; ++j) {
    if (j > kMaxFraction) return false;
    const double scaled = a * kPow10[j];
    // At or above 2^53 a double no longer holds every integer, so the exact-division argument
    // above fails.
    if (scaled >= kTwo53) return false;
    // The nearest integer (below 2^53 the difference is exact; signed
    // conversions are the machine's own instructions).
    int64_t nearest = static_cast<int64_t>(scaled);
    // `a` is positive, so the truncation is the floor and this rounds halves upward.
    if (scaled - static_cast<double>(nearest) >= 0.5) ++nearest;
    if (static_cast<double>(nearest) / kPow10[j] == a) {
      n = static_cast<uint64_t>(nearest);
      break;
    }
  }
  // ulp * 10^j < 1 with room for the product's rounding.
  if (ulp * kPow10[j] >= 0.5) return false;
  char digits[20];
  // n is below 2^53, so at most 16 digits are produced.
  const auto length = static_cast<int>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
  int trailing_zeros = 0;  // of an integer (j == 0); a fraction's last digit is not 0
  // Keeps at least one digit; n = 1200 with j = 0 counts two trailing zeros, leaving significant =
  // 2.
  while (trailing_zeros < length - 1 && digits[length - 1 - trailing_zeros] == '0') {
    ++trailing_zeros;
  }
  const int significant = length - trailing_zeros;
  // "123.45" or "0.0012".
  const int fixed = j == 0 ? length : length > j ? length + 1 : 2 + j;
  // Leading digit's power of ten: at most 14, at least -4, so two exponent
  // digits.
  const int scientific = significant + (significant > 1 ? 1 : 0) + 4;
  // 100000 has fixed 6 against scientific 1 + 0 + 4 = 5 ("1e+05"), so it goes to to_chars; 123.45
  // (n = 12345, j = 2) has fixed 6 against 5 + 1 + 4 = 10 and is written here.
  if (fixed > scientific) return false;
  // All work above used |v|, so the sign is added here, also for -0.0's kin that reach this point.
  if (std::signbit(v)) out.put('-');
  const std::string_view text(digits, static_cast<size_t>(length));
  if (j == 0) {
    out.put(text);
  } else if (length > j) {
    // n = 12345, j = 2 writes "123", ".", "45".
    out.put(text.substr(0, static_cast<size_t>(length - j)));
    out.put('.');
    out.put(text.substr(static_cast<size_t>(length - j)));
  } else {
    // n = 12, j = 4 has length 2 <= j: "0.", two zeros, then "12", giving "0.0012".
    out.put("0.");
    for (int k = length; k < j; ++k) out.put('0');
    out.put(text);
  }
  return true;
}

template <class F, class Bits>
void write_float(Out& out, F v, Bits canonical_nan) {
  if (std::isnan(v)) {
    write_nan(out, std::bit_cast<Bits>(v), canonical_nan);
  } else if (std::isinf(v)) {
    out.put(v < 0 ? "-Infinity" : "Infinity");
  } else if (!std::is_same_v<F, double> || !write_short_fixed(out, static_cast<double>(v))) {
    out.advance(static_cast<size_t>(std::to_chars(out.at(), out.at() + 32, v).ptr - out.at()));
  }
}

// A finite number in the form std::to_chars writes (the sign, digits, a
// point, an exponent): no "inf", "nan" or hex spellings.
bool number_shape(std::string_view text) {
  // After an optional '-', the first character must be a digit or '.', which shuts out
  // from_chars's "inf" and "nan" spellings so that only "Infinity" and "NaN" name those values;
  // empty text and "-" fail.
  size_t i = text.starts_with('-') ? 1 : 0;
  return i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.');
}

template <class F, class Bits>
bool parse_float(std::string_view text, Bits canonical_nan, F& out) {
  // Named specials are checked first, then payload NaNs, then plain numbers.
  if (text == "NaN") {
    out = std::bit_cast<F>(canonical_nan);
    return true;
  }
  if (text == "Infinity" || text == "-Infinity") {
    out = text[0] == '-' ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    return true;
  }
  if (auto bits = nan_bits<Bits>(text)) {
    const F v = std::bit_cast<F>(*bits);
    // A hex text whose bits form an ordinary number is refused, so finite values are read only
    // from decimal text.
    if (!std::isnan(v)) return false;
    out = v;
    return true;
  }
  if (!number_shape(text)) return false;
  F v{};
  // An out-of-range number makes from_chars report an error, and any trailing character fails the
  // end check.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = v;
  return true;
}

void write_half(Out& out, uint16_t h) {
  // Exponent all ones with a nonzero mantissa is a NaN; 0x7E00 is the pattern written as plain
  // "NaN" and read back by parse_half.
  if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0) {
    write_nan<uint16_t>(out, h, 0x7E00);
    return;
  }
  const double v = half_to_double(h);
  if (std::isinf(v)) {
    out.put(v < 0 ? "-Infinity" : "Infinity");
    return;
  }
  // The fewest significant digits (in %g's form) whose text rounds back to
  // this half through a double, as parse_typed reads it; five always do.
  char buffer[40];
  // Half 1.0 (0x3C00) stops at one digit, "1"; the limit of 17 ends the loop in any case.
  for (int digits = 1;; ++digits) {
    const auto r =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, digits);
    double back = 0;
    // The text was just written by to_chars, so its parse result is not checked.
    std::from_chars(buffer, r.ptr, back);
    if (double_to_half(back) == h || digits == 17) {
      out.put(std::string_view(buffer, static_cast<size_t>(r.ptr - buffer)));
      return;
    }
  }
}

bool parse_half(std::string_view text, uint16_t& out) {
  // A payload text must name a half NaN; a pattern with a zero mantissa or a non-maximal exponent
  // is refused, as parse_float refuses non-NaN payloads.
  if (auto bits = nan_bits<uint16_t>(text)) {
    if ((*bits & 0x7C00) != 0x7C00 || (*bits & 0x3FF) == 0) return false;
    out = *bits;
    return true;
  }
  if (text == "NaN") {
    out = 0x7E00;
    return true;
  }
  double v;
  // Parsed as a double and rounded once to a half; double NaN texts are refused since half NaNs
  // were handled above. A number beyond the half range, such as "70000", becomes infinity through
  // double_to_half.
  if (!parse_float<double, uint64_t>(text, 0x7FF8000000000000ull, v) || std::isnan(v)) {
    return false;
  }
  out = double_to_half(v);
  return true;
}

// ---------------------------------------------------------------- decimals

// A two's complement integer of up to 256 bits as four 64-bit limbs, least
// significant first.
using Limbs = std::array<uint64_t, 4>;

// Reads the top bit of a `bits`-wide two's complement value, i.e. its sign.
bool negative(const Limbs& v, int32_t bits) {
  return ((v[static_cast<size_t>(bits - 1) / 64] >> ((bits - 1) % 64)) & 1) != 0;
}

// Copies bits / 8 bytes of row `index` and sign-extends them to 256 bits, so a 32-bit -1 becomes
// all ones in every limb.
Limbs load_decimal(const uint8_t* values, int64_t index, int32_t bits) {
  const size_t bytes = static_cast<size_t>(bits) / 8;
  std::array<uint8_t, 32> raw{};
  std::memcpy(raw.data(), values + static_cast<size_t>(index) * bytes, bytes);
  // Sign-extended to 256 bits.
  const bool neg = (raw[bytes - 1] & 0x80) != 0;
  for (size_t i = bytes; i < 32; ++i) raw[i] = neg ? 0xFF : 0x00;
  Limbs v;
  std::memcpy(v.data(), raw.data(), 32);  // the machine is little-endian, as Arrow's buffers
  return v;
}

// Two's complement negation: invert every limb and add one, the carry moving up only while a limb
// wraps to zero.
void negate(Limbs& v) {
  uint64_t carry = 1;
  for (auto& limb : v) {
    limb = ~limb + carry;
    carry = (carry != 0 && limb == 0) ? 1 : 0;
  }
}

bool is_zero(const Limbs& v) { return (v[0] | v[1] | v[2] | v[3]) == 0; }

// v /= d, returning the remainder.
uint64_t divide(Limbs& v, uint64_t d) {
  // Long division from the top limb down; the remainder stays below d, so (rem << 64) | limb fits
  // 128 bits and each quotient limb fits 64.
  unsigned __int128 rem = 0;
  for (size_t i = 4; i-- > 0;) {
    const unsigned __int128 cur = (rem << 64) | v[i];
    v[i] = static_cast<uint64_t>(cur / d);
    rem = cur % d;
  }
  return static_cast<uint64_t>(rem);
}

// v = v * 10 + digit; false on overflow of 256 bits.
bool multiply_add(Limbs& v, unsigned digit) {
  // The added digit seeds the carry; a carry left after the top limb means the result needs more
  // than 256 bits.
  unsigned __int128 carry = digit;
  for (auto& limb : v) {
    const unsigned __int128 cur = static_cast<unsigned __int128>(limb) * 10 + carry;
    limb = static_cast<uint64_t>(cur);
    carry = cur >> 64;
  }
  return carry == 0;
}

void write_decimal(Out& out, const TypedType& t, const uint8_t* values, int64_t index) {
  Limbs v = load_decimal(values, index, t.bits);
  // After sign extension bit 255 gives the sign for every width.
  const bool neg = negative(v, 256);
  if (neg) negate(v);  // the magnitude: at most 2^255, which fits unsigned
  // Digits, least significant first, 19 at a time.
  char digits[80];
  size_t n = 0;
  constexpr uint64_t kChunk = 10000000000000000000ull;  // 10^19
  // Each round takes 19 decimal digits, least significant first; inner chunks keep their zeros,
  // while the last chunk stops at its final nonzero digit, so no leading zeros appear. 10^19
  // yields a first chunk 0 (not last, nineteen zeros) and then chunk 1 ("1"): 20 digits.
  do {
    uint64_t chunk = divide(v, kChunk);
    const bool last = is_zero(v);
    for (int k = 0; k < 19 && (!last || chunk != 0); ++k) {
      digits[n++] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  } while (!is_zero(v));
  // A zero value makes the loop emit nothing (last chunk 0), so a lone '0' is added.
  if (n == 0) digits[n++] = '0';
  const bool zero = n == 1 && digits[0] == '0';
  if (neg && !zero) out.put('-');
  // With scale <= 0 the value is the unscaled integer times 10^-scale: unscaled 12 at scale -3
  // writes "12000", while zero stays "0".
  if (t.scale <= 0) {
    for (size_t i = n; i-- > 0;) out.put(digits[i]);
    if (!zero) {
      for (int32_t k = 0; k < -t.scale; ++k) out.put('0');
    }
    return;
  }
  const auto scale = static_cast<size_t>(t.scale);
  // With scale > 0 the point sits `scale` digits from the right: unscaled 12345 at scale 2 gives
  // "123.45", unscaled 5 at scale 3 gives "0" then "." then "005".
  if (n <= scale) {
    out.put('0');
  } else {
    for (size_t i = n; i-- > scale;) out.put(digits[i]);
  }
  out.put('.');
  for (size_t i = scale; i-- > 0;) out.put(i < n ? digits[i] : '0');
}

// Accepts only write_decimal's form: an optional '-', integer digits without a leading zero, and
// for scale > 0 a point and exactly `scale` digits. It builds the unscaled integer in limbs and
// stores nothing on failure.
bool parse_decimal(const TypedType& t, std::string_view text, uint8_t* values, int64_t index) {
  size_t i = 0;
  const bool neg = text.starts_with('-');
  if (neg) ++i;
  Limbs v{};
  size_t integer_digits = 0;
  bool leading_zero = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // A leading zero followed by any other digit is refused.
    if (integer_digits == 1 && leading_zero) return false;  // "01"
    if (integer_digits == 0) leading_zero = text[i] == '0';
    ++integer_digits;
    if (!multiply_add(v, static_cast<unsigned>(text[i] - '0'))) return false;
  }
  if (integer_digits == 0) return false;
  if (t.scale > 0) {
    if (i == text.size() || text[i] != '.') return false;
    ++i;
    // Scale 2 accepts "1.50" but not "1.5" or "1.500".
    if (text.size() - i != static_cast<size_t>(t.scale)) return false;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      if (!multiply_add(v, static_cast<unsigned>(text[i] - '0'))) return false;
    }
  } else {
    if (i != text.size()) return false;
    // A nonzero value at negative scale must end in -scale zeros, which the divisions strip: at
    // scale -3, "12000" stores 12, while "1200" fails on its last three digits.
    if (t.scale < 0 && !is_zero(v)) {
      // The value is the unscaled integer followed by -scale zeros.
      const std::string_view digits = text.substr(neg ? 1 : 0);
      const auto zeros = static_cast<size_t>(-t.scale);
      // There must be a digit before the zeros, so "100" at scale -3 fails.
      if (digits.size() <= zeros) return false;
      for (size_t k = digits.size() - zeros; k < digits.size(); ++k) {
        if (digits[k] != '0') return false;
      }
      for (size_t k = 0; k < zeros; ++k) divide(v, 10);
    }
  }
  // The magnitude must fit the width: below 2^(bits-1), or equal to it
  // when negative.
  const auto bits = static_cast<size_t>(t.bits);
  Limbs limit{};
  // The limit is 2^(bits - 1), one past the largest positive value.
  limit[(bits - 1) / 64] = uint64_t{1} << ((bits - 1) % 64);
  // Compares from the top limb; a magnitude equal to the limit passes only when negative, being
  // the most negative value of the width.
  for (size_t k = 4; k-- > 0;) {
    if (v[k] != limit[k]) {
      if (v[k] > limit[k]) return false;
      break;
    }
    if (k == 0 && !neg) return false;  // equal to the limit
  }
  if (neg && is_zero(v)) return false;  // "-0" is no canonical text
  if (neg) negate(v);
  std::array<uint8_t, 32> raw;
  std::memcpy(raw.data(), v.data(), 32);
  // Only the low bits / 8 bytes are stored; for a value in range they carry its two's complement
  // form.
  std::memcpy(values + static_cast<size_t>(index) * (bits / 8), raw.data(), bits / 8);
  return true;
}

// ---------------------------------------------------------------- reading texts

class In {
 public:
  // A cursor over a text; every method advances only when it succeeds, so a failed step leaves the
  // position unchanged.
  explicit In(std::string_view text) : t_(text) {}
  bool done() const { return i_ == t_.size(); }
  bool take(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool take(std::string_view s) {
    if (t_.substr(i_).starts_with(s)) {
      i_ += s.size();
      return true;
    }
    return false;
  }
  // Exactly `n` digits.
  bool digits(int n, int64_t& out) {
    // Also fails when fewer than `n` characters remain.
    if (t_.size() - i_ < static_cast<size_t>(n)) return false;
    int64_t v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = t_[i_ + static_cast<size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += static_cast<size_t>(n);
    out = v;
    return true;
  }
  // One or more digits, up to 19, without a leading zero unless alone.
  bool number(uint64_t& out) {
    // from_chars fails for a value above 2^64 - 1, and the leading-zero rule keeps "00" and "05"
    // out.
    size_t j = i_;
    while (j < t_.size() && t_[j] >= '0' && t_[j] <= '9') ++j;
    const size_t n = j - i_;
    if (n == 0 || n > 20 || (n > 1 && t_[i_] == '0')) return false;
    auto [end, ec] = std::from_chars(t_.data() + i_, t_.data() + j, out);
    if (ec != std::errc()) return false;
    i_ = j;
    return true;
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

// The year of a date text: four digits, or a sign and at least four.
bool read_signed_year(std::string_view text, size_t& used, int64_t& year) {
  // Four unsigned digits cover 0000 to 9999; a sign takes 4 to 18 digits, with no leading zero
  // beyond the four, mirroring write_year.
  if (text.empty()) return false;
  if (text[0] != '-' && text[0] != '+') {
    In in(text);
    if (!in.digits(4, year)) return false;
    used = 4;
    return true;
  }
  size_t j = 1;
  while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
  const size_t n = j - 1;
  if (n < 4 || n > 18 || (n > 4 && text[1] == '0')) return false;
  uint64_t magnitude = 0;
  // At most 18 digits always fit uint64, so the result is not checked.
  std::from_chars(text.data() + 1, text.data() + j, magnitude);
  if (text[0] == '+' && magnitude <= 9999) return false;  // written without a sign
  if (text[0] == '-' && magnitude == 0) return false;     // "-0000"
  year = text[0] == '-' ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  used = j;
  return true;
}

// "YYYY-MM-DD" at the start of `text`: its day number and the length.
bool read_date(std::string_view text, size_t& used, int64_t& days) {
  // The day is checked against the month's length for that year through base::days_in_month, so
  // day 30 of month 02 fails.
  int64_t year;
  size_t at;
  if (!read_signed_year(text, at, year)) return false;
  In in(text.substr(at));
  int64_t month, day;
  if (!in.take('-') || !in.digits(2, month) || !in.take('-') || !in.digits(2, day)) return false;
  if (month < 1 || month > 12 || day < 1 || day > base::days_in_month(year, static_cast<uint32_t>(month))) {
    return false;
  }
  days = base::days_from_civil({year, static_cast<uint32_t>(month), static_cast<uint32_t>(day)});
  // Six characters for "-MM-DD" after the year.
  used = at + 6;
  return true;
}

// "HH:MM:SS" and the unit's fraction, to the end of the text.
bool read_time(std::string_view text, const UnitRow& unit, int64_t& second_of_day,
               int64_t& fraction) {
  // The time must run to the end of the text; 60 seconds and hours beyond 23 are refused.
  In in(text);
  int64_t h, m, s;
  if (!in.digits(2, h) || !in.take(':') || !in.digits(2, m) || !in.take(':') ||
      !in.digits(2, s)) {
    return false;
  }
  if (h > 23 || m > 59 || s > 59) return false;
  fraction = 0;
  // A unit below seconds requires exactly its digit count, so milliseconds need ".500" and refuse
  // ".5"; seconds refuse any fraction.
  if (unit.digits > 0 && (!in.take('.') || !in.digits(unit.digits, fraction))) return false;
  if (!in.done()) return false;
  second_of_day = h * 3600 + m * 60 + s;
  return true;
}

// days * 86400 + second_of_day, times the unit, plus the fraction, within
// int64.
bool combine(int64_t days, int64_t second_of_day, int64_t fraction, const UnitRow& unit,
             int64_t& out) {
  // 128 bits hold every intermediate: |days| < 2^63, times 86400 * 10^9.
  const __int128 units =
      (static_cast<__int128>(days) * kSecondsPerDay + second_of_day) * unit.per_second + fraction;
  // A point outside int64 for this unit is refused, e.g. a far year in nanoseconds.
  if (units < std::numeric_limits<int64_t>::min() || units > std::numeric_limits<int64_t>::max()) {
    return false;
  }
  out = static_cast<int64_t>(units);
  return true;
}

// Date, 'T', then time; a timestamp's "Z" is removed by parse_timestamp before this runs.
bool parse_date_time(std::string_view text, const UnitRow& unit, int64_t& out) {
  size_t used;
  int64_t days, second_of_day, fraction;
  if (!read_date(text, used, days) || used >= text.size() || text[used] != 'T') return false;
  if (!read_time(text.substr(used + 1), unit, second_of_day, fraction)) return false;
  return combine(days, second_of_day, fraction, unit, out);
}

// Reads one integer of type T in canonical decimal form and stores it at `index` only on success.
template <class T>
bool parse_int(std::string_view text, uint8_t* values, int64_t index) {
  if (text.empty() || text[0] == '+') return false;
  const size_t digits_at = text[0] == '-' ? 1 : 0;
  // A '-' is refused for unsigned types.
  if (digits_at == 1 && !std::is_signed_v<T>) return false;
  // No leading zero, no "-0".
  if (text.size() > digits_at + 1 && text[digits_at] == '0') return false;
  if (text == "-0") return false;
  T v;
  // A value beyond T fails through from_chars's range error: "128" for int8.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  store<T>(values, index, v);
  return true;
}

// A descriptor of `kind` with every other field at TypedType's defaults.
TypedType typed(TypedKind kind) {
  TypedType t;
  t.kind = kind;
  return t;
}

// Any zone, whatever its name, makes the text end in "Z"; the stored value is written as is, with
// no offset applied.
std::string_view timestamp_suffix(const TypedType& t) { return t.zone ? "Z" : ""; }

}  // namespace

// ---------------------------------------------------------------- types

std::optional<TypedType> typed_from_format(std::string_view format) {
  // Plain kinds match their whole format string, so "tdD" and "tdm" are found here too.
  for (const auto& row : kPlain) {
    if (format == row.format) return typed(row.kind);
  }
  auto unit_of = [](char c) -> std::optional<TimeUnit> {
    for (const auto& row : kUnits) {
      if (row.format == c) return row.unit;
    }
    return std::nullopt;
  };
  // "tts" and "ttm" give Time32, "ttu" and "ttn" give Time64.
  if (format.size() == 3 && format.starts_with("tt")) {
    const auto unit = unit_of(format[2]);
    if (!unit) return std::nullopt;
    const bool is32 = *unit == TimeUnit::Second || *unit == TimeUnit::Milli;
    TypedType t = typed(is32 ? TypedKind::Time32 : TypedKind::Time64);
    t.unit = *unit;
    return t;
  }
  if (format.size() == 3 && format.starts_with("tD")) {
    const auto unit = unit_of(format[2]);
    if (!unit) return std::nullopt;
    TypedType t = typed(TypedKind::Duration);
    t.unit = *unit;
    return t;
  }
  // "tsu:" is micro without a zone; "tsn:UTC" is nano with zone "UTC".
  if (format.size() >= 4 && format.starts_with("ts") && format[3] == ':') {
    const auto unit = unit_of(format[2]);
    if (!unit) return std::nullopt;
    TypedType t = typed(TypedKind::Timestamp);
    t.unit = *unit;
    // "tsu:" has no zone; anything after the colon is the zone's name or
    // offset, kept verbatim.
    if (format.size() > 4) t.zone = std::string(format.substr(4));
    return t;
  }
  // "d:10,2" gives precision 10, scale 2 at the default 128 bits; "d:10,2,64" gives 64 bits. A
  // format with no comma fails.
  if (format.starts_with("d:")) {
    // "d:precision,scale[,bitwidth]"
    const std::string_view rest = format.substr(2);
    const size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const size_t comma2 = rest.find(',', comma + 1);
    const auto precision = small_int(rest.substr(0, comma));
    // With no second comma the scale runs to the end of the text.
    const auto scale = small_int(rest.substr(comma + 1, comma2 == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : comma2 - comma - 1));
    const auto bits =
        comma2 == std::string_view::npos ? std::optional<int32_t>(128) : small_int(rest.substr(comma2 + 1));
    if (!precision || !scale || !bits) return std::nullopt;
    TypedType t = typed(TypedKind::Decimal);
    t.precision = *precision;
    t.scale = *scale;
    t.bits = *bits;
    if (!valid_decimal(t)) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

// Inverse of typed_from_format: a 128-bit decimal omits its width, and a timestamp without a zone
// ends in ':'.
std::string typed_format(const TypedType& t) {
  for (const auto& row : kPlain) {
    if (row.kind == t.kind) return std::string(row.format);
  }
  const char unit = unit_row(t.unit).format;
  switch (t.kind) {
    case TypedKind::Time32:
    case TypedKind::Time64:
      return std::string("tt") + unit;
    case TypedKind::Duration:
      return std::string("tD") + unit;
    case TypedKind::Timestamp:
      return std::string("ts") + unit + ":" + t.zone.value_or("");
    case TypedKind::Decimal:
    {
      std::string format = "d:";
      format.append(std::to_string(t.precision)).append(1, ',').append(std::to_string(t.scale));
      if (t.bits != 128) format.append(1, ',').append(std::to_string(t.bits));
      return format;
    }
    default:
      return "n";
  }
}

// Display names such as "timestamp[ms, tz=UTC]" or "decimal128(10, 2)"; typed_from_name reads them
// back.
std::string typed_name(const TypedType& t) {
  for (const auto& row : kPlain) {
    if (row.kind == t.kind) return std::string(row.name);
  }
  const std::string unit(unit_row(t.unit).name);
  switch (t.kind) {
    case TypedKind::Time32:
      return "time32[" + unit + "]";
    case TypedKind::Time64:
      return "time64[" + unit + "]";
    case TypedKind::Duration:
      return "duration[" + unit + "]";
    case TypedKind::Timestamp:
      return "timestamp[" + unit + (t.zone ? ", tz=" + *t.zone : std::string()) + "]";
    case TypedKind::Decimal:
      return "decimal" + std::to_string(t.bits) + "(" + std::to_string(t.precision) + ", " +
             std::to_string(t.scale) + ")";
    default:
      return "null";
  }
}

// Inverse of typed_name; any other name gives nullopt.
std::optional<TypedType> typed_from_name(std::string_view name) {
  for (const auto& row : kPlain) {
    if (name == row.name) return typed(row.kind);
  }
  auto bracketed = [&](std::string_view prefix, std::string_view& inside) {
    // True when `name` is `prefix`, something, and ']', setting `inside` to the something.
    if (!name.starts_with(prefix) || !name.ends_with(']') || name.size() < prefix.size() + 1) {
      return false;
    }
    inside = name.substr(prefix.size(), name.size() - prefix.size() - 1);
    return true;
  };
  auto unit_named = [](std::string_view text) -> std::optional<TimeUnit> {
    for (const auto& row : kUnits) {
      if (row.name == text) return row.unit;
    }
    return std::nullopt;
  };
  std::string_view inside;
  for (const auto& [prefix, kind] : {std::pair{std::string_view("time32["), TypedKind::Time32},
                                     std::pair{std::string_view("time64["), TypedKind::Time64},
                                     std::pair{std::string_view("duration["), TypedKind::Duration}}) {
    if (!bracketed(prefix, inside)) continue;
    const auto unit = unit_named(inside);
    if (!unit) return std::nullopt;
    // Time32 takes only s and ms and Time64 only us and ns, the same split typed_from_format
    // makes; a duration takes any unit.
    const bool is32 = *unit == TimeUnit::Second || *unit == TimeUnit::Milli;
    if ((kind == TypedKind::Time32 && !is32) || (kind == TypedKind::Time64 && is32)) {
      return std::nullopt;
    }
    TypedType t = typed(kind);
    t.unit = *unit;
    return t;
  }
  if (bracketed("timestamp[", inside)) {
    // Without ", tz=" the find gives npos and the whole inside is the unit.
    const size_t comma = inside.find(", tz=");
    const auto unit = unit_named(inside.substr(0, comma));
    if (!unit) return std::nullopt;
    TypedType t = typed(TypedKind::Timestamp);
    t.unit = *unit;
    if (comma != std::string_view::npos) t.zone = std::string(inside.substr(comma + 5));
    return t;
  }
  if (name.starts_with("decimal") && name.ends_with(')')) {
    const size_t open = name.find('(');
    const size_t comma = name.find(", ");
    if (open == std::string_view::npos || comma == std::string_view::npos || comma < open) {
      return std::nullopt;
    }
    // The width digits lie between "decimal" (seven characters) and '('.
    const auto bits = small_int(name.substr(7, open - 7));
    const auto precision = small_int(name.substr(open + 1, comma - open - 1));
    // The scale lies between ", " and the closing ')'.
    const auto scale = small_int(name.substr(comma + 2, name.size() - comma - 3));
    if (!bits || !precision || !scale) return std::nullopt;
    TypedType t = typed(TypedKind::Decimal);
    t.bits = *bits;
    t.precision = *precision;
    t.scale = *scale;
    if (!valid_decimal(t)) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

// Bytes per value in the value buffer; 0 for Null and Bool, since a Bool column is bit-packed from
// one byte per row by TypedBuilder.
size_t value_bytes(const TypedType& t) {
  for (const auto& row : kPlain) {
    if (row.kind == t.kind) return row.bytes;
  }
  switch (t.kind) {
    case TypedKind::Time32:
      return 4;
    case TypedKind::Time64:
    case TypedKind::Timestamp:
    case TypedKind::Duration:
      return 8;
    case TypedKind::Decimal:
      return static_cast<size_t>(t.bits) / 8;
    default:
      return 0;
  }
}

// An upper bound on the characters typed_text writes for this type, for sizing the buffer passed
// to it.
size_t max_text_length(const TypedType& t) {
  // A year of date32 takes a sign and seven digits; of a timestamp in
  // seconds, twelve.
  switch (t.kind) {
    case TypedKind::Null:
      return 0;
    case TypedKind::Bool:
      return 5;
    case TypedKind::Int8:
    case TypedKind::Int16:
    case TypedKind::Int32:
    case TypedKind::Int64:
    case TypedKind::UInt8:
    case TypedKind::UInt16:
    case TypedKind::UInt32:
    case TypedKind::UInt64:
      return 20;
    case TypedKind::Float16:
    case TypedKind::Float32:
    case TypedKind::Float64:
      return 24;  // "NaN(0x" + 16 hex digits + ")"; a finite double takes at most 24
    case TypedKind::Decimal: {
      // Digits of 2^(bits - 1), the largest magnitude of the width.
      const int32_t digits = t.bits == 32 ? 10 : t.bits == 64 ? 19 : t.bits == 128 ? 39 : 77;
      // A sign and a point, then either all digits or "0" plus `scale` fraction digits, then
      // trailing zeros for negative scale: 128 bits at scale 2 gives 2 + 39 = 41.
      return static_cast<size_t>(2 + std::max(digits, t.scale + 1) + std::max(0, -t.scale));
    }
    case TypedKind::Date32:
      return 14;
    case TypedKind::Date64:
      return 29;
    case TypedKind::Time32:
    case TypedKind::Time64:
      return 18;
    case TypedKind::Timestamp:
      return 41;
    case TypedKind::Duration:
      return 33;
  }
  // Reached only for a kind value outside the enumerators handled above.
  return kMaxTypedText;
}

// ---------------------------------------------------------------- texts

namespace {

void write_bool(Out& out, const uint8_t* values, int64_t index) {
  // Bitmaps are least significant bit first: row 10 is bit 2 of byte 1.
  out.put(((values[index >> 3] >> (index & 7)) & 1) != 0 ? "true" : "false");
}

bool parse_bool(std::string_view text, uint8_t* values, int64_t index) {
  if (text != "true" && text != "false") return false;
  // Sets or clears only this row's bit, leaving its neighbours in the byte.
  const auto bit = static_cast<uint8_t>(1u << (index & 7));
  uint8_t& byte = values[index >> 3];
  byte = text == "true" ? (byte | bit) : (byte & ~bit);
  return true;
}

// Int8 .. UInt64.
void write_integer(Out& out, TypedKind kind, const uint8_t* values, int64_t index) {
  switch (kind) {
    case TypedKind::Int8:
      return out.number(load<int8_t>(values, index));
    case TypedKind::Int16:
      return out.number(load<int16_t>(values, index));
    case TypedKind::Int32:
      return out.number(load<int32_t>(values, index));
    case TypedKind::Int64:
      return out.number(load<int64_t>(values, index));
    case TypedKind::UInt8:
      return out.number(load<uint8_t>(values, index));
    case TypedKind::UInt16:
      return out.number(load<uint16_t>(values, index));
    case TypedKind::UInt32:
      return out.number(load<uint32_t>(values, index));
    case TypedKind::UInt64:
      return out.number(load<uint64_t>(values, index));
    default:
      return;
  }
}

bool parse_integer(TypedKind kind, std::string_view text, uint8_t* values, int64_t index) {
  switch (kind) {
    case TypedKind::Int8:
      return parse_int<int8_t>(text, values, index);
    case TypedKind::Int16:
      return parse_int<int16_t>(text, values, index);
    case TypedKind::Int32:
      return parse_int<int32_t>(text, values, index);
    case TypedKind::Int64:
      return parse_int<int64_t>(text, values, index);
    case TypedKind::UInt8:
      return parse_int<uint8_t>(text, values, index);
    case TypedKind::UInt16:
      return parse_int<uint16_t>(text, values, index);
    case TypedKind::UInt32:
      return parse_int<uint32_t>(text, values, index);
    case TypedKind::UInt64:
      return parse_int<uint64_t>(text, values, index);
    default:
      return false;
  }
}

// Float16, Float32, Float64.
void write_floating(Out& out, TypedKind kind, const uint8_t* values, int64_t index) {
  switch (kind) {
    case TypedKind::Float16:
      return write_half(out, load<uint16_t>(values, index));
    case TypedKind::Float32:
      return write_float<float, uint32_t>(out, load<float>(values, index), 0x7FC00000u);
    case TypedKind::Float64:
      return write_float<double, uint64_t>(out, load<double>(values, index), 0x7FF8000000000000ull);
    default:
      return;
  }
}

bool parse_floating(TypedKind kind, std::string_view text, uint8_t* values, int64_t index) {
  switch (kind) {
    case TypedKind::Float16: {
      uint16_t h;
      if (!parse_half(text, h)) return false;
      store<uint16_t>(values, index, h);
      return true;
    }
    case TypedKind::Float32: {
      float v;
      if (!parse_float<float, uint32_t>(text, 0x7FC00000u, v)) return false;
      store<float>(values, index, v);
      return true;
    }
    case TypedKind::Float64: {
      double v;
      if (!parse_float<double, uint64_t>(text, 0x7FF8000000000000ull, v)) return false;
      store<double>(values, index, v);
      return true;
    }
    default:
      return false;
  }
}

// A value on a midnight boundary is written as a bare date, any other with its time; floor
// division finds midnight also before the epoch.
void write_date64(Out& out, int64_t ms) {
  int64_t rest;
  floor_div(ms, kSecondsPerDay * 1000, rest);
  if (rest == 0) {
    // The remainder is zero, so truncating division equals the floor here.
    write_date(out, ms / (kSecondsPerDay * 1000));
  } else {
    write_date_time(out, ms, unit_row(TimeUnit::Milli));
  }
}

bool parse_date32(std::string_view text, uint8_t* values, int64_t index) {
  size_t used;
  int64_t days;
  if (!read_date(text, used, days) || used != text.size()) return false;
  // read_date can yield days beyond int32 for far years; those are refused.
  if (days < std::numeric_limits<int32_t>::min() || days > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  store<int32_t>(values, index, static_cast<int32_t>(days));
  return true;
}

bool parse_date64(std::string_view text, uint8_t* values, int64_t index) {
  size_t used;
  int64_t days, ms;
  if (!read_date(text, used, days)) return false;
  // A bare date means midnight; a written time must not be midnight, because the writer would have
  // given that value as a bare date, so each value has one accepted text.
  if (used == text.size()) {
    if (!combine(days, 0, 0, unit_row(TimeUnit::Milli), ms)) return false;
  } else if (!parse_date_time(text, unit_row(TimeUnit::Milli), ms)) {
    return false;
  } else {
    // A whole day is written without its time.
    int64_t rest;
    floor_div(ms, kSecondsPerDay * 1000, rest);
    if (rest == 0) return false;
  }
  store<int64_t>(values, index, ms);
  return true;
}

// Time32 or Time64; false for a value outside one day, which has no text.
bool write_time_of_day(Out& out, const TypedType& t, const uint8_t* values, int64_t index) {
  const UnitRow& unit = unit_row(t.unit);
  const int64_t v =
      t.kind == TypedKind::Time32 ? load<int32_t>(values, index) : load<int64_t>(values, index);
  // Only values within one day have a text; any other makes typed_text return nullopt.
  if (v < 0 || v / unit.per_second >= kSecondsPerDay) return false;
  write_time(out, v / unit.per_second, v % unit.per_second, unit);
  return true;
}

bool parse_time_of_day(const TypedType& t, std::string_view text, uint8_t* values, int64_t index) {
  const UnitRow& unit = unit_row(t.unit);
  int64_t second_of_day, fraction;
  if (!read_time(text, unit, second_of_day, fraction)) return false;
  // read_time bounds hours, minutes and seconds, so v stays below 86400 units per second; for
  // Time32's s and ms that is at most 86,399,999, within int32.
  const int64_t v = second_of_day * unit.per_second + fraction;
  if (t.kind == TypedKind::Time32) {
    store<int32_t>(values, index, static_cast<int32_t>(v));
  } else {
    store<int64_t>(values, index, v);
  }
  return true;
}

void write_timestamp(Out& out, const TypedType& t, int64_t v) {
  write_date_time(out, v, unit_row(t.unit));
  out.put(timestamp_suffix(t));
}

bool parse_timestamp(const TypedType& t, std::string_view text, uint8_t* values, int64_t index) {
  const std::string_view suffix = timestamp_suffix(t);
  // An empty suffix always matches, so a zone-less timestamp refuses a trailing "Z" in the
  // date-time parse instead.
  if (!text.ends_with(suffix)) return false;
  int64_t v;
  if (!parse_date_time(text.substr(0, text.size() - suffix.size()), unit_row(t.unit), v)) {
    return false;
  }
  store<int64_t>(values, index, v);
  return true;
}

// Writes "PT", whole seconds, the unit's fraction and "S": -1500 in milliseconds gives
// "-PT1.500S". The magnitude is taken unsigned so the most negative int64 also has one.
void write_duration(Out& out, const UnitRow& unit, int64_t v) {
  const uint64_t magnitude =
      v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (v < 0) out.put('-');
  out.put("PT");
  const auto per = static_cast<uint64_t>(unit.per_second);
  out.number(magnitude / per);
  if (unit.digits > 0) {
    out.put('.');
    out.digits(magnitude % per, unit.digits);
  }
  out.put('S');
}

// Accepts only write_duration's form, e.g. six fraction digits for micro. The unit scaling is
// checked for overflow, and a negative value may reach 2^63 in magnitude; "-PT0S" is refused as a
// negative zero.
bool parse_duration(const UnitRow& unit, std::string_view text, uint8_t* values, int64_t index) {
  In in(text);
  const bool neg = in.take('-');
  uint64_t seconds;
  int64_t fraction = 0;
  if (!in.take("PT") || !in.number(seconds)) return false;
  if (unit.digits > 0 && (!in.take('.') || !in.digits(unit.digits, fraction))) return false;
  if (!in.take('S') || !in.done()) return false;
  uint64_t magnitude;
  if (__builtin_mul_overflow(seconds, static_cast<uint64_t>(unit.per_second), &magnitude) ||
      __builtin_add_overflow(magnitude, static_cast<uint64_t>(fraction), &magnitude)) {
    return false;
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg ? (magnitude == 0 || magnitude > kMax + 1) : magnitude > kMax) return false;
  const int64_t v =
      neg ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
  store<int64_t>(values, index, v);
  return true;
}

}  // namespace

// Writes the text of row `index` into `buffer`, which needs max_text_length(t) characters, and
// returns its length; no terminator is written. Null, and a time of day outside one day, give
// nullopt.
std::optional<size_t> typed_text(const TypedType& t, const uint8_t* values, int64_t index,
                                 char* buffer) {
  Out out(buffer);
  switch (t.kind) {
    case TypedKind::Null:
      return std::nullopt;
    case TypedKind::Bool:
      write_bool(out, values, index);
      break;
    case TypedKind::Int8:
    case TypedKind::Int16:
    case TypedKind::Int32:
    case TypedKind::Int64:
    case TypedKind::UInt8:
    case TypedKind::UInt16:
    case TypedKind::UInt32:
    case TypedKind::UInt64:
      write_integer(out, t.kind, values, index);
      break;
    case TypedKind::Float16:
    case TypedKind::Float32:
    case TypedKind::Float64:
      write_floating(out, t.kind, values, index);
      break;
    case TypedKind::Decimal:
      write_decimal(out, t, values, index);
      break;
    case TypedKind::Date32:
      write_date(out, load<int32_t>(values, index));
      break;
    case TypedKind::Date64:
      write_date64(out, load<int64_t>(values, index));
      break;
    case TypedKind::Time32:
    case TypedKind::Time64:
      if (!write_time_of_day(out, t, values, index)) return std::nullopt;
      break;
    case TypedKind::Timestamp:
      write_timestamp(out, t, load<int64_t>(values, index));
      break;
    case TypedKind::Duration:
      write_duration(out, unit_row(t.unit), load<int64_t>(values, index));
      break;
  }
  return out.size();
}

// Parses `text` as a value of type `t` into row `index`; every parser stores only after the whole
// text has been accepted, so a false result leaves the buffer unchanged.
bool parse_typed(const TypedType& t, std::string_view text, uint8_t* values, int64_t index) {
  switch (t.kind) {
    case TypedKind::Null:
      return false;
    case TypedKind::Bool:
      return parse_bool(text, values, index);
    case TypedKind::Int8:
    case TypedKind::Int16:
    case TypedKind::Int32:
    case TypedKind::Int64:
    case TypedKind::UInt8:
    case TypedKind::UInt16:
    case TypedKind::UInt32:
    case TypedKind::UInt64:
      return parse_integer(t.kind, text, values, index);
    case TypedKind::Float16:
    case TypedKind::Float32:
    case TypedKind::Float64:
      return parse_floating(t.kind, text, values, index);
    case TypedKind::Decimal:
      return parse_decimal(t, text, values, index);
    case TypedKind::Date32:
      return parse_date32(text, values, index);
    case TypedKind::Date64:
      return parse_date64(text, values, index);
    case TypedKind::Time32:
    case TypedKind::Time64:
      return parse_time_of_day(t, text, values, index);
    case TypedKind::Timestamp:
      return parse_timestamp(t, text, values, index);
    case TypedKind::Duration:
      return parse_duration(unit_row(t.unit), text, values, index);
  }
  return false;
}

// ---------------------------------------------------------------- null marker

std::string null_marker_name() { return std::string(session::RESERVED_TAG_PREFIX) + "/null"; }

// A unary tag named by null_marker_name with kEngineSource as its source; is_null_marker matches
// by name alone.
capsule::CapsuleTag null_marker_tag() {
  return capsule::CapsuleTag{null_marker_name(), capsule::TagType::Unary, "",
                             std::string(kEngineSource), {1, 0, 0}};
}

// Same test as comparing with null_marker_name(), without building the string.
bool is_null_marker(const capsule::CapsuleTag& tag) {
  constexpr std::string_view kSuffix = "/null";
  return tag.name.size() == session::RESERVED_TAG_PREFIX.size() + kSuffix.size() &&
         tag.name.starts_with(session::RESERVED_TAG_PREFIX) && tag.name.ends_with(kSuffix);
}

// ---------------------------------------------------------------- builder

TypedBuilder::TypedBuilder(TypedType type, int64_t rows)
    : type_(std::move(type)), rows_(rows), valid_(static_cast<size_t>(rows), 0) {
  // A Bool column keeps one byte per row and packs it later; every other kind gets a zeroed buffer
  // of rows * value_bytes, empty for Null.
  if (type_.kind == TypedKind::Bool) {
    bools_.assign(static_cast<size_t>(rows), 0);
  } else {
    values_.resize(static_cast<size_t>(rows) * value_bytes(type_));
    // A null row's value is zero, as Arrow's own builders leave it.
    if (!values_.empty()) std::memset(values_.data(), 0, values_.size());
  }
}

// `row` must be below the row count. A failed text leaves the row null, and the previous value
// bytes stay (zero unless an earlier put stored one); a later put on the same row replaces both.
bool TypedBuilder::put(int64_t row, std::string_view text) {
  const auto r = static_cast<size_t>(row);
  if (type_.kind == TypedKind::Bool) {
    const bool parsed = text == "true" || text == "false";
    bools_[r] = text == "true" ? 1 : 0;
    valid_[r] = parsed ? 1 : 0;
    return parsed;
  }
  const bool parsed = parse_typed(type_, text, values_.data(), row);
  valid_[r] = parsed ? 1 : 0;
  return parsed;
}

// Packs one byte per flag into a least-significant-bit-first bitmap, optionally inverted, and
// reports how many bits are clear. Ten flags give two bytes; bits past the last row stay zero even
// when inverted.
Buffer pack_flags(const std::vector<uint8_t>& flags, bool invert, int64_t* clear) {
  const size_t rows = flags.size();
  Buffer bits((rows + 7) / 8);
  const uint8_t flip = invert ? 0xFF : 0;
  int64_t set = 0;
  // A byte of the bitmap at a time, from eight flags.
  const size_t whole = rows / 8;
  for (size_t j = 0; j < whole; ++j) {
    const uint8_t* from = flags.data() + j * 8;
    unsigned byte = 0;
    for (unsigned k = 0; k < 8; ++k) byte |= (from[k] != 0 ? 1u : 0u) << k;
    // The mask keeps the inverted value within one byte.
    byte = (byte ^ flip) & 0xFF;
    bits[j] = static_cast<uint8_t>(byte);
    set += std::popcount(byte);
  }
  if (whole < bits.size()) {
    unsigned byte = 0;
    for (size_t i = whole * 8; i < rows; ++i) {
      if ((flags[i] != 0) != invert) byte |= 1u << (i & 7);
    }
    bits[whole] = static_cast<uint8_t>(byte);
    set += std::popcount(byte);
  }
  // Rows minus set bits; for validity flags this is the null count.
  if (clear != nullptr) *clear = static_cast<int64_t>(rows) - set;
  return bits;
}

// Call once after all puts: it moves the values out. The result holds a validity buffer, left
// empty when no row is null, then the values; a Null column gets no buffers and counts every row
// as null.
std::vector<Buffer> TypedBuilder::take_buffers(int64_t& null_count) {
  std::vector<Buffer> out;
  if (type_.kind == TypedKind::Null) {
    null_count = rows_;
    return out;
  }
  Buffer validity = pack_flags(valid_, false, &null_count);
  if (null_count == 0) validity = Buffer();
  out.push_back(std::move(validity));
  // A Bool column's values are packed from its per-row bytes here.
  out.push_back(type_.kind == TypedKind::Bool ? pack_flags(bools_, false, nullptr)
                                              : std::move(values_));
  return out;
}

}  // namespace virelantix::binding::arrow
