#pragma once

// Test support: one built-in call through the runtime's adapter, from JSON
// argument texts to the JSON result text, with a fresh evaluation context.

#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/traits.h"
#include "opawasm/context.h"
#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::test_support {

template <auto F>
Result<std::string> call_json(std::vector<std::string_view> args) {
  DefaultContext ctx;
  return builtins::run_to_end(builtins::BuiltinFunc<DefaultContext, F>::call(ctx, args));
}

// The result text of a successful call, or the outermost message of a failed one.
inline std::string outcome(const Result<std::string>& r) { return r ? *r : r.error().message(); }

}  // namespace virelantix::opawasm::builtins::impls::test_support
