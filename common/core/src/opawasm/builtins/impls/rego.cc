/*
 * Defines rego.parse_module, which takes its two strings and always fails with "not implemented".
 */
#include "opawasm/builtins/impls/rego.h"

namespace virelantix::opawasm::builtins::impls::rego {

Result<nlohmann::json> parse_module(std::string, std::string) { return fail("not implemented"); }

}  // namespace virelantix::opawasm::builtins::impls::rego
