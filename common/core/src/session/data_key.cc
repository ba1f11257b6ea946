/*
 * Decodes a data key's base64 text, then deserializes the resulting bytes as a key object. Each
 * step fails with its own error. The key's ciphertext is registered as a secret before the key is
 * returned.
 */
#include "session/data_key.h"

#include <vector>

#include "base/base64.h"

namespace virelantix::session {

SessionResult<capsule::AEADCiphertext> decode_data_key(std::string_view text,
                                                       SecretRegistry* secrets) {
  std::vector<uint8_t> key_object;
  base::Base64DecodeError b64_error;
  if (!base::base64_decode(text, key_object, b64_error)) {
    return tl::unexpected(SessionError::base64("Failed to decode key: " + b64_error.message));
  }
  auto key = capsule::deserialize_ciphertext(key_object);
  if (!key) return tl::unexpected(SessionError::cbor("Failed to deserialize key: " + key.error()));
  if (secrets != nullptr) secrets->add_key(key->ciphertext);
  return std::move(*key);
}

}  // namespace virelantix::session
