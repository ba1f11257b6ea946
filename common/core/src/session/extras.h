#pragma once

// The extras capsule: capsule 0 of every bundle a write makes, carrying the
// write's extra text. Its one shape: one column named kExtrasColumn with
// skip-classification set, one row, one cell holding the extra text as
// UTF-8. A write builds it here and an open reads it back here; only that
// shape is read, so that a data capsule moved to the front of a bundle is
// refused instead of being read past its policy.

#include <string>
#include <string_view>
#include <utility>

#include "capsule/capsule.h"
#include "session/error.h"
#include "session/types.h"

namespace virelantix::session {

inline constexpr std::string_view kExtrasColumn = "virelantix_extras_v0";

// The columns and cells of the extras capsule that carries `extra`.
std::pair<Columns, Cells> extras_table(const std::string& extra);

// The extra text of an unsealed extras capsule. Failures: CapsuleError
// "Failed to read extras capsule: expected one column
// \"virelantix_extras_v0\" with skip classification set, one row and one
// cell" for any other shape, and "Failed to read extras capsule: the extra
// text is not UTF-8".
SessionResult<std::string> extra_text(const capsule::Capsule& extras);

}  // namespace virelantix::session
