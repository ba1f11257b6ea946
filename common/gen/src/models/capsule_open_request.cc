/*
 * Writes the open request as a JSON object of the wrapped key text and the signed key id.
 */
#include "models/capsule_open_request.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, const CapsuleOpenRequest& value) {
  w.begin_object();
  w.member("encryptedDek", value.encrypted_dek);
  w.member("keyID", value.key_id);
  w.end_object();
}

}  // namespace virelantix::models
