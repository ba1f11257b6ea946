/*
 * Writes one tagging-hook input cell as a JSON object with "content" first and then "path", both
 * as strings.
 */
#include "models/data_tagging_hook_input_records_inner_elements_inner.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, const DataTaggingHookInputRecordsInnerElementsInner& value) {
  w.begin_object();
  w.member("content", value.content);
  w.member("path", value.path);
  w.end_object();
}

}  // namespace virelantix::models
