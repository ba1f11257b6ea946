#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "opawasm/builtins/value_text.h"
#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::object {

// "object.subset": whether `sub` is contained in `super`: both objects, both
// sets, both arrays, or an array and a set. Objects: every key of `sub` is in
// `super` with an equal value, or with a value that is itself a subset
// (objects recursively, sets and arrays as below). Sets: every element of
// `sub` is in `super`. Arrays: `sub` appears in `super` as a contiguous run.
// An array and a set: the array's elements, counted with repeats, reach the
// size of the set before the array ends (so an empty array holds no set).
// Other operands fail.
Result<bool> subset(value_text::Value super, value_text::Value sub);

// "object.union_n": accepts its argument like any built-in and then fails
// with "not implemented" (compiled policies merge objects inside the module).
Result<nlohmann::json> union_n(nlohmann::json::array_t objects);

}  // namespace virelantix::opawasm::builtins::impls::object
