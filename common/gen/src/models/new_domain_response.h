#pragma once

#include <string>

namespace virelantix::models {

// Answer of the peer-domain creation: the new domain's id and an API key of it (a secret: keep it
// out of messages and logs).
struct NewDomainResponse {
  std::string id;       // "id"
  std::string api_key;  // "apiKey"
};

}  // namespace virelantix::models
