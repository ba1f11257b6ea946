#pragma once

// The one place where Arrow buffers meet the session's contiguous cells,
// both ways: cells of a checked batch (arrow.h) become the table a write
// seals, and the table a read returns becomes a record batch. A column's
// Arrow type travels in a column tag, so that a read gives the column back
// with the type it was written with; typed cells travel as their canonical
// texts and null cells as empty cells with the null marker (arrow_typed.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow.h"
#include "capsule/capsule.h"
#include "capsule/cells.h"
#include "capsule/common.h"
#include "capsule/parallel.h"
#include "session/reader.h"
#include "session/types.h"

namespace virelantix::binding::arrow {

// Name of the column tag that holds the Arrow type a column was written
// with (its value: type_name, e.g. "large_string", or typed_name, e.g.
// "timestamp[us, tz=UTC]"); under the engine's reserved prefix, type
// String.
std::string arrow_type_tag_name();
capsule::CapsuleTag arrow_type_tag(const ColumnSchema& column);

// The type a read gives a column: the one its tag names, else binary (a
// column written from lists of cells, or with a tag this version does not
// know). A typed column's type is in `typed`.
struct ReadType {
  CellType cells = CellType::Binary;
  std::optional<TypedType> typed;
};
ReadType read_type(const capsule::Column& column);
// The column's tags without the type tag, for callers that show the type
// through the table itself.
std::vector<capsule::CapsuleTag> tags_without_type(const std::vector<capsule::CapsuleTag>& tags);

// The number of bytes of row `row`'s cells, at most (a typed cell counts
// as its type's longest text).
uint64_t row_bytes(const BatchCells& batch, int64_t row);

// How far a capsule that holds `held` so far takes the rows of `batch` from
// row `from` on: rows are taken one at a time while `held` is below
// `limit`, each adding row_bytes plus `per_row` to it. Returns the end of
// the rows taken; `held` and `bytes` (the taken rows' row_bytes) grow by
// what they add. The end is found from the offsets at the ends of the rows
// (a search, not a pass over them) unless a column is of a view layout.
int64_t take_rows(const BatchCells& batch, int64_t from, uint64_t per_row, uint64_t limit,
                  uint64_t& held, uint64_t& bytes);

// Rows [from, to) of `batch`, whose cells hold at most `bytes` bytes in
// all, appended to `out`, one cell per column: the bytes copied out of the
// Arrow buffers into the table's one buffer, a typed cell's text, a null
// cell empty with the null marker. The table a write's rows make, cell for
// cell; the write itself reads them through ArrowRows and copies nothing.
void append_rows(const BatchCells& batch, int64_t from, int64_t to, uint64_t bytes,
                 capsule::CellTable& out);

// One checked array of a table and the view of its cells, shared by the
// capsules whose rows it holds. Its owner releases it (with the
// interpreter lock held where the producer needs it).
struct HeldBatch {
  OwnedArray array;
  BatchCells cells;
};

// Rows of checked arrays as a capsule's rows, read where the producer's
// buffers hold them: a seal encodes each cell from its Arrow buffer (a
// typed cell's text made as its row is read), so the table is never copied
// into a CellTable. The rows are those append_rows gives for the same
// ranges, cell for cell and span tag for span tag: a null cell is empty
// with the null marker over 0..0.
class ArrowRows final : public capsule::RowSource {
 public:
  ArrowRows();
  // Rows [from, to) of `held`, after the rows added before; their cells
  // hold `bytes` bytes at most (row_bytes summed). Each row's encoded size
  // is kept (when no column is typed: a typed cell's text is made only as
  // the row is written), and its null cells counted, in one pass over the
  // rows' offsets and validity (a block of rows and a column at a time), in
  // stretches side by side on `runner`.
  void add(std::shared_ptr<const HeldBatch> held, int64_t from, int64_t to, uint64_t bytes,
           const capsule::Runner& runner = {});

  size_t rows() const override { return rows_; }
  uint64_t cells() const override { return rows_ * width_; }
  uint64_t data_bytes() const override { return bytes_; }
  const capsule::TagList& tags() const override { return tags_; }
  std::vector<std::pair<uint32_t, uint64_t>> span_tag_counts() const override;
  void row(size_t r, capsule::SourceRow& out) const override;
  bool encode_row(size_t r, uint8_t* out, capsule::SourceRow& scratch) const override;
  std::span<const uint64_t> row_sizes() const override {
    return sized_ && sizes_.size() == rows_ ? std::span<const uint64_t>(sizes_)
                                            : std::span<const uint64_t>();
  }

 private:
  struct Segment {
    std::shared_ptr<const HeldBatch> held;
    int64_t from = 0;     // the array's row of this segment's first row
    size_t first = 0;     // this source's row of it
  };
  // The segment that holds row r; `hint` is where the last row was found.
  const Segment& segment_of(size_t r, size_t& hint) const;
  std::vector<Segment> segments_;
  size_t rows_ = 0;
  size_t width_ = 0;
  uint64_t bytes_ = 0;
  uint64_t nulls_ = 0;
  capsule::TagList tags_;  // the null marker, id 0
  capsule::CellSpan null_span_{};
  bool sized_ = true;  // every row's encoded size is in sizes_
  std::vector<uint64_t> sizes_;
  std::vector<uint8_t> null_cell_;  // the encoding of a null cell
};

// The rows of a read as one record batch: a column per data column, typed
// by read_type (a String or Binary column whose bytes pass 2 GiB comes back
// in its large form), and with `span_tags` after each data column
// "<name>.span_tags", a list per row of
//   struct<name: string, tag_type: int32, value: string, source: string,
//          hook_version: string, start: uint64, end: uint64>
// (tag_type in the column and span coding, hook_version
// "major.mid.minor"). Returns the batch's struct schema. The data columns
// are filled through `runner`, whole stretches of rows at a time.
//
// A returned empty cell with the null marker (the read kept it; no other
// span tag shows it) is null. A typed column's cells are parsed back from
// their texts: a cell with a redacted stretch, and an empty one, is null;
// a text that is no value of the column's type fails the build with the
// message returned (the column, the row and the type named; the row counted
// from `row_base`, the rows of the table before this batch).
std::optional<std::string> batch_from_read(const session::SessionCapsule::ReadResult& result,
                                           bool span_tags, const capsule::Runner& runner,
                                           OwnedSchema& schema, OwnedArray& batch,
                                           uint64_t row_base = 0);

}  // namespace virelantix::binding::arrow
