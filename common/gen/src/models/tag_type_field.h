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

}  // namespace virelantix::models
