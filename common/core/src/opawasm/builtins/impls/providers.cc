/*
 * Answers every providers.aws.sign_req call with the refused() error, never reading its request,
 * config or time arguments.
 */
#include "opawasm/builtins/impls/providers.h"

#include "opawasm/builtins/impls/refused.h"

namespace virelantix::opawasm::builtins::impls::providers::aws {

Result<nlohmann::json> sign_req(nlohmann::json::object_t, nlohmann::json::object_t, int64_t) {
  return tl::unexpected(
      refused("providers.aws.sign_req", "holds no credentials and signs no requests"));
}

}  // namespace virelantix::opawasm::builtins::impls::providers::aws
