#include "opawasm/builtins/impls/glob.h"

namespace virelantix::opawasm::builtins::impls::glob {

Result<std::string> quote_meta(std::string) { return fail("not implemented"); }

}  // namespace virelantix::opawasm::builtins::impls::glob
