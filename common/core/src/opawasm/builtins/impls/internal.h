#pragma once

#include <nlohmann/json.hpp>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::internal {

// Calls that the policy compiler inserts itself. Both report to the
// evaluation's observers (a print hook, test tracers), of which this engine
// has none, so, as in OPA without observers, they do nothing.

// "internal.print": the operands of one print statement (compiled in with
// opa build --wasm-include-print), each the set of its values.
Result<void> print(nlohmann::json::array_t args);
// "internal.test_case": the arguments of one test case (opa test).
Result<void> test_case(nlohmann::json::array_t args);

}  // namespace virelantix::opawasm::builtins::impls::internal
