#pragma once

#include <string>

namespace virelantix::opawasm::builtins::impls::glob {

// "glob.quote_meta": `pattern` with a backslash before each character that
// glob.match reads as syntax: * ? \ [ ] { }.
std::string quote_meta(std::string pattern);

}  // namespace virelantix::opawasm::builtins::impls::glob
