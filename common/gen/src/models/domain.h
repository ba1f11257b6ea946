#pragma once

#include <string>

#include "models/json_record.h"

namespace virelantix::models {

// Answer of the peer-domain lookup. "id" is a domain id ("dm-" and 11 characters), not checked
// here.
struct Domain {
  std::string id;  // "id"
};

json::Read read_json(json::In& in, Domain& out);

}  // namespace virelantix::models
