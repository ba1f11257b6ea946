#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/tag.h"
#include "models/tag_summary.h"

namespace virelantix::models {

// Body of the seal report. "size" is the byte length of the stored ciphertext (nonce, body and
// tag), summed over the capsules that one report covers; all four keys are always written.
struct CapsuleSealRequest {
  std::vector<Tag> capsule_tags;  // "capsuleTags"
  TagSummary span_tags;           // "spanTags"
  std::int64_t size = 0;          // "size"
  std::string create_token;       // "createToken"
};

}  // namespace virelantix::models
