#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::uuid {

// UUIDs: not offered by this engine. Each function below accepts
// its arguments like any built-in and then fails with "not implemented".

// "uuid.parse"
Result<nlohmann::json::object_t> parse(std::string uuid);
// "uuid.rfc4122"
Result<std::string> rfc4122(std::string k);

}  // namespace virelantix::opawasm::builtins::impls::uuid
