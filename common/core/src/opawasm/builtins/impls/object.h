#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::object {

// "object.subset": whether `sub` is contained in `super`, both objects or
// both arrays. Objects: every key of `sub` is in `super` with an equal value,
// or with a value that is itself a subset (objects recursively, arrays as
// below). Arrays: `sub` appears in `super` as a contiguous run. Sets reach a
// built-in as arrays, so they follow the array rule. Other operands fail.
Result<bool> subset(nlohmann::json super, nlohmann::json sub);

// "object.union_n": accepts its argument like any built-in and then fails
// with "not implemented" (compiled policies merge objects inside the module).
Result<nlohmann::json> union_n(nlohmann::json::array_t objects);

}  // namespace virelantix::opawasm::builtins::impls::object
