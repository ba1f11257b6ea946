#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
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

// The variables of strings.render_template, read from the argument's text
// so that numbers keep their spelling (Go's templates print a number as its
// JSON text).
struct TemplateVars {
  std::shared_ptr<const struct TemplateData> data;
  size_t bytes = 0;  // of the argument's text
  static Result<TemplateVars> from_json_text(std::string_view text);
};

// "strings.render_template": the template `value`, in Go's text/template
// language, executed over `vars` (strings_template.cc says what it supports),
// with "<undefined>" where Go would print "<no value>". A template that does
// not parse or execute fails with Go's text, e.g.
// `strings.render_template: template: template:1: function "f" not defined`.
Result<std::string> render_template(std::string value, TemplateVars vars);

// "strings.split_n": for n >= 0 the first n texts of `value` cut at
// `delimiter` (fewer when there are fewer); for n < 0 the last -n. An empty
// delimiter cuts between characters. `n` is any number without a fraction.
Result<std::vector<std::string>> split_n(std::string value, std::string delimiter,
                                         nlohmann::json n);

}  // namespace virelantix::opawasm::builtins::impls::strings
