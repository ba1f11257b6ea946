/*
 * Builds and reads back a table that holds one string. extras_table wraps the text as one
 * skip-classification column with one row and one cell. extra_text accepts exactly that shape and
 * returns the cell's bytes once they check as UTF-8.
 */
#include "session/extras.h"

#include "base/utf8.h"

namespace virelantix::session {

std::pair<Columns, Cells> extras_table(const std::string& extra) {
  Columns columns = {capsule::Column{std::string(kExtrasColumn), {}, true}};
  Cells cells;
  cells.begin_row();
  cells.add_cell({reinterpret_cast<const uint8_t*>(extra.data()), extra.size()});
  return {std::move(columns), std::move(cells)};
}

SessionResult<std::string> extra_text(const capsule::Capsule& extras) {
  const auto& body = extras.body;
  // The whole shape is checked before any cell is touched, so the cells.data(0) below is read only
  // when there is exactly one row of width one.
  if (body.columns.size() != 1 || body.columns[0].name != kExtrasColumn ||
      !body.columns[0].skip_classification || body.cells.rows() != 1 ||
      body.cells.row_width(0) != 1) {
    return tl::unexpected(SessionError::capsule(
        SessionError::Cause::Bundle,
        "Failed to read extras capsule: expected one column \"" + std::string(kExtrasColumn) +
        "\" with skip classification set, one row and one cell"));
  }
  const auto data = body.cells.data(0);
  std::string text(data.begin(), data.end());
  if (!base::utf8::is_valid(text)) {
    return tl::unexpected(
        SessionError::capsule(SessionError::Cause::Bundle,
                              "Failed to read extras capsule: the extra text is not UTF-8"));
  }
  return text;
}

}  // namespace virelantix::session
