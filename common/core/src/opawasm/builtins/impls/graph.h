#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::graph {

// Graph traversal. Not offered by this engine: every function below accepts its
// arguments like any built-in and then fails with "not implemented".

Result<nlohmann::json> reachable_paths(nlohmann::json graph);  // "graph.reachable_paths"

}  // namespace virelantix::opawasm::builtins::impls::graph
