/*
 * Both compiler-inserted calls accept their argument arrays and succeed without doing anything.
 */
#include "opawasm/builtins/impls/internal.h"

namespace virelantix::opawasm::builtins::impls::internal {

Result<void> print(nlohmann::json::array_t) { return {}; }

Result<void> test_case(nlohmann::json::array_t) { return {}; }

}  // namespace virelantix::opawasm::builtins::impls::internal
