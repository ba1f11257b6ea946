#pragma once

#include <cstdint>

#include "models/json_record.h"

namespace virelantix::models {

// The operation of an access-log entry; the engine only reports reads.
enum class Operation : std::uint8_t {
  Read,  // "read"
};

void write_json(JsonWriter& w, Operation value);

}  // namespace virelantix::models
