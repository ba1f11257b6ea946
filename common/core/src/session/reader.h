#pragma once

// Placeholder for the opened bundle; the read road fills it in. The public
// surface below is what the Python binding relies on.

#include <map>
#include <string>
#include <vector>

#include "capsule/common.h"
#include "session/error.h"

namespace virelantix::session {

class SessionCapsule {
 public:
  using ReadParameters = std::map<std::string, std::string>;

  // What one read returns, in this order.
  struct ReadResult {
    std::vector<capsule::CapsuleTag> capsule_tags;
    std::vector<capsule::Column> columns;
    // span_tags[row][cell]: the span tags of each returned cell.
    std::vector<std::vector<std::vector<capsule::SpanTag>>> span_tags;
    // rows[row][cell]: the bytes of each returned cell.
    std::vector<std::vector<capsule::Bytes>> rows;
  };

  SessionResult<ReadResult> read_all(ReadParameters read_parameters) const;
  std::string extra_data() const;
  std::vector<std::string> capsule_ids() const;
};

}  // namespace virelantix::session
