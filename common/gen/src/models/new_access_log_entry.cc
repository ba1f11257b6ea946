/*
 * Writes an access-log entry as a JSON object: operation first, then location only when it is set,
 * then readInfo as a nested object.
 */
#include "models/new_access_log_entry.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, const NewAccessLogEntry& value) {
  w.begin_object();
  w.member("operation", value.operation);
  w.optional_member("location", value.location);
  w.member("readInfo", value.read_info);
  w.end_object();
}

}  // namespace virelantix::models
