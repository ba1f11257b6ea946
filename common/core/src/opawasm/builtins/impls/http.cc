/*
 * http.send accepts a request object and then returns the refusal built by refused(), every time.
 */
#include "opawasm/builtins/impls/http.h"

#include "opawasm/builtins/impls/refused.h"

namespace virelantix::opawasm::builtins::impls::http {

Result<nlohmann::json> send(nlohmann::json::object_t) {
  return tl::unexpected(refused("http.send", "makes no network call"));
}

}  // namespace virelantix::opawasm::builtins::impls::http
