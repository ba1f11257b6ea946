/*
 * Builds the debug text of a generic JSON value by walking it recursively into one output string.
 * UnknownValue's debug form converts its held models value to nlohmann JSON first and then uses
 * that same walk.
 */
#include "apis/error_enums.h"

#include <nlohmann/json.hpp>

#include "base/debug_str.h"
#include "models/json_generic.h"

namespace virelantix::apis {

namespace {

// Appends to `out` instead of returning strings, so nested values add to one buffer; the recursion
// goes as deep as the value is nested.
void append_json_debug(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    // Discarded and binary values have no form of their own here and print like null.
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "Null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "Bool(true)" : "Bool(false)";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // The number's text comes from dump(), so 1.5 prints as Number(1.5) and an integer prints
      // without a fraction.
      out += "Number(" + v.dump() + ")";
      return;
    case nlohmann::json::value_t::string:
      out += "String(";
      base::append_debug_str(out, v.get_ref<const std::string&>());
      out += ")";
      return;
    case nlohmann::json::value_t::array: {
      out += "Array [";
      // The flag puts ", " only between elements, so an empty array prints as "Array []".
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        append_json_debug(out, e);
      }
      out += "]";
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "Object {";
      bool first = true;
      // items() visits members in the object's own order, which for nlohmann::json is sorted by
      // key.
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ", ";
        first = false;
        base::append_debug_str(out, key);
        out += ": ";
        append_json_debug(out, value);
      }
      out += "}";
      return;
    }
  }
}

}  // namespace

std::string json_debug(const nlohmann::json& value) {
  std::string out;
  append_json_debug(out, value);
  return out;
}

std::string variants::UnknownValue::debug() const {
  return json_debug(models::to_generic_json(value));
}

}  // namespace virelantix::apis
