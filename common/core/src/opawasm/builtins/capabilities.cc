/*
 * Builds the engine's capabilities document from the compiler's own. Every top-level entry is
 * copied through in its order, except "builtins". That list keeps only the entries whose name is
 * in compiled_in or is offered by the name table. read_name_list turns the compiled-in list text
 * into that name set.
 */
#include "opawasm/builtins/capabilities.h"

#include <sstream>

#include "opawasm/builtins/table.h"

namespace virelantix::opawasm::builtins {

Result<nlohmann::ordered_json> capabilities(const nlohmann::ordered_json& compiler_capabilities,
                                            const std::set<std::string>& compiled_in) {
  // A missing or non-array builtins list refuses the whole document rather than producing one with
  // no built-ins.
  if (!compiler_capabilities.is_object() || !compiler_capabilities.contains("builtins") ||
      !compiler_capabilities["builtins"].is_array())
    return fail("the compiler's capabilities hold no list of built-ins");
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : compiler_capabilities.items()) {
    if (key != "builtins") {
      out[key] = value;
      continue;
    }
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (const auto& b : value) {
      // One entry without a string name fails the whole run. Kept entries are copied whole, with
      // all their other fields.
      if (!b.is_object() || !b.contains("name") || !b["name"].is_string())
        return fail("a built-in of the compiler's capabilities has no name");
      const std::string& name = b["name"].get_ref<const std::string&>();
      if (compiled_in.count(name) != 0 || offered(name)) kept.push_back(b);
    }
    out[key] = std::move(kept);
  }
  return out;
}

std::set<std::string> read_name_list(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    out.insert(line);
  }
  return out;
}

}  // namespace virelantix::opawasm::builtins
