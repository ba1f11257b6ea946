#include "opawasm/builtins/impls/uri.h"

namespace virelantix::opawasm::builtins::impls::uri {

Result<bool> is_valid(nlohmann::json) { return fail("not implemented"); }

Result<std::map<std::string, std::string>> parse(std::string) { return fail("not implemented"); }

}  // namespace virelantix::opawasm::builtins::impls::uri
