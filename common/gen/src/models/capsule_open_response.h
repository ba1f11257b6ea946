#pragma once

#include <string>
#include <vector>

#include "models/capsule_open_response_read_context_configuration.h"
#include "models/tag.h"

namespace virelantix::models {

// Answer of the open request. All four keys are required and none may be null; "decryptionKey"
// (a secret) is base64 text of the key object holding the data key, kept as received.
struct CapsuleOpenResponse {
  std::string decryption_key;  // "decryptionKey"
  CapsuleOpenResponseReadContextConfiguration
      read_context_configuration;  // "readContextConfiguration"
  std::string open_token;          // "openToken"
  std::vector<Tag> capsule_tags;   // "capsuleTags"
};

}  // namespace virelantix::models
