#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::graph {

// Graph traversal: not offered by this engine. Each function below accepts
// its arguments like any built-in and then fails with "not implemented".

// "graph.reachable_paths"
Result<nlohmann::json> reachable_paths(nlohmann::json graph);

}  // namespace virelantix::opawasm::builtins::impls::graph
