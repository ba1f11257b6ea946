/*
 * Reads one answered row: an object with a required "elements" list of tag sets, or a one-element
 * array holding that list.
 */
#include "models/data_tagging_hook_response_records_inner.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, DataTaggingHookResponseRecordsInner& out) {
  return json::read_record(in, "DataTaggingHookResponseRecordsInner",
                           {json::field("elements", out.elements)});
}

}  // namespace virelantix::models
