#pragma once

// The engine's capabilities file, for `opa build -t wasm --capabilities`:
// the pinned compiler's own capabilities, cut down to the built-ins a policy
// may call here, so that a call of any other fails when the policy is built
// rather than when it is read.
//
// A built-in stays when modules never import it from the host (the compiler
// implements it inside the module or removes it: `compiled_in`) or when the
// name table offers it. Dropped are the table's names that fail with "not
// implemented" or are refused, and the names the compiler may import that
// the table lacks (the deprecated ones that only the old language version
// calls). Everything else of the document (the WebAssembly ABI versions, the
// language features and keywords) is kept as it is, in its order.

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins {

Result<nlohmann::ordered_json> capabilities(const nlohmann::ordered_json& compiler_capabilities,
                                            const std::set<std::string>& compiled_in);

// Names, one per line; blank lines and lines starting with "#" are skipped.
std::set<std::string> read_name_list(const std::string& text);

}  // namespace virelantix::opawasm::builtins
