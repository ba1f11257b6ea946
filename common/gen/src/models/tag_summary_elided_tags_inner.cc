/*
 * Writes one elided-tag entry as a JSON object with the keys tagName, numUniqueTags and
 * totalOccurrences, in that order.
 */
#include "models/tag_summary_elided_tags_inner.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, const TagSummaryElidedTagsInner& value) {
  w.begin_object();
  w.member("tagName", value.tag_name);
  w.member("numUniqueTags", value.num_unique_tags);
  w.member("totalOccurrences", value.total_occurrences);
  w.end_object();
}

}  // namespace virelantix::models
