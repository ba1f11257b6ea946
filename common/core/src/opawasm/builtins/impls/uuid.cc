#include "opawasm/builtins/impls/uuid.h"

namespace virelantix::opawasm::builtins::impls::uuid {

Result<std::string> rfc4122(std::string) { return fail("not implemented"); }

}  // namespace virelantix::opawasm::builtins::impls::uuid
