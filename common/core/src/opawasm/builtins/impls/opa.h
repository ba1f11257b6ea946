#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::opa {

// The result of "opa.runtime". JSON form: {"env": {name: value, ...},
// "version": "", "commit": ""}, members in that order (env's own keys in byte
// order).
struct Runtime {
  std::map<std::string, std::string> env;
  std::string version;
  std::string commit;

  nlohmann::ordered_json to_json() const;
};

// "opa.runtime": the process environment as read at the moment of the call,
// with empty version and commit texts. The engine's own API key variable,
// VIRELANTIX_API_KEY, is never handed to a policy, and variables whose name or
// value is not valid UTF-8 are skipped (a JSON string cannot hold them).
Runtime runtime();

}  // namespace virelantix::opawasm::builtins::impls::opa

namespace virelantix::opawasm::builtins::json_io {

// The adapter writes a result through the generic JSON value, whose objects
// keep their keys in byte order; the runtime object keeps the member order of
// its JSON form instead, so it writes its own text.
template <class T>
Result<std::string> write(const T& v);
template <>
Result<std::string> write(const impls::opa::Runtime& v);

}  // namespace virelantix::opawasm::builtins::json_io
