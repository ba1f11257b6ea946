#include "opawasm/builtins/impls/uuid.h"

namespace virelantix::opawasm::builtins::impls::uuid {

Result<nlohmann::json::object_t> parse(std::string) { return fail("not implemented"); }

Result<std::string> rfc4122(std::string) { return fail("not implemented"); }

}  // namespace virelantix::opawasm::builtins::impls::uuid
