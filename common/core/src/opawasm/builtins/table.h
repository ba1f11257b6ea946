#pragma once

// The built-in name table: every name that a policy module may import from
// the host, and the function each one calls. A name is either offered or
// answered with an error that says why not ("not implemented", or the reason
// it is refused).

#include <memory>
#include <span>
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
std::span<const std::string_view> names();

// Whether the engine offers the built-in `name`: false for the table's names
// that fail with "not implemented" or are refused, and for names outside the
// table.
bool offered(std::string_view name);

}  // namespace virelantix::opawasm::builtins
