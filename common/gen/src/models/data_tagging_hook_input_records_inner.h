#pragma once

#include <vector>

#include "models/data_tagging_hook_input_records_inner_elements_inner.h"

namespace virelantix::models {

// One row of a tagging-hook call: one element per classified column, in column order.
struct DataTaggingHookInputRecordsInner {
  std::vector<DataTaggingHookInputRecordsInnerElementsInner> elements;  // "elements"
};

}  // namespace virelantix::models
