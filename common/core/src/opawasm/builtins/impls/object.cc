#include "opawasm/builtins/impls/object.h"

namespace virelantix::opawasm::builtins::impls::object {

Result<bool> subset(nlohmann::json, nlohmann::json) { return fail("not implemented"); }

Result<nlohmann::json> union_n(nlohmann::json::array_t) { return fail("not implemented"); }

}  // namespace virelantix::opawasm::builtins::impls::object
