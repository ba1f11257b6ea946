#pragma once

#include <cstdint>
#include <string_view>

namespace virelantix::models {

// How a required hook is meant to run. Read and kept; the engine runs every hook the same way.
enum class Mode : std::uint8_t {
  Sync,   // "sync"
  Async,  // "async"
};

}  // namespace virelantix::models
