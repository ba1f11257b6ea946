#pragma once

#include <cstdint>
#include <string>

#include "models/write_context_config_info.h"

namespace virelantix::models {

// Answer of the capsule creation. "dataKey" is the data key in the clear and "encryptedDataKey"
// the wrapped one, both standard padded base64 kept as received (the session layer decodes them;
// "dataKey" is a secret). "keyEncryptionKeyID" takes any signed 64-bit value: refusing a negative
// one is the session layer's step.
struct CapsuleCreateResponse {
  std::string id;                                      // "id"
  std::string data_key;                                // "dataKey"
  std::string encrypted_data_key;                      // "encryptedDataKey"
  std::int64_t key_encryption_key_id = 0;              // "keyEncryptionKeyID"
  std::string create_token;                            // "createToken"
  WriteContextConfigInfo write_context_configuration;  // "writeContextConfiguration"
};

}  // namespace virelantix::models
