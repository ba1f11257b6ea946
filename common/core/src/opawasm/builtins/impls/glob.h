#pragma once

#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::glob {

// Glob patterns: not offered by this engine. Each function below accepts
// its arguments like any built-in and then fails with "not implemented".

// "glob.quote_meta"
Result<std::string> quote_meta(std::string pattern);

}  // namespace virelantix::opawasm::builtins::impls::glob
