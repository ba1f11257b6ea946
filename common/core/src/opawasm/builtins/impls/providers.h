#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::providers::aws {

// Request signing: not offered by this engine. The function below accepts
// its arguments like any built-in and then fails with "not implemented".

// "providers.aws.sign_req"
Result<nlohmann::json> sign_req(nlohmann::json::object_t request,
                                nlohmann::json::object_t aws_config, int64_t time_ns);

}  // namespace virelantix::opawasm::builtins::impls::providers::aws
