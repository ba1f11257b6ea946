#pragma once

// The data key of a create answer (sealing) or an open answer (unsealing):
// standard base64 of one key object (capsule/aead.h) whose ciphertext is the
// key itself.

#include <string_view>

#include "capsule/key_object.h"
#include "session/error.h"
#include "session/secrets.h"

namespace virelantix::session {

// Decodes the key object and remembers the key in `secrets` (when given)
// as soon as it is known. The base64 text itself is the caller's to
// remember, as early as it arrives. Failures: Base64Error "Failed to decode
// key: ...", CBORError "Failed to deserialize key: ...".
SessionResult<capsule::AEADCiphertext> decode_data_key(std::string_view text,
                                                       SecretRegistry* secrets);

}  // namespace virelantix::session
