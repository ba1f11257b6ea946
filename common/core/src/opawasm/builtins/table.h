#pragma once

// The built-in name table: the policy-visible names and the functions they
// call.

#include <array>
#include <memory>
#include <string_view>

#include "opawasm/builtins/traits.h"
#include "opawasm/context.h"
#include "opawasm/error.h"

namespace virelantix::opawasm::builtins {

// The owned adapter for the built-in that a module declares under `name`.
// Names match byte for byte (no case folding or trimming); any other name
// fails with "unknown builtin", which does not repeat the name.
Result<std::unique_ptr<Builtin<DefaultContext>>> resolve(std::string_view name);

// Every name that resolve() knows, in ascending byte order.
const std::array<std::string_view, 86>& names();

// Whether the engine offers the built-in `name`: false for the table's names
// that fail with "not implemented", and for names outside the table.
bool offered(std::string_view name);

}  // namespace virelantix::opawasm::builtins
