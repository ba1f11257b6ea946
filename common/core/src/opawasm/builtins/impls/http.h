#pragma once

#include <nlohmann/json.hpp>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::http {

// "http.send": refused by design (refused.h): the engine makes no network
// call inside a policy evaluation. The request is checked like any argument.
Result<nlohmann::json> send(nlohmann::json::object_t request);

}  // namespace virelantix::opawasm::builtins::impls::http
