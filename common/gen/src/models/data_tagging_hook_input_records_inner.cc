/*
 * Writes one tagging-hook input row as a JSON object whose only member, "elements", lists its
 * cells in order.
 */
#include "models/data_tagging_hook_input_records_inner.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, const DataTaggingHookInputRecordsInner& value) {
  w.begin_object();
  w.member("elements", value.elements);
  w.end_object();
}

}  // namespace virelantix::models
