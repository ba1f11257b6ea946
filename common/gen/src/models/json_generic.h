#pragma once

// The parsed values of models/json_record.h as nlohmann::json, for the places that only hold or
// print them. Apart from json_record.h so that the typed layer does not compile nlohmann.

#include <nlohmann/json.hpp>

#include "models/json_record.h"

namespace virelantix::models {

// The value as nlohmann::json (objects ordered by key bytes; the last of repeated keys wins).
nlohmann::json to_generic_json(const JsonValue& value);

}  // namespace virelantix::models
