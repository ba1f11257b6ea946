#include "opawasm/builtins/impls/regex.h"

namespace virelantix::opawasm::builtins::impls::regex {

Result<std::vector<std::string>> find_n(std::string, std::string, int64_t) {
  return fail("not implemented");
}

Result<bool> globs_match(std::string, std::string) { return fail("not implemented"); }

Result<std::string> replace(std::string, std::string, std::string) {
  return fail("not implemented");
}

Result<std::vector<std::string>> split(std::string, std::string) { return fail("not implemented"); }

Result<bool> template_match(std::string, std::string, std::string, std::string) {
  return fail("not implemented");
}

}  // namespace virelantix::opawasm::builtins::impls::regex
