#pragma once

#include <cstdint>
#include <vector>

#include "models/tag.h"

namespace virelantix::models {

// The tags of one range of an element's content in a tagging-hook answer.
// JSON keys "start", "end", "tags". Positions count characters (Unicode scalar
// values), not bytes; any 64-bit values are accepted, negative ones and
// start > end included: judging them is the caller's business.
struct TagSetSpanTagsInner {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::vector<Tag> tags;
};

}  // namespace virelantix::models
