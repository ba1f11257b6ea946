/*
 * Writes a tagging-hook call body as an object holding the "records" list.
 */
#include "models/data_tagging_hook_input.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, const DataTaggingHookInput& value) {
  w.begin_object();
  w.member("records", value.records);
  w.end_object();
}

}  // namespace virelantix::models
