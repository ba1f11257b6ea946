#include "session/extras.h"

#include "base/utf8.h"

namespace virelantix::session {

std::pair<Columns, Rows> extras_table(const std::string& extra) {
  Columns columns = {capsule::Column{std::string(kExtrasColumn), {}, true}};
  Rows rows = {{capsule::DataElement{capsule::Bytes(extra.begin(), extra.end()), {}}}};
  return {std::move(columns), std::move(rows)};
}

SessionResult<std::string> extra_text(const capsule::Capsule& extras) {
  const auto& body = extras.body;
  if (body.columns.size() != 1 || body.columns[0].name != kExtrasColumn ||
      !body.columns[0].skip_classification || body.rows.size() != 1 || body.rows[0].size() != 1) {
    return tl::unexpected(SessionError::capsule(
        "Failed to read extras capsule: expected one column \"" + std::string(kExtrasColumn) +
        "\" with skip classification set, one row and one cell"));
  }
  const auto& data = body.rows[0][0].data;
  std::string text(data.begin(), data.end());
  if (!base::utf8::is_valid(text)) {
    return tl::unexpected(
        SessionError::capsule("Failed to read extras capsule: the extra text is not UTF-8"));
  }
  return text;
}

}  // namespace virelantix::session
