#pragma once

#include <cstdint>
#include <string>

namespace virelantix::models {

// A tag name whose distinct tags are not listed one by one: how many distinct tags bore it and
// how often they occurred together.
struct TagSummaryElidedTagsInner {
  std::string tag_name;                // "tagName"
  std::int32_t num_unique_tags = 0;    // "numUniqueTags"
  std::int32_t total_occurrences = 0;  // "totalOccurrences"
};

}  // namespace virelantix::models
