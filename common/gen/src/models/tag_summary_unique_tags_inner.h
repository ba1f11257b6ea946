#pragma once

#include <cstdint>

#include "models/tag.h"

namespace virelantix::models {

// One distinct tag of a summary and how often it occurred.
struct TagSummaryUniqueTagsInner {
  Tag tag;                       // "tag"
  std::int32_t occurrences = 0;  // "occurrences"
};

}  // namespace virelantix::models
