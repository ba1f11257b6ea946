#pragma once

#include <cstdint>
#include <string>

namespace virelantix::models {

// Body of the open request: the wrapped data key from the capsule header as base64 text and the
// id of the key that wrapped it (negative values keep their sign).
struct CapsuleOpenRequest {
  std::string encrypted_dek;  // "encryptedDek"
  std::int64_t key_id = 0;    // "keyID"
};

}  // namespace virelantix::models
