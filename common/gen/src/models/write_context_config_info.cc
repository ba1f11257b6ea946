/*
 * Reads a WriteContextConfigInfo through json::read_record, binding the keys keyReuseTTL and
 * requiredHooks to their fields.
 */
#include "models/write_context_config_info.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, WriteContextConfigInfo& out) {
  return json::read_record(in, "WriteContextConfigInfo",
                           {json::field("keyReuseTTL", out.key_reuse_ttl),
                            json::field("requiredHooks", out.required_hooks)});
}

}  // namespace virelantix::models
