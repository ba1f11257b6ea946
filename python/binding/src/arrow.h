#pragma once

// Tables in Arrow's C data interface (arrow_abi.h): owners of the three
// structs, the checks every imported table passes before a cell is read, and
// arrays built here for export. No Python: the interpreter side (the
// PyCapsule protocol, the stream class) is in arrow_py.h.
//
// A table is a struct array (a record batch) whose children are its
// columns; a stream yields such arrays one by one under one struct schema.
// The columns the engine seals are byte strings, in six layouts:
//
//   format  type          buffers
//   "u"     string        validity, int32 offsets[n+1], data
//   "U"     large_string  validity, int64 offsets[n+1], data
//   "z"     binary        as "u"
//   "Z"     large_binary  as "U"
//   "vu"    string_view   validity, views[n] (16 bytes each), data buffers...,
//   "vz"    binary_view   int64 sizes of the data buffers
//
// A view is int32 length, then for length <= 12 the bytes inline (padded
// with zeros), else a 4-byte prefix, int32 buffer index and int32 offset.
// Every offset is counted in elements from the array's own `offset`.
//
// Columns of the other types arrow_typed.h names (booleans, numbers,
// decimals, dates, times, timestamps, durations, null) are sealed as the
// canonical texts of their cells: validity and one buffer of fixed-width
// values (bits for bool; no buffer at all for null). A cell of any column
// may be null.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "arrow_abi.h"
#include "arrow_typed.h"
#include "base/default_init.h"
#include "base/kept_blocks.h"
#include "base/result.h"
#include "capsule/parallel.h"

namespace virelantix::binding::arrow {

enum class CellType { String, LargeString, StringView, Binary, LargeBinary, BinaryView };

// Arrow's name of the type ("large_string"), kept in a column tag so that a
// read gives the column back with its type.
std::string_view type_name(CellType type);
std::optional<CellType> type_from_name(std::string_view name);
// The format string of the C data interface ("U").
const char* type_format(CellType type);
bool is_text(CellType type);

// Why an Arrow input is refused. `type_error`: the caller's table does not
// fit (a column of another type, a column name that is not text), raised as
// TypeError; otherwise ValueError (a null cell, an array that breaks the
// format's rules) or, with `producer`, the engine's Error (the producer's
// own callback failed).
struct Fault {
  enum class Class { Type, Value, Producer };
  Class error_class;
  std::string message;
};
template <class T>
using Result = base::Result<T, Fault>;

// ---------------------------------------------------------------- owners

// Each owns one struct (released when `release` is set) and moves like a
// unique_ptr. `get()` gives the struct to fill (an out-parameter of a
// producer callback) or to read.
template <class S>
class Owned {
 public:
  Owned() { s_.release = nullptr; }
  explicit Owned(S& moved_from) : s_(moved_from) { moved_from.release = nullptr; }
  Owned(Owned&& other) noexcept : s_(other.s_) { other.s_.release = nullptr; }
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      s_ = other.s_;
      other.s_.release = nullptr;
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  void reset() {
    if (s_.release != nullptr) s_.release(&s_);
    s_.release = nullptr;
  }
  bool released() const { return s_.release == nullptr; }
  S* get() { return &s_; }
  const S& operator*() const { return s_; }
  // Hands the struct over to `out` (a consumer's struct), leaving this
  // released.
  void move_to(S* out) {
    *out = s_;
    s_.release = nullptr;
  }

 private:
  S s_;
};
using OwnedSchema = Owned<ArrowSchema>;
using OwnedArray = Owned<ArrowArray>;
using OwnedStream = Owned<ArrowArrayStream>;

// ---------------------------------------------------------------- import

struct ColumnSchema {
  std::string name;
  CellType type;  // String for a typed column: its cells are sealed as text
  std::optional<TypedType> typed = std::nullopt;
};

// Buffers whose sizes the producer's own objects state (the buffers of a
// pyarrow table or record batch), against which the extents an array's
// offsets and views claim are checked. An exported buffer is one of the
// table's buffers or a fresh one that no live buffer holds, so a buffer
// that starts inside known ones ends no later than the furthest of them.
class KnownBuffers {
 public:
  void add(const void* start, uint64_t size);
  // Orders what was added; called once, after the last add.
  void seal();
  // The furthest end of the known buffers that hold `p`, or null when none
  // does.
  const uint8_t* end_of(const void* p) const;

 private:
  struct Region {
    uintptr_t start;
    uintptr_t end;  // after seal: the furthest end of this and every region before
  };
  std::vector<Region> regions_;
};

// The columns of a table's struct schema. Refused: a schema that is not a
// struct, a column name that is null or not UTF-8, a column of any other
// type (its type named, with the advice to cast), a dictionary-encoded
// column. Everything is read through the schema's pointers, which the
// producer guarantees while the schema lives; the column count is checked
// first, against the machine's memory and the mapped pages of its table.
Result<std::vector<ColumnSchema>> table_columns(const ArrowSchema& schema);

// One column of one checked batch: cell i (0 <= i < rows) read from the
// array's buffers without copying.
struct ColumnCells {
  CellType type = CellType::Binary;
  int64_t first = 0;  // element index of row 0 in the buffers
  const void* offsets = nullptr;
  const uint8_t* data = nullptr;
  const uint8_t* views = nullptr;
  const void* const* view_data = nullptr;  // the array's data buffers
  const uint8_t* validity = nullptr;       // null: no null cell
  std::optional<TypedCells> typed;         // a typed column's values

  // The bytes of a cell of a string or binary column (empty when null).
  std::span<const uint8_t> cell(int64_t row) const;
  bool is_null(int64_t row) const {
    if (typed) return typed->is_null(row);
    if (validity == nullptr) return false;
    const int64_t i = first + row;
    return ((validity[i >> 3] >> (i & 7)) & 1) == 0;
  }
};

struct BatchCells {
  int64_t rows = 0;
  std::vector<ColumnCells> columns;
};

// Checks one struct array of the table against its columns and returns the
// view through which its cells are read. Checked: the counts of buffers
// and children, lengths and offsets (non-negative, no overflow, children as
// long as the struct), the presence of every buffer that holds something,
// offsets non-decreasing from a non-negative start, every view inside its
// data buffer, the null counts, and the cells of text columns as UTF-8: a
// null row of the struct, a null cell or a cell of a text column that is
// not UTF-8 is refused naming the column and the row, counted from
// `row_base` (the rows of the batches before).
//
// The interface states no buffer's size but a view's data buffers'. So
// every stretch of the producer's memory that the counts, lengths and
// offsets claim is checked before a byte of it is read: against a buffer
// of `known` that holds it, else against the machine's memory (RAM and
// swap) and the process's mapped pages. A claim that fails is refused
// naming the column; no count the producer states sizes an allocation.
// Without known sizes, a stretch that runs on into other mapped memory
// (the producer's heap) or into pages mapped without read access cannot be
// told from a true one.
//
// The columns, and the text columns' cells in stretches of rows, are
// checked side by side on `runner`; the fault reported is the first in
// column order, then in row order, as one check column after column finds.
Result<BatchCells> check_batch(const ArrowArray& array, const std::vector<ColumnSchema>& columns,
                               int64_t row_base, const KnownBuffers& known,
                               const capsule::Runner& runner = {});

// ---------------------------------------------------------------- export

// Sizes a buffer without writing its bytes: an exported buffer is written
// once, by whoever fills it, and a zeroing pass first would touch every
// fresh page a second time, on one thread. A large one takes the pages of
// one that a consumer has released (see kept_blocks.h).
using Buffer = std::vector<uint8_t, base::KeptInit<uint8_t>>;

// Copies a cell of `n` bytes. Most cells are short: up to 64 bytes they
// are copied inline by two overlapping moves of a fixed width, which read
// and write only within the cell, instead of through a call.
inline void copy_cell(uint8_t* to, const uint8_t* from, size_t n) {
  if (n > 64) {
    std::memcpy(to, from, n);
  } else if (n >= 32) {
    std::memcpy(to, from, 32);
    std::memcpy(to + n - 32, from + n - 32, 32);
  } else if (n >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// A column of byte strings under construction, written into buffers that
// the exported array owns.
class ColumnBuilder {
 public:
  // `total` is the sum of the cells' lengths, known beforehand, so that
  // every buffer is allocated once. A String or Binary column whose bytes
  // do not fit 32-bit offsets is built as its large form instead.
  ColumnBuilder(CellType type, int64_t rows, uint64_t total);
  // The next row's cell.
  void add(std::span<const uint8_t> cell);
  // Whether put may be used: the offset layouts (not the views).
  bool fills_by_row() const {
    return type_ != CellType::StringView && type_ != CellType::BinaryView;
  }
  // Cell `row`, whose bytes start at byte `at` of the column's data: the
  // cells before it take exactly `at` bytes. Rows may be put in any order
  // and from several threads at once, each row once; every row is put (or
  // added) before finish. A cell that would pass `total` throws
  // std::out_of_range and writes nothing.
  void put(int64_t row, uint64_t at, std::span<const uint8_t> cell) {
    if (row < 0 || row >= rows_ || at > data_.size() || cell.size() > data_.size() - at) {
      throw std::out_of_range("a cell outside its column's buffers");
    }
    copy_cell(data_.data() + at, cell.data(), cell.size());
    const uint64_t end = at + cell.size();
    const auto i = static_cast<size_t>(row);
    if (type_ == CellType::String || type_ == CellType::Binary) {
      const auto end32 = static_cast<int32_t>(end);
      std::memcpy(offsets_.data() + (i + 1) * 4, &end32, 4);
    } else {
      const auto end64 = static_cast<int64_t>(end);
      std::memcpy(offsets_.data() + (i + 1) * 8, &end64, 8);
    }
  }
  CellType type() const { return type_; }
  // The buffers put writes, for a caller that fills runs of rows itself
  // under put's rules (the offset layouts only): `data` holds `size` bytes,
  // and row i's cell ends at offset i + 1 of `offsets`, 8 bytes wide when
  // `wide`, else 4.
  struct Target {
    uint8_t* data = nullptr;
    uint64_t size = 0;
    uint8_t* offsets = nullptr;
    bool wide = false;
  };
  Target target() {
    return Target{data_.data(), data_.size(), offsets_.data(),
                  type_ != CellType::String && type_ != CellType::Binary};
  }
  int64_t rows() const { return rows_; }
  // Row `row` is null: its cell is put (or added) empty. From several
  // threads at once, as put; each row's flag is a byte of its own until
  // finish packs them.
  void set_null(int64_t row) {
    if (nulls_.empty()) nulls_.assign(static_cast<size_t>(rows_), 0);
    nulls_[static_cast<size_t>(row)] = 1;
  }
  // Makes room for set_null from several threads (set_null makes it on
  // first use otherwise).
  void expect_nulls() {
    if (nulls_.empty()) nulls_.assign(static_cast<size_t>(rows_), 0);
  }
  // The finished array (length `rows`, the rows set null null) and its
  // schema.
  void finish(const std::string& name, OwnedArray& array, OwnedSchema& schema);

 private:
  CellType type_;
  int64_t rows_;
  int64_t next_ = 0;
  uint64_t end_ = 0;  // bytes of the cells added so far (add)
  Buffer offsets_;
  Buffer data_;
  Buffer views_;
  std::vector<Buffer> view_data_;
  uint64_t unplaced_ = 0;  // bytes of the cells not added yet, at most (views)
  std::vector<uint8_t> nulls_;  // one byte per row, or empty: no null
};

// A list column of records, built by its caller: `offsets` (int32, rows +
// 1) index the rows of the struct array `items` described by
// `item_schema`.
void finish_list(const std::string& name, std::vector<int32_t> offsets, OwnedArray items,
                 OwnedSchema item_schema, OwnedArray& array, OwnedSchema& schema);

// A struct array of the given children (all of length `rows`, no nulls)
// and its schema named `name`; the children are taken over.
// A typed column of a read, finished from its builder.
void finish_typed(const std::string& name, TypedBuilder& builder, OwnedArray& array,
                  OwnedSchema& schema);

void finish_struct(const std::string& name, int64_t rows, std::vector<OwnedArray> children,
                   std::vector<OwnedSchema> child_schemas, OwnedArray& array, OwnedSchema& schema);

// A fixed-width column without nulls: int32 ("i") or uint64 ("L").
void finish_int32(const std::string& name, std::vector<int32_t> values, OwnedArray& array,
                  OwnedSchema& schema);
void finish_uint64(const std::string& name, std::vector<uint64_t> values, OwnedArray& array,
                   OwnedSchema& schema);

// Batches of one table built one by one (struct arrays of the same columns,
// built here, with their schemas) given one schema: a String or Binary
// column that some batch gives in its large form, or whose bytes in all
// the batches together pass `limit` (what 32-bit offsets hold), takes its
// large form in every batch (its offsets widened; its data stays where it
// is). `schema` gets the batches' schema; `schemas` is used up.
void unify_batches(std::vector<OwnedArray>& batches, std::vector<OwnedSchema>& schemas,
                   OwnedSchema& schema,
                   uint64_t limit = static_cast<uint64_t>(INT32_MAX));

// A stream that yields `batches` in order under `schema` and then the end;
// it owns them until a consumer takes them.
void make_stream(OwnedSchema schema, std::vector<OwnedArray> batches, OwnedStream& stream);

}  // namespace virelantix::binding::arrow
