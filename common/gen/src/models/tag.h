#pragma once

#include <optional>
#include <string>

#include "models/tag_type_field.h"

namespace virelantix::models {

// A tag as the service exchanges it. JSON object, keys in this order:
// "name", "value", "type", "source", then "hook_version" only when present
// (the one snake-case key of the service). "value" is always text, whatever
// the type says. "hook_version" is kept as received; when the engine writes
// it, it is "major.mid.minor".
struct Tag {
  std::string name;
  std::string value;
  TagTypeField type = TagTypeField::String;
  std::string source;
  std::optional<std::string> hook_version;

  // All five fields; an absent hook version equals only an absent one.
  friend bool operator==(const Tag&, const Tag&) = default;
};

}  // namespace virelantix::models
