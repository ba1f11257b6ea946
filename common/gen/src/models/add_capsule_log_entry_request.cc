/*
 * Writes the access-log report as a JSON object, "openToken" first and the nested entry second.
 */
#include "models/add_capsule_log_entry_request.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, const AddCapsuleLogEntryRequest& value) {
  w.begin_object();
  w.member("openToken", value.open_token);
  w.member("entry", value.entry);
  w.end_object();
}

}  // namespace virelantix::models
