/*
 * Reads a capsule-creation answer through json::read_record, which maps the six listed keys onto
 * the fields; this order is also the element order of the array form.
 */
#include "models/capsule_create_response.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, CapsuleCreateResponse& out) {
  return json::read_record(
      in, "CapsuleCreateResponse",
      {json::field("id", out.id), json::field("dataKey", out.data_key),
       json::field("encryptedDataKey", out.encrypted_data_key),
       json::field("keyEncryptionKeyID", out.key_encryption_key_id),
       json::field("createToken", out.create_token),
       json::field("writeContextConfiguration", out.write_context_configuration)});
}

}  // namespace virelantix::models
