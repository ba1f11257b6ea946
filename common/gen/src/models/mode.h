#pragma once

#include <cstdint>
#include <string_view>

#include "models/json_record.h"

namespace virelantix::models {

// How a required hook is meant to run. Read and kept; the engine runs every hook the same way.
enum class Mode : std::uint8_t {
  Sync,   // "sync"
  Async,  // "async"
};

// Read from its text (exact, case-sensitive) or from {"<text>": null}.
json::Read read_json(json::In& in, Mode& out);

}  // namespace virelantix::models
