#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::strings {

// "strings.any_prefix_match": whether some text of `search` starts with
// some text of `base`. Each is a text, or an array (a set reaches the host
// as an array) of texts; anything else fails with OPA's operand message,
// e.g. "strings.any_prefix_match: operand 2 must be array of strings but got
// array containing number". The search operand is checked first.
Result<bool> any_prefix_match(nlohmann::json search, nlohmann::json base);
// "strings.any_suffix_match": as any_prefix_match, for endings.
Result<bool> any_suffix_match(nlohmann::json search, nlohmann::json base);

// "strings.count": the number of non-overlapping occurrences of `substring`
// in `search`; an empty substring occurs before each character and at the
// end (one more than the number of characters).
int64_t count(std::string search, std::string substring);

// "strings.render_template": Go's text/template applied to `vars`; not
// offered yet (fails with "not implemented").
Result<std::string> render_template(std::string value, nlohmann::json::object_t vars);

// "strings.split_n": for n >= 0 the first n texts of `value` cut at
// `delimiter` (fewer when there are fewer); for n < 0 the last -n. An empty
// delimiter cuts between characters.
std::vector<std::string> split_n(std::string value, std::string delimiter, int64_t n);

}  // namespace virelantix::opawasm::builtins::impls::strings
