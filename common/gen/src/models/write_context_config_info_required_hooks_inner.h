#pragma once

#include <string>

#include "models/mode.h"

namespace virelantix::models {

// One hook that the write context requires. Only "hook" (the hook's name) changes what the
// engine does; "constraint" and "mode" are read and kept.
struct WriteContextConfigInfoRequiredHooksInner {
  std::string hook;        // "hook"
  std::string constraint;  // "constraint"
  Mode mode = Mode::Sync;  // "mode"
};

}  // namespace virelantix::models
