#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::http {

// Outgoing HTTP requests: not offered by this engine. Each function below accepts
// its arguments like any built-in and then fails with "not implemented".

// "http.send"
Result<nlohmann::json> send(nlohmann::json request);

}  // namespace virelantix::opawasm::builtins::impls::http
