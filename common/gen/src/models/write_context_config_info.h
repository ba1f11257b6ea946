#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "models/write_context_config_info_required_hooks_inner.h"

namespace virelantix::models {

// The write context's configuration in a create answer. "keyReuseTTL" (seconds) absent or null
// is absent, which the session layer takes as no reuse; "requiredHooks" must be present, [] meaning
// no hooks, listed in the order in which they run.
struct WriteContextConfigInfo {
  std::optional<std::int32_t> key_reuse_ttl;                             // "keyReuseTTL"
  std::vector<WriteContextConfigInfoRequiredHooksInner> required_hooks;  // "requiredHooks"
};

}  // namespace virelantix::models
