#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace virelantix::models {

// The read context's settings in an open answer. The two optional fields stay absent when missing
// or null (no default is supplied here); zero and negative time-to-live values are kept as read.
// "policyAssembly" is base64 text of the compiled policy module.
struct CapsuleOpenResponseReadContextConfiguration {
  std::optional<bool> disable_read_logging;   // "disableReadLogging"
  std::optional<std::int32_t> key_cache_ttl;  // "keyCacheTTL"
  std::string policy_assembly;                // "policyAssembly"
};

}  // namespace virelantix::models
