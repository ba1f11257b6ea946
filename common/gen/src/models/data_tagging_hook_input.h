#pragma once

#include <vector>

#include "models/data_tagging_hook_input_records_inner.h"
#include "models/json_record.h"

namespace virelantix::models {

// Body of a tagging-hook call: one record per row of the table. The answer corresponds to it by
// position.
struct DataTaggingHookInput {
  std::vector<DataTaggingHookInputRecordsInner> records;  // "records"
};

void write_json(JsonWriter& w, const DataTaggingHookInput& value);

}  // namespace virelantix::models
