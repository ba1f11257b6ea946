#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::graph {

// The most path elements one "graph.reachable_paths" call lists. The number
// of simple paths grows exponentially with a graph's density, so a graph
// whose paths would exceed this fails instead of exhausting memory and time.
inline constexpr uint64_t kMaxPathElements = uint64_t{1} << 22;

// "graph.reachable_paths": every path that starts at a node of `initial` and
// follows `graph` (an object from node to an array of neighbour nodes) until
// it reaches a node without neighbours (ending there), a node that is not in
// the graph (ending before it) or a node already on the path (ending before
// it). A start node in the graph without neighbours is a path of its own;
// start nodes outside the graph give nothing. The result is the set of
// paths, as an array in set order.
Result<nlohmann::json> reachable_paths(nlohmann::json graph, nlohmann::json initial);

}  // namespace virelantix::opawasm::builtins::impls::graph
