#pragma once

#include <cstdint>

#include "models/json_record.h"
#include "models/tag.h"

namespace virelantix::models {

// One distinct tag of a summary and how often it occurred.
struct TagSummaryUniqueTagsInner {
  Tag tag;                       // "tag"
  std::int32_t occurrences = 0;  // "occurrences"
};

void write_json(JsonWriter& w, const TagSummaryUniqueTagsInner& value);

}  // namespace virelantix::models
