#pragma once

// JSON text in and out of the built-in adapter and the policy host: reading
// exactly one value with bounded nesting, and checking a caller's text
// without building anything.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::json_io {

// Documents nested deeper than this are refused when an argument is read, so
// that no later recursive walk (conversion, writing) can exhaust the stack.
inline constexpr int kMaxDepth = 256;

// "null", "boolean", "string", "array", "object", "floating point number",
// "integer".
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
