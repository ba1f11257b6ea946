#pragma once

// The error of a built-in that the engine refuses by design: one that would
// reach the network or hold credentials. A policy is evaluated for every span
// of every read; its decisions are cached by input and bounded by a deadline,
// so an evaluation must depend on nothing but its input and the policy.

#include <string>
#include <string_view>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls {

// "<name> is refused: a policy evaluation runs for every span and must stay
// deterministic, cacheable and within its deadline, so it <what>; pass the
// data in `data` or the read parameters".
inline ChainedError refused(std::string_view name, std::string_view what) {
  return ChainedError(std::string(name) +
                      " is refused: a policy evaluation runs for every span and must stay "
                      "deterministic, cacheable and within its deadline, so it " +
                      std::string(what) + "; pass the data in `data` or the read parameters");
}

}  // namespace virelantix::opawasm::builtins::impls
