#include "opawasm/builtins/impls/http.h"

namespace virelantix::opawasm::builtins::impls::http {

Result<nlohmann::json> send(nlohmann::json) { return fail("not implemented"); }

}  // namespace virelantix::opawasm::builtins::impls::http
