/*
 * Writes a TagSummary as a JSON object whose keys come in the order uniqueTags, then elidedTags.
 */
#include "models/tag_summary.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, const TagSummary& value) {
  w.begin_object();
  w.member("uniqueTags", value.unique_tags);
  w.member("elidedTags", value.elided_tags);
  w.end_object();
}

}  // namespace virelantix::models
