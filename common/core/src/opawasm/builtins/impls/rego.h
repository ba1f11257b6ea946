#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::rego {

// Parsing policy source: not offered by this engine. Each function below accepts
// its arguments like any built-in and then fails with "not implemented".

// "rego.parse_module"
Result<nlohmann::json> parse_module(std::string filename, std::string rego);

}  // namespace virelantix::opawasm::builtins::impls::rego
