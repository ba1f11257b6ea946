#pragma once

#include <vector>

#include "models/tag_summary_elided_tags_inner.h"
#include "models/tag_summary_unique_tags_inner.h"

namespace virelantix::models {

// A summary of tags: distinct tags with their counts, and tag names whose distinct tags are only
// counted. Both lists are always written, empty ones as [].
struct TagSummary {
  std::vector<TagSummaryUniqueTagsInner> unique_tags;  // "uniqueTags"
  std::vector<TagSummaryElidedTagsInner> elided_tags;  // "elidedTags"
};

}  // namespace virelantix::models
