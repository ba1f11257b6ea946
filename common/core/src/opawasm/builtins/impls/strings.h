#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::strings {

// Text searches and templates: not offered by this engine. Each function
// below accepts its arguments like any built-in and then fails with "not
// implemented".

// "strings.any_prefix_match": each a text, or an array (or set) of texts
Result<bool> any_prefix_match(nlohmann::json search, nlohmann::json base);
// "strings.any_suffix_match": each a text, or an array (or set) of texts
Result<bool> any_suffix_match(nlohmann::json search, nlohmann::json base);
// "strings.count"
Result<int64_t> count(std::string search, std::string substring);
// "strings.render_template"
Result<std::string> render_template(std::string value, nlohmann::json::object_t vars);
// "strings.split_n"
Result<std::vector<std::string>> split_n(std::string value, std::string delimiter, int64_t n);

}  // namespace virelantix::opawasm::builtins::impls::strings
