#include "opawasm/builtins/impls/numbers.h"

namespace virelantix::opawasm::builtins::impls::numbers {

Result<std::vector<int64_t>> range_step(int64_t, int64_t, int64_t) {
  return fail("not implemented");
}

}  // namespace virelantix::opawasm::builtins::impls::numbers
