/*
 * Writes the read details as a JSON object whose six members are always present, in a fixed order:
 * parameters as a text map, the three tag summaries, then the two record counts.
 */
#include "models/new_access_log_entry_read_info.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, const NewAccessLogEntryReadInfo& value) {
  w.begin_object();
  w.member("parameters", value.parameters);
  w.member("allowedTags", value.allowed_tags);
  w.member("redactedTags", value.redacted_tags);
  w.member("tokenizedTags", value.tokenized_tags);
  w.member("returnedRecords", value.returned_records);
  w.member("filteredRecords", value.filtered_records);
  w.end_object();
}

}  // namespace virelantix::models
