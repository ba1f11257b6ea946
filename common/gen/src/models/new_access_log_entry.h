#pragma once

#include <optional>
#include <string>

#include "models/new_access_log_entry_read_info.h"
#include "models/operation.h"

namespace virelantix::models {

// One access-log entry. "location" is left out when absent (the session layer never sets it).
struct NewAccessLogEntry {
  Operation operation = Operation::Read;  // "operation"
  std::optional<std::string> location;    // "location"
  NewAccessLogEntryReadInfo read_info;    // "readInfo"
};

}  // namespace virelantix::models
