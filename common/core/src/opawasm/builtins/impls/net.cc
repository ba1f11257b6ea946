#include "opawasm/builtins/impls/net.h"

#include "opawasm/builtins/impls/refused.h"

namespace virelantix::opawasm::builtins::impls::net {

Result<nlohmann::json> cidr_contains_matches(nlohmann::json, nlohmann::json) {
  return fail("not implemented");
}

Result<std::set<std::string>> cidr_expand(std::string) { return fail("not implemented"); }

Result<bool> cidr_is_valid(std::string) { return fail("not implemented"); }

Result<std::set<std::string>> cidr_merge(nlohmann::json) { return fail("not implemented"); }

Async<std::set<std::string>> lookup_ip_addr(std::string) {
  return Async<std::set<std::string>>::ready(
      tl::unexpected(refused("net.lookup_ip_addr", "makes no name lookup")));
}

}  // namespace virelantix::opawasm::builtins::impls::net
