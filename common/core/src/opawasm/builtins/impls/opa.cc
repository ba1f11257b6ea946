#include "opawasm/builtins/impls/opa.h"

#include <string_view>

#include "base/utf8.h"

extern "C" char** environ;

namespace virelantix::opawasm::builtins::impls::opa {
namespace {

// The engine authenticates with this secret; a policy has no business seeing it.
constexpr std::string_view kWithheld = "VIRELANTIX_API_KEY";

}  // namespace

nlohmann::ordered_json Runtime::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["env"] = nlohmann::ordered_json(env);
  out["version"] = version;
  out["commit"] = commit;
  return out;
}

Runtime runtime() {
  Runtime out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view var(*entry);
    const std::size_t eq = var.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = var.substr(0, eq);
    const std::string_view value = var.substr(eq + 1);
    if (name == kWithheld) continue;
    if (!base::utf8::is_valid(name) || !base::utf8::is_valid(value)) continue;
    // The first definition of a repeated name is the one getenv reports.
    out.env.emplace(name, value);
  }
  return out;
}

}  // namespace virelantix::opawasm::builtins::impls::opa

namespace virelantix::opawasm::builtins::json_io {

template <>
Result<std::string> write(const impls::opa::Runtime& v) {
  try {
    return v.to_json().dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace virelantix::opawasm::builtins::json_io
