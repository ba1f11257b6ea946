#pragma once

#include <vector>

#include "models/data_tagging_hook_input_records_inner.h"

namespace virelantix::models {

// Body of a tagging-hook call: one record per row of the table. The answer corresponds to it by
// position.
struct DataTaggingHookInput {
  std::vector<DataTaggingHookInputRecordsInner> records;  // "records"
};

}  // namespace virelantix::models
