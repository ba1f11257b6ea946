/*
 * Writes one unique-tag entry as a JSON object with the key tag first, then occurrences.
 */
#include "models/tag_summary_unique_tags_inner.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, const TagSummaryUniqueTagsInner& value) {
  w.begin_object();
  w.member("tag", value.tag);
  w.member("occurrences", value.occurrences);
  w.end_object();
}

}  // namespace virelantix::models
