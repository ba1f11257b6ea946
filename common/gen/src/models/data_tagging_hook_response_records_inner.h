#pragma once

#include <vector>

#include "models/tag_set.h"

namespace virelantix::models {

// The answer for one input record: one tag set per input element, by position.
struct DataTaggingHookResponseRecordsInner {
  std::vector<TagSet> elements;  // "elements"
};

}  // namespace virelantix::models
