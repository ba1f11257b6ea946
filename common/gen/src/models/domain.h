#pragma once

#include <string>

namespace virelantix::models {

// Answer of the peer-domain lookup. "id" is a domain id ("dm-" and 11 characters), not checked
// here.
struct Domain {
  std::string id;  // "id"
};

}  // namespace virelantix::models
