#pragma once

#include <vector>

#include "models/tag.h"
#include "models/tag_set_span_tags_inner.h"

namespace virelantix::models {

// The tags a hook found in one element: tags for the whole capsule and tags on ranges of the
// element's content.
struct TagSet {
  std::vector<Tag> capsule_tags;               // "capsuleTags"
  std::vector<TagSetSpanTagsInner> span_tags;  // "spanTags"
};

}  // namespace virelantix::models
