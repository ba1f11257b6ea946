#include "opawasm/builtins/impls/internal.h"

namespace virelantix::opawasm::builtins::impls::internal {

Result<void> print(nlohmann::json::array_t) { return fail("not implemented"); }

Result<void> test_case(nlohmann::json::array_t) { return fail("not implemented"); }

}  // namespace virelantix::opawasm::builtins::impls::internal
