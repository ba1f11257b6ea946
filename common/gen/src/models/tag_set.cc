/*
 * Reads a TagSet from "capsuleTags" and "spanTags", each an array of records read by their own
 * read_json.
 */
#include "models/tag_set.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, TagSet& out) {
  return json::read_record(
      in, "TagSet",
      {json::field("capsuleTags", out.capsule_tags), json::field("spanTags", out.span_tags)});
}

}  // namespace virelantix::models
