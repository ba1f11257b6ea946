#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::uri {

// URI parsing: not offered by this engine. Each function below accepts its
// arguments like any built-in and then fails with "not implemented".

// "uri.is_valid": any value (anything but a text is not a valid URI)
Result<bool> is_valid(nlohmann::json uri);
// "uri.parse"
Result<std::map<std::string, std::string>> parse(std::string uri);

}  // namespace virelantix::opawasm::builtins::impls::uri
