/*
 * Reads the read-context settings via json::read_record. The two optionals may be missing or null,
 * but policyAssembly may not, and the array form takes these three in this order.
 */
#include "models/capsule_open_response_read_context_configuration.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, CapsuleOpenResponseReadContextConfiguration& out) {
  return json::read_record(in, "CapsuleOpenResponseReadContextConfiguration",
                           {json::field("disableReadLogging", out.disable_read_logging),
                            json::field("keyCacheTTL", out.key_cache_ttl),
                            json::field("policyAssembly", out.policy_assembly)});
}

}  // namespace virelantix::models
