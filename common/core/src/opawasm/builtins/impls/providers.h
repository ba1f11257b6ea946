#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::providers::aws {

// "providers.aws.sign_req": refused by design (refused.h): signing requests
// for http.send would put credentials into a policy evaluation. The
// arguments are checked like any others.
Result<nlohmann::json> sign_req(nlohmann::json::object_t request,
                                nlohmann::json::object_t aws_config, int64_t time_ns);

}  // namespace virelantix::opawasm::builtins::impls::providers::aws
