#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::numbers {

// An integer argument as OPA reads one: any JSON number whose value is whole,
// however it is written (2, 2.0, 2e3), of any size. Values beyond 2^126 in
// magnitude are kept as that bound with `huge` set: no range can use them
// but as a step larger than any distance.
struct Integer {
  __int128 value = 0;
  bool huge = false;
  static Result<Integer> from_json_text(std::string_view text);
};

// "numbers.range_step": a, a ± step, ... up to b inclusive, counting up when
// a <= b and down otherwise. The step must be positive ("numbers.range_step:
// step must be a positive integer"); a and b must lie within the signed
// 64-bit range, and a result whose text would exceed kMaxOutputBytes fails.
Result<std::vector<int64_t>> range_step(Integer a, Integer b, Integer step);

}  // namespace virelantix::opawasm::builtins::impls::numbers
