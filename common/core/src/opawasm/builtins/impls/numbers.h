#pragma once

#include <cstdint>
#include <vector>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::numbers {

// Number ranges: not offered by this engine. The function below accepts its
// arguments like any built-in and then fails with "not implemented".

// "numbers.range_step"
Result<std::vector<int64_t>> range_step(int64_t a, int64_t b, int64_t step);

}  // namespace virelantix::opawasm::builtins::impls::numbers
