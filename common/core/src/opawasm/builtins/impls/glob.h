#pragma once

#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::glob {

// Glob patterns. Not offered by this engine: every function below accepts its
// arguments like any built-in and then fails with "not implemented".

Result<std::string> quote_meta(std::string pattern);  // "glob.quote_meta"

}  // namespace virelantix::opawasm::builtins::impls::glob
