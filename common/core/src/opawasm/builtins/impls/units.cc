#include "opawasm/builtins/impls/units.h"

#include <algorithm>
#include <limits>

namespace virelantix::opawasm::builtins::impls::units {
namespace internal {
namespace {

using u128 = unsigned __int128;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Factor of a prefix letter, or 0 when `c` is not one.
uint64_t prefix_factor(char c, bool binary) {
  int power;  // of 1000, and of 1024 for the binary factors
  switch (c) {
    case 'K':
    case 'k':
      power = 1;
      break;
    case 'M':
    case 'm':
      power = 2;
      break;
    case 'G':
    case 'g':
      power = 3;
      break;
    case 'T':
    case 't':
      power = 4;
      break;
    case 'P':
    case 'p':
      power = 5;
      break;
    case 'E':
    case 'e':
      power = 6;
      break;
    default:
      return 0;
  }
  uint64_t f = 1;
  for (int i = 0; i < power; ++i) f *= binary ? 1024 : 1000;
  return f;
}

bool mul_checked(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

enum class State { kStart, kWhole, kWholeFull, kFraction, kFractionFull, kExponent, kNegExponent };

}  // namespace

const char* size_error_text(SizeError error) {
  switch (error) {
    case SizeError::kEmpty:
      return "cannot parse integer from empty string";
    case SizeError::kInvalidDigit:
      return "invalid digit found in string";
    case SizeError::kTooLarge:
      return "number too large to fit in target type";
  }
  return "";
}

namespace {

// Strips the unit suffixes, only in this order and only at the very end, and
// returns the factor they stand for (1 when there is none).
uint64_t strip_unit_suffix(std::string_view& text) {
  if (!text.empty() && (text.back() == 'B' || text.back() == 'b')) text.remove_suffix(1);
  bool binary = false;
  if (!text.empty() && (text.back() == 'I' || text.back() == 'i')) {
    text.remove_suffix(1);
    binary = true;
  }
  uint64_t factor = 1;
  if (!text.empty()) {
    if (uint64_t f = prefix_factor(text.back(), binary); f != 0) {
      factor = f;
      text.remove_suffix(1);
    }
  }
  return factor;
}

// The number as read: m × 10^(n + f).
struct Decimal {
  // The mantissa keeps at most 64 bits of digits; the one rounding carry after
  // it is full may make it 2^64, hence the wider type.
  u128 m = 0;
  int64_t f = 0;  // decimal exponent contributed by dropped or fraction digits
  int32_t n = 0;  // exponent as written
};

// One digit in the current state; false when the written exponent overflows.
bool add_digit(int d, State& state, Decimal& x, bool& exponent_sign_allowed) {
  switch (state) {
    case State::kStart:
    case State::kWhole:
      if (x.m <= (kU64Max - d) / 10) {
        x.m = x.m * 10 + d;
        state = State::kWhole;
      } else {
        if (d >= 5) x.m += 1;
        x.f += 1;
        state = State::kWholeFull;
      }
      break;
    case State::kWholeFull:
      x.f += 1;
      break;
    case State::kFraction:
      if (x.m <= (kU64Max - d) / 10) {
        x.m = x.m * 10 + d;
        x.f -= 1;
      } else {
        if (d >= 5) x.m += 1;
        state = State::kFractionFull;
      }
      break;
    case State::kFractionFull:
      break;
    case State::kExponent:
      if (__builtin_mul_overflow(x.n, 10, &x.n) || __builtin_add_overflow(x.n, d, &x.n))
        return false;
      exponent_sign_allowed = false;
      break;
    case State::kNegExponent: {
      int32_t next;
      if (!__builtin_mul_overflow(x.n, 10, &next) && !__builtin_sub_overflow(next, d, &next))
        x.n = next;
      exponent_sign_allowed = false;
      break;
    }
  }
  return true;
}

// Reads the number left after the suffixes; spaces and underscores anywhere
// are ignored.
tl::expected<Decimal, SizeError> read_decimal(std::string_view text) {
  Decimal x;
  // A sign is accepted only before the first exponent digit and only once,
  // so "1e5+" or "1e1-3" cannot read as some unrelated number.
  bool exponent_sign_allowed = false;
  State state = State::kStart;

  for (char c : text) {
    if (c == ' ' || c == '_') continue;
    if (c >= '0' && c <= '9') {
      if (!add_digit(c - '0', state, x, exponent_sign_allowed))
        return tl::unexpected(SizeError::kTooLarge);
      continue;
    }
    if (c == '.') {
      if (state == State::kWhole) {
        state = State::kFraction;
        continue;
      }
      if (state == State::kWholeFull) {
        state = State::kFractionFull;
        continue;
      }
      return tl::unexpected(SizeError::kInvalidDigit);
    }
    if (c == 'e' || c == 'E') {
      if (state == State::kWhole || state == State::kWholeFull || state == State::kFraction ||
          state == State::kFractionFull) {
        state = State::kExponent;
        exponent_sign_allowed = true;
        continue;
      }
      return tl::unexpected(SizeError::kInvalidDigit);
    }
    if ((c == '+' || c == '-') && state == State::kExponent && exponent_sign_allowed) {
      if (c == '-') state = State::kNegExponent;
      exponent_sign_allowed = false;
      continue;
    }
    return tl::unexpected(SizeError::kInvalidDigit);
  }
  if (state == State::kStart) return tl::unexpected(SizeError::kEmpty);
  return x;
}

// m × factor × 10^(n + f) as a whole number, rounded half up.
tl::expected<uint64_t, SizeError> scale_to_integer(const Decimal& x, uint64_t factor) {
  const u128 m = x.m;
  const int64_t e =
      std::clamp<int64_t>(static_cast<int64_t>(x.n) + x.f, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max());
  if (e >= 0) {
    // 10^e, then factor × 10^e, then m × that: each step must fit 64 bits,
    // in this order (so a zero mantissa does not excuse a huge exponent).
    uint64_t pow10 = 1;
    for (int64_t i = 0; i < e; ++i)
      if (!mul_checked(pow10, 10, pow10)) return tl::unexpected(SizeError::kTooLarge);
    uint64_t scale;
    if (!mul_checked(factor, pow10, scale)) return tl::unexpected(SizeError::kTooLarge);
    if (m > kU64Max) return tl::unexpected(SizeError::kTooLarge);
    uint64_t out;
    if (!mul_checked(static_cast<uint64_t>(m), scale, out))
      return tl::unexpected(SizeError::kTooLarge);
    return out;
  }
  if (e < -38) return 0;
  // m ≤ 2^64 and factor ≤ 2^60, so m × factor + 10^38 / 2 stays below 2^127.
  u128 divisor = 1;
  for (int64_t i = 0; i < -e; ++i) divisor *= 10;
  const u128 rounded = (m * factor + divisor / 2) / divisor;
  if (rounded > kU64Max) return tl::unexpected(SizeError::kTooLarge);
  return static_cast<uint64_t>(rounded);
}

}  // namespace

tl::expected<uint64_t, SizeError> parse_size(std::string_view text) {
  const uint64_t factor = strip_unit_suffix(text);
  auto decimal = read_decimal(text);
  if (!decimal) return tl::unexpected(decimal.error());
  return scale_to_integer(*decimal, factor);
}

}  // namespace internal

nlohmann::json UsizeOrFloat::to_json() const {
  return std::visit([](auto v) { return nlohmann::json(v); }, value_);
}

Result<UsizeOrFloat> parse(std::string x) {
  // A final lower-case "m" is milli, taken off before the size parser sees
  // the text, so it is never the mega prefix here.
  const bool milli = !x.empty() && x.back() == 'm';
  std::string_view text(x);
  if (milli) text.remove_suffix(1);
  auto count = internal::parse_size(text);
  if (!count) return fail(internal::size_error_text(count.error()));
  if (milli) return UsizeOrFloat(static_cast<double>(*count) * 0.001);
  return UsizeOrFloat(*count);
}

Result<uint64_t> parse_bytes(std::string x) {
  auto count = internal::parse_size(x);
  if (!count)
    return tl::unexpected(
        ChainedError(internal::size_error_text(count.error())).context("could not parse value"));
  return *count;
}

}  // namespace virelantix::opawasm::builtins::impls::units
