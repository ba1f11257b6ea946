#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace virelantix::opawasm::builtins::impls::opa {

// The result of "opa.runtime". JSON form: {"env": {name: value, ...},
// "version": "", "commit": ""}.
struct Runtime {
  std::map<std::string, std::string> env;
  std::string version;
  std::string commit;

  nlohmann::json to_json() const;
};

// "opa.runtime": the process environment as read at the moment of the call,
// with empty version and commit texts. The engine's own API key variable,
// VIRELANTIX_API_KEY, is never handed to a policy, and variables whose name or
// value is not valid UTF-8 are skipped (a JSON string cannot hold them).
Runtime runtime();

}  // namespace virelantix::opawasm::builtins::impls::opa
