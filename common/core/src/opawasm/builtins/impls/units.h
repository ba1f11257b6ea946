#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::units {

// Result of "units.parse": a whole count, or a fractional one when the text
// asked for milli units. Written without any tag: a JSON integer or a JSON
// floating-point number.
class UsizeOrFloat {
 public:
  explicit UsizeOrFloat(uint64_t count) : value_(count) {}
  explicit UsizeOrFloat(double value) : value_(value) {}

  bool is_float() const { return std::holds_alternative<double>(value_); }
  const std::variant<uint64_t, double>& value() const { return value_; }

  nlohmann::json to_json() const;

 private:
  std::variant<uint64_t, double> value_;
};

// "units.parse": the size that `x` denotes. A final lower-case "m" means milli
// (the count of the rest times 0.001, as a floating-point number); otherwise
// the whole count. Fails with the size parser's text alone.
Result<UsizeOrFloat> parse(std::string x);

// "units.parse_bytes": the byte count that `x` denotes (a final "m" is mega
// here). Fails with "could not parse value" over the size parser's text.
Result<uint64_t> parse_bytes(std::string x);

namespace internal {

enum class SizeError {
  kEmpty,         // "cannot parse integer from empty string"
  kInvalidDigit,  // "invalid digit found in string"
  kTooLarge,      // "number too large to fit in target type"
};

const char* size_error_text(SizeError error);

// The size grammar, read as bytes:
//   number [prefix] ["i" | "I"] ["b" | "B"]
// where prefix is one of K M G T P E in either case (decimal factors, binary
// ones when the "i" is present) and number is digits with an optional "." and
// fraction digits, then an optional exponent "e"/"E" with at most one sign
// directly after the letter. Blanks and "_" are ignored anywhere in the
// number. Fractions and negative exponents round to the nearest whole count,
// halves up.
tl::expected<uint64_t, SizeError> parse_size(std::string_view text);

}  // namespace internal
}  // namespace virelantix::opawasm::builtins::impls::units
