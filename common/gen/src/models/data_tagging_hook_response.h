#pragma once

#include <string>
#include <vector>

#include "models/data_tagging_hook_response_records_inner.h"

namespace virelantix::models {

// Answer of a tagging-hook call: the hook's version and, by position, one record per input
// record. Every key is required; [] is a valid empty list, null is not.
struct DataTaggingHookResponse {
  std::string version;                                       // "version"
  std::vector<DataTaggingHookResponseRecordsInner> records;  // "records"
};

}  // namespace virelantix::models
