#pragma once

// For tests and benchmarks: the session's writes fed rows, each row a list
// of elements, as tables are easiest to write by hand. Each converts the
// rows once to contiguous cells and calls the session's own write.

#include <cstdint>
#include <string>
#include <utility>

#include "session/session.h"

namespace virelantix::session {

inline SessionResult<std::pair<capsule::Bytes, EncapsulateMetadata>> encapsulate_to_bytes(
    Session& session, Columns columns, const Rows& rows, ServiceTags capsule_tags,
    EncapsulateConfig config) {
  return session.encapsulate_to_bytes(std::move(columns), Cells::from_rows(rows),
                                      std::move(capsule_tags), std::move(config));
}

inline SessionResult<std::pair<uint64_t, EncapsulateMetadata>> encapsulate_to_local_file(
    Session& session, Columns columns, const Rows& rows, ServiceTags capsule_tags,
    EncapsulateConfig config, const std::string& path) {
  return session.encapsulate_to_local_file(std::move(columns), Cells::from_rows(rows),
                                           std::move(capsule_tags), std::move(config), path);
}

}  // namespace virelantix::session
