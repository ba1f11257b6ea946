#include "opawasm/builtins/impls/providers.h"

namespace virelantix::opawasm::builtins::impls::providers::aws {

Result<nlohmann::json> sign_req(nlohmann::json::object_t, nlohmann::json::object_t, int64_t) {
  return fail("not implemented");
}

}  // namespace virelantix::opawasm::builtins::impls::providers::aws
