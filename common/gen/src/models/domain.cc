/*
 * Reads the peer-domain lookup answer, requiring a string "id" from an object or a one-element
 * array.
 */
#include "models/domain.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, Domain& out) {
  return json::read_record(in, "Domain", {json::field("id", out.id)});
}

}  // namespace virelantix::models
