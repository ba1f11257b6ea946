#pragma once

#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::uuid {

// Name-based UUIDs. Not offered by this engine: every function below accepts its
// arguments like any built-in and then fails with "not implemented".

Result<std::string> rfc4122(std::string k);  // "uuid.rfc4122"

}  // namespace virelantix::opawasm::builtins::impls::uuid
