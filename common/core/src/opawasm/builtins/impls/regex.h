#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::regex {

// Regular expressions and globs. Not offered by this engine: every function below accepts its
// arguments like any built-in and then fails with "not implemented".

Result<std::vector<std::string>> find_n(std::string pattern, std::string value, int64_t number);  // "regex.find_n"
Result<bool> globs_match(std::string glob1, std::string glob2);  // "regex.globs_match"
Result<std::vector<std::string>> split(std::string pattern, std::string value);  // "regex.split"
Result<bool> template_match(std::string pattern, std::string value, std::string delimiter_start, std::string delimiter_end);  // "regex.template_match"

}  // namespace virelantix::opawasm::builtins::impls::regex
