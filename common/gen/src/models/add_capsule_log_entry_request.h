#pragma once

#include <string>

#include "models/new_access_log_entry.h"

namespace virelantix::models {

// Body of an access-log report: the open answer's token and the entry.
struct AddCapsuleLogEntryRequest {
  std::string open_token;   // "openToken"
  NewAccessLogEntry entry;  // "entry"
};

}  // namespace virelantix::models
