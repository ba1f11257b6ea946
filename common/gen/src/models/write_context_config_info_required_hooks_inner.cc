/*
 * Reads one required-hook entry through json::read_record, binding the keys hook, constraint and
 * mode to the fields of the same names.
 */
#include "models/write_context_config_info_required_hooks_inner.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, WriteContextConfigInfoRequiredHooksInner& out) {
  return json::read_record(
      in, "WriteContextConfigInfoRequiredHooksInner",
      {json::field("hook", out.hook), json::field("constraint", out.constraint),
       json::field("mode", out.mode)});
}

}  // namespace virelantix::models
