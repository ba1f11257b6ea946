#pragma once

// JSON text in and out of the built-in adapter and the policy host: reading
// exactly one value with bounded nesting, and checking a caller's text
// without building anything.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/nesting.h"
#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::json_io {

// Documents nested deeper than this are refused when an argument is read, so
// that no later recursive walk (conversion, writing) can exhaust the stack.
inline constexpr int kMaxDepth = base::nesting::kPolicyJson;

// Numbers that neither a 64-bit integer nor a finite double holds exactly
// (integers beyond 64 bits, such as an RSA modulus, and numbers beyond a
// double's range) travel as raw numbers: the generic value holds the number's
// JSON text as a binary value of subtype kRawNumberSubtype, so that its
// digits reach the module, the built-ins and the caller unchanged. `dump`
// writes it back as the number it was; nlohmann's own dump() would not.
inline constexpr std::uint64_t kRawNumberSubtype = 0x52;  // 'R'
bool is_raw_number(const nlohmann::json& j);
// The number's JSON text, such as "-123456789012345678901234567890".
std::string_view raw_number_text(const nlohmann::json& j);
// `text` must be a JSON number.
nlohmann::json raw_number(std::string_view text);
// The nearest double to a raw number (an infinity beyond the double range).
double raw_number_value(const nlohmann::json& j);

// Compact JSON text of `j`, raw numbers written as their text; the
// library's error (a string that is not UTF-8) as a failure.
Result<std::string> dump(const nlohmann::json& j);

// "null", "boolean", "string", "array", "object", "floating point number",
// "integer". A raw number is a "floating point number", as the reader took
// it before raw numbers were kept.
const char* kind_name(const nlohmann::json& j);

// "invalid type: KIND, expected EXPECTED".
ChainedError type_error(const nlohmann::json& j, std::string_view expected);

// A NUL byte stands nowhere in a JSON text (inside a string it must be
// escaped), but the library's reader takes one for the end of the text and
// would ignore whatever follows. So every reader of a text refuses one first:
// "invalid JSON text: NUL byte at offset N".
Result<void> refuse_nul(std::string_view text);

// Parses exactly one JSON value (whitespace around it allowed), rejecting
// invalid UTF-8, a NUL byte anywhere, and nesting deeper than kMaxDepth.
Result<nlohmann::json> parse(std::string_view text);
// parse that gives up once `deadline` has passed ("deadline passed while
// reading the text"); the clock is looked at every few thousand values.
Result<nlohmann::json> parse(std::string_view text, std::chrono::steady_clock::time_point deadline);

// A policy module writes a number that came from a Rego literal exactly as
// the literal was spelled, and Rego allows a fraction with no digit before
// the point (".5", "-.25e+1"), which JSON does not. Returns `text` itself when
// it holds no such number, and otherwise its copy in `scratch` with a "0" put
// before each such point (outside strings), so that every number reads with
// the value that the policy wrote.
std::string_view module_numbers_as_json(std::string_view text, std::string& scratch);

// Accepts exactly one JSON value in UTF-8, with nothing but whitespace around
// it, without building it; numbers beyond the range of a double are refused
// too. The error says what is wrong: "NUL byte in the text", "invalid UTF-8",
// or the tokenizer's message with " (at byte N)".
Result<void> check(std::string_view text);

}  // namespace virelantix::opawasm::builtins::json_io
