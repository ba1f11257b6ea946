/*
 * Reads a tagging-hook answer, requiring both "version" and "records", from an object or from a
 * two-element array in that order.
 */
#include "models/data_tagging_hook_response.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, DataTaggingHookResponse& out) {
  return json::read_record(
      in, "DataTaggingHookResponse",
      {json::field("version", out.version), json::field("records", out.records)});
}

}  // namespace virelantix::models
