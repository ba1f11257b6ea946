#pragma once

#include <string>

#include "models/json_record.h"

namespace virelantix::models {

// Body of the authentication request: {"token": <the domain's API key>}. The key is a secret:
// it is only ever written into this body.
struct DomainAuthenticate {
  std::string token;  // "token"
};

void write_json(JsonWriter& w, const DomainAuthenticate& value);

}  // namespace virelantix::models
