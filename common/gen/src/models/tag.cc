/*
 * Writes and reads a Tag under the same five keys. The writer emits name, value, type and source,
 * then hook_version only when it is present. The reader's field list also sets the positions of
 * the five-element array form.
 */
#include "models/tag.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, const Tag& tag) {
  w.begin_object();
  w.member("name", tag.name);
  w.member("value", tag.value);
  w.member("type", tag.type);
  w.member("source", tag.source);
  w.optional_member("hook_version", tag.hook_version);
  w.end_object();
}

json::Read read_json(json::In& in, Tag& out) {
  return json::read_record(in, "Tag",
                           {json::field("name", out.name), json::field("value", out.value),
                            json::field("type", out.type), json::field("source", out.source),
                            json::field("hook_version", out.hook_version)});
}

}  // namespace virelantix::models
