#pragma once

#include <string>

namespace virelantix::models {

// Body of the authentication request: {"token": <the domain's API key>}. The key is a secret:
// it is only ever written into this body.
struct DomainAuthenticate {
  std::string token;  // "token"
};

}  // namespace virelantix::models
