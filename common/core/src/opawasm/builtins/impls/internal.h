#pragma once

#include <nlohmann/json.hpp>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::internal {

// Statements that the policy compiler inserts itself: not offered by this
// engine. Each function below accepts its arguments like any built-in and
// then fails with "not implemented".

// "internal.print": the operands of one print statement, each the set of
// its values
Result<void> print(nlohmann::json::array_t args);
// "internal.test_case": the arguments of one test case
Result<void> test_case(nlohmann::json::array_t args);

}  // namespace virelantix::opawasm::builtins::impls::internal
