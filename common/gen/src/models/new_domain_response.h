#pragma once

#include <string>

#include "models/json_record.h"

namespace virelantix::models {

// Answer of the peer-domain creation: the new domain's id and an API key of it (a secret: keep it
// out of messages and logs).
struct NewDomainResponse {
  std::string id;       // "id"
  std::string api_key;  // "apiKey"
};

json::Read read_json(json::In& in, NewDomainResponse& out);

}  // namespace virelantix::models
