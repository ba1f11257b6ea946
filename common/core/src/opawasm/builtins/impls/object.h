#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::object {

// Object merging: not offered by this engine. Each function below accepts
// its arguments like any built-in and then fails with "not implemented".

// "object.subset": whether `sub` is contained in `super` (objects, arrays
// or sets)
Result<bool> subset(nlohmann::json super, nlohmann::json sub);
// "object.union_n"
Result<nlohmann::json> union_n(nlohmann::json::array_t objects);

}  // namespace virelantix::opawasm::builtins::impls::object
