/*
 * Reads a span from "start", "end" and "tags". Each integer is read at its field's own width, and
 * the field list also fixes the positions of the array form.
 */
#include "models/tag_set_span_tags_inner.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, TagSetSpanTagsInner& out) {
  return json::read_record(in, "TagSetSpanTagsInner",
                           {json::field("start", out.start), json::field("end", out.end),
                            json::field("tags", out.tags)});
}

}  // namespace virelantix::models
