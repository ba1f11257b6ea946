#pragma once

#include <string>

namespace virelantix::models {

// Answer of the authentication request. The token is opaque here; it becomes the bearer token
// of every later request.
struct DomainAuthenticateResponse {
  std::string token;  // "token"
};

}  // namespace virelantix::models
