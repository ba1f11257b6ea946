#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "opawasm/builtins/types.h"
#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls {

// "sprintf": printf-style formatting of `format` with `values`.
//
// Values become formatter arguments first, in order: non-negative integers
// are unsigned, negative integers signed, other numbers doubles, strings
// texts; null, booleans, arrays and objects are refused ("can't format null",
// "can't format a boolean", "can't format array", "can't format object").
// Any failure of parsing or rendering afterwards is "failed to call printf".
//
// Conversion grammar: "%" flags* width? ("." precision?)? length? conversion,
// with flags from "#0- +", width and precision either "*" (taken from the
// next argument) or a number starting with 1-9, length one of hh h ll l q L j
// z Z t (ignored), conversion one of d i u o x X p e E f F g G c C s S %.
// The number of values must match the format exactly.
//
// A width or precision above kMaxWidthOrPrecision fails as well, and so does
// a result that exceeds the bytes of the format and of the text values by more
// than kMaxOutputBytes (builtins/types.h).
Result<std::string> sprintf(std::string format, nlohmann::json::array_t values);

inline constexpr int64_t kMaxWidthOrPrecision = int64_t{1} << 20;

// "indexof_n": every position, counted in characters, at which `search`
// occurs in `string`, overlapping occurrences included; an empty search
// fails ("indexof_n: empty search character").
Result<std::vector<int64_t>> indexof_n(std::string string, std::string search);

// "trace": true. The note would go to the evaluation's tracers; this engine
// runs none, so it goes nowhere.
bool trace(std::string note);

}  // namespace virelantix::opawasm::builtins::impls
