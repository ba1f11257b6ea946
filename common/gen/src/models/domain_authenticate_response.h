#pragma once

#include <string>

#include "models/json_record.h"

namespace virelantix::models {

// Answer of the authentication request. The token is opaque here; it becomes the bearer token
// of every later request.
struct DomainAuthenticateResponse {
  std::string token;  // "token"
};

json::Read read_json(json::In& in, DomainAuthenticateResponse& out);

}  // namespace virelantix::models
