#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::regex {

// Regular expressions and globs: not offered by this engine. Each function below accepts
// its arguments like any built-in and then fails with "not implemented".

// "regex.find_n"
Result<std::vector<std::string>> find_n(std::string pattern, std::string value, int64_t number);
// "regex.globs_match"
Result<bool> globs_match(std::string glob1, std::string glob2);
// "regex.replace"
Result<std::string> replace(std::string s, std::string pattern, std::string value);
// "regex.split"
Result<std::vector<std::string>> split(std::string pattern, std::string value);
// "regex.template_match"
Result<bool> template_match(std::string pattern, std::string value, std::string delimiter_start,
                            std::string delimiter_end);

}  // namespace virelantix::opawasm::builtins::impls::regex
