#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::rego {

// Parsing policy source. Not offered by this engine: every function below accepts its
// arguments like any built-in and then fails with "not implemented".

Result<nlohmann::json> parse_module(std::string filename, std::string rego);  // "rego.parse_module"

}  // namespace virelantix::opawasm::builtins::impls::rego
