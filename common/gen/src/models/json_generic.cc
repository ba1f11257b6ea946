/*
 * Converts the library's own parsed JSON tree into nlohmann::json by recursing through arrays and
 * objects and handing each scalar straight to the nlohmann constructor.
 */
#include "models/json_generic.h"

#include <type_traits>
#include <variant>

namespace virelantix::models {

nlohmann::json to_generic_json(const JsonValue& value) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, JsonValue::Array>) {
          nlohmann::json arr = nlohmann::json::array();
          for (const auto& e : x) arr.push_back(to_generic_json(e));
          return arr;
        } else if constexpr (std::is_same_v<T, JsonValue::Object>) {
          nlohmann::json obj = nlohmann::json::object();
          // Assigning through operator[] replaces any earlier member with the same key, so when
          // keys repeat, the last one read survives.
          for (const auto& m : x) obj[m.key] = to_generic_json(m.value);
          return obj;
        } else {
          return nlohmann::json(x);
        }
      },
      value.data);
}

}  // namespace virelantix::models
