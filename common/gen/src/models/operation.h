#pragma once

#include <cstdint>

namespace virelantix::models {

// The operation of an access-log entry; the engine only reports reads.
enum class Operation : std::uint8_t {
  Read,  // "read"
};

}  // namespace virelantix::models
