#pragma once

#include <cstdint>
#include <string_view>

namespace virelantix::models {

// A tag's value type as the service spells it. The declaration order is part
// of the contract (the binding picks a value by its position), and it is not
// the capsule model's numbering: convert by meaning, never by number.
enum class TagTypeField : std::uint8_t {
  String,   // "string"
  Number,   // "number"
  Boolean,  // "boolean"
  Date,     // "date"
  Unary,    // "unary"
};

// The JSON text: "string", "number", ...
std::string_view json_text(TagTypeField value);
// The debug form: "String", "Number", ...
std::string_view debug_form(TagTypeField value);

}  // namespace virelantix::models
