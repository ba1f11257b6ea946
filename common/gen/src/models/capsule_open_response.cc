/*
 * Reads an open answer via json::read_record. All four keys are required, and this order is also
 * the element order of the array form.
 */
#include "models/capsule_open_response.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, CapsuleOpenResponse& out) {
  return json::read_record(
      in, "CapsuleOpenResponse",
      {json::field("decryptionKey", out.decryption_key),
       json::field("readContextConfiguration", out.read_context_configuration),
       json::field("openToken", out.open_token), json::field("capsuleTags", out.capsule_tags)});
}

}  // namespace virelantix::models
