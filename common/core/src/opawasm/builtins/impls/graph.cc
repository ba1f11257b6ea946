#include "opawasm/builtins/impls/graph.h"

namespace virelantix::opawasm::builtins::impls::graph {

Result<nlohmann::json> reachable_paths(nlohmann::json) { return fail("not implemented"); }

}  // namespace virelantix::opawasm::builtins::impls::graph
