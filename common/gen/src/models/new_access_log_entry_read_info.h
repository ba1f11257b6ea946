#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "models/tag_summary.h"

namespace virelantix::models {

// What one read returned. "parameters" is written as an object of text members (an empty map as
// {}); every field is always written.
struct NewAccessLogEntryReadInfo {
  std::map<std::string, std::string> parameters;  // "parameters"
  TagSummary allowed_tags;                        // "allowedTags"
  TagSummary redacted_tags;                       // "redactedTags"
  TagSummary tokenized_tags;                      // "tokenizedTags"
  std::int32_t returned_records = 0;              // "returnedRecords"
  std::int32_t filtered_records = 0;              // "filteredRecords"
};

}  // namespace virelantix::models
