#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::http {

// Outgoing HTTP requests. Not offered by this engine: every function below accepts its
// arguments like any built-in and then fails with "not implemented".

Result<nlohmann::json> send(nlohmann::json request);  // "http.send"

}  // namespace virelantix::opawasm::builtins::impls::http
