#include "opawasm/builtins/impls/strings.h"

namespace virelantix::opawasm::builtins::impls::strings {

Result<bool> any_prefix_match(nlohmann::json, nlohmann::json) { return fail("not implemented"); }

Result<bool> any_suffix_match(nlohmann::json, nlohmann::json) { return fail("not implemented"); }

Result<int64_t> count(std::string, std::string) { return fail("not implemented"); }

Result<std::string> render_template(std::string, nlohmann::json::object_t) {
  return fail("not implemented");
}

Result<std::vector<std::string>> split_n(std::string, std::string, int64_t) {
  return fail("not implemented");
}

}  // namespace virelantix::opawasm::builtins::impls::strings
