/*
 * Writes the seal report as one JSON object with its four keys in this order, none of them
 * optional.
 */
#include "models/capsule_seal_request.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, const CapsuleSealRequest& value) {
  w.begin_object();
  w.member("capsuleTags", value.capsule_tags);
  w.member("spanTags", value.span_tags);
  w.member("size", value.size);
  w.member("createToken", value.create_token);
  w.end_object();
}

}  // namespace virelantix::models
