#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::object {

// Object merging. Not offered by this engine: every function below accepts its
// arguments like any built-in and then fails with "not implemented".

Result<nlohmann::json> union_n(nlohmann::json::array_t objects);  // "object.union_n"

}  // namespace virelantix::opawasm::builtins::impls::object
