#include "arrow_rows.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "base/debug_str.h"
#include "session/tagging.h"

namespace virelantix::binding::arrow {
namespace {

constexpr std::string_view kSpanTagsSuffix = ".span_tags";
// The fewest rows a thread takes at once when a read's columns are filled
// or a write's rows are sized.
constexpr size_t kStretchRows = 16384;
// The bytes of cells that rows larger than usual give a read's stretch: a
// capsule of 1 KiB cells holds too few rows for a stretch of kStretchRows
// per thread.
constexpr uint64_t kStretchBytes = uint64_t{1} << 20;
// The tag is the engine's own, given outside any hook.
constexpr std::string_view kArrowTypeSource = "virelantix_engine";

// ColumnCells::cell with the offset layouts read here, inline: the write
// reads every cell this way, the view layouts through the call.
inline std::span<const uint8_t> cell_of(const ColumnCells& column, int64_t row) {
  const int64_t i = column.first + row;
  switch (column.type) {
    case CellType::String:
    case CellType::Binary: {
      const auto* off = static_cast<const int32_t*>(column.offsets);
      return {column.data + off[i], static_cast<size_t>(off[i + 1] - off[i])};
    }
    case CellType::LargeString:
    case CellType::LargeBinary: {
      const auto* off = static_cast<const int64_t*>(column.offsets);
      return {column.data + off[i], static_cast<size_t>(off[i + 1] - off[i])};
    }
    default:
      return column.cell(row);
  }
}

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The cell of column `c` in row `r`, if the row has one.
std::optional<size_t> cell_at(const capsule::CellTable& cells, size_t r, size_t c) {
  if (c >= cells.row_width(r)) return std::nullopt;
  return cells.row_begin(r) + c;
}

// The list<struct<...>> column of the span tags of column `c`. The texts of
// each distinct tag are made once.
void span_tags_column(const capsule::CellTable& cells, size_t c, const std::string& name,
                      const std::vector<uint8_t>& markers, OwnedArray& array,
                      OwnedSchema& schema) {
  const size_t rows = cells.rows();
  const capsule::TagList& list = cells.tags();
  std::vector<int32_t> offsets;
  offsets.reserve(rows + 1);
  offsets.push_back(0);
  std::vector<const capsule::CellSpan*> spans;
  std::vector<std::string> versions(list.size());
  std::vector<bool> versioned(list.size(), false);
  uint64_t text_bytes[4] = {0, 0, 0, 0};
  for (size_t r = 0; r < rows; ++r) {
    if (auto cell = cell_at(cells, r, c)) {
      for (const capsule::CellSpan& span : cells.spans(*cell)) {
        if (markers[span.tag] != 0) continue;
        spans.push_back(&span);
        const capsule::CapsuleTag& tag = list[span.tag];
        if (!versioned[span.tag]) {
          versions[span.tag] = session::hook_version_text(tag.hook_version);
          versioned[span.tag] = true;
        }
        text_bytes[0] += tag.name.size();
        text_bytes[1] += tag.value.size();
        text_bytes[2] += tag.source.size();
        text_bytes[3] += versions[span.tag].size();
      }
    }
    offsets.push_back(static_cast<int32_t>(spans.size()));
  }
  const auto n = static_cast<int64_t>(spans.size());
  ColumnBuilder names(CellType::String, n, text_bytes[0]);
  ColumnBuilder values(CellType::String, n, text_bytes[1]);
  ColumnBuilder sources(CellType::String, n, text_bytes[2]);
  ColumnBuilder hook_versions(CellType::String, n, text_bytes[3]);
  std::vector<int32_t> types;
  std::vector<uint64_t> starts, ends;
  types.reserve(spans.size());
  starts.reserve(spans.size());
  ends.reserve(spans.size());
  for (const capsule::CellSpan* span : spans) {
    const capsule::CapsuleTag& tag = list[span->tag];
    names.add(bytes_of(tag.name));
    values.add(bytes_of(tag.value));
    sources.add(bytes_of(tag.source));
    hook_versions.add(bytes_of(versions[span->tag]));
    types.push_back(static_cast<int32_t>(tag.tag_type));
    starts.push_back(span->start);
    ends.push_back(span->end);
  }
  std::vector<OwnedArray> fields(7);
  std::vector<OwnedSchema> field_schemas(7);
  names.finish("name", fields[0], field_schemas[0]);
  finish_int32("tag_type", std::move(types), fields[1], field_schemas[1]);
  values.finish("value", fields[2], field_schemas[2]);
  sources.finish("source", fields[3], field_schemas[3]);
  hook_versions.finish("hook_version", fields[4], field_schemas[4]);
  finish_uint64("start", std::move(starts), fields[5], field_schemas[5]);
  finish_uint64("end", std::move(ends), fields[6], field_schemas[6]);
  OwnedArray items;
  OwnedSchema item_schema;
  finish_struct("item", n, std::move(fields), std::move(field_schemas), items, item_schema);
  finish_list(name, std::move(offsets), std::move(items), std::move(item_schema), array, schema);
}

// `n` zeroed values a thread works on alone: they share no cache line with
// what another thread may write.
template <class T>
class Padded {
 public:
  explicit Padded(size_t n) : values_(n + 2 * kPad, T{}), n_(n) {}
  T& operator[](size_t i) { return values_[kPad + i]; }
  T* begin() { return values_.data() + kPad; }
  T* end() { return begin() + n_; }

 private:
  static constexpr size_t kPad = (64 + sizeof(T) - 1) / sizeof(T);
  std::vector<T> values_;
  size_t n_;
};

// The rows of a read cut into stretches, which the passes over them give
// their threads whole: about four per thread, each of at least kStretchRows
// rows or, where rows are large, of rows holding about kStretchBytes.
struct Stretches {
  Stretches(size_t rows, uint64_t bytes, const capsule::Runner& runner)
      : rows(rows),
        length(std::max<size_t>(least_rows(rows, bytes),
                                rows / (std::max<size_t>(runner.width, 1) * 4))),
        count(rows == 0 ? 0 : (rows + length - 1) / length) {}
  static size_t least_rows(size_t rows, uint64_t bytes) {
    if (bytes == 0) return kStretchRows;
    return static_cast<size_t>(
        std::clamp<uint64_t>(kStretchBytes * static_cast<uint64_t>(rows) / bytes, 1, kStretchRows));
  }
  size_t first(size_t k) const { return k * length; }
  size_t end(size_t k) const { return std::min(rows, first(k) + length); }

  size_t rows;
  size_t length;
  size_t count;
};

// Where each stretch starts writing in each column's data: the returned
// at[k * width + c] holds the bytes of column c in the stretches before k.
// One pass, stretches side by side, counts the bytes of each; `totals`
// gets each column's bytes.
std::vector<uint64_t> stretch_starts(const capsule::CellTable& cells, size_t width,
                                     const Stretches& stretches, const capsule::Runner& runner,
                                     std::vector<uint64_t>& totals) {
  std::vector<uint64_t> at(stretches.count * width, 0);
  runner(stretches.count, [&](size_t k) {
    // Counted apart and stored once: the counts of neighbouring stretches
    // share cache lines of `at`, which threads adding to them cell by cell
    // would pass back and forth.
    Padded<uint64_t> mine(width);
    for (size_t r = stretches.first(k), end = stretches.end(k); r < end; ++r) {
      const size_t begin = cells.row_begin(r);
      const size_t present = std::min(cells.row_width(r), width);
      for (size_t c = 0; c < present; ++c) mine[c] += cells.data(begin + c).size();
    }
    std::copy(mine.begin(), mine.end(), at.begin() + static_cast<ptrdiff_t>(k * width));
  });
  totals.assign(width, 0);
  for (size_t k = 0; k < stretches.count; ++k) {
    for (size_t c = 0; c < width; ++c) {
      const uint64_t bytes = at[k * width + c];
      at[k * width + c] = totals[c];
      totals[c] += bytes;
    }
  }
  return at;
}

// The cell of column `c` in row `r`, empty when the row has none.
std::span<const uint8_t> cell_or_empty(const capsule::CellTable& cells, size_t r, size_t c) {
  auto cell = cell_at(cells, r, c);
  return cell ? cells.data(*cell) : std::span<const uint8_t>();
}

// Which tags of a read's list are the null marker, and whether any is.
struct Markers {
  explicit Markers(const capsule::CellTable& cells) : of(cells.tags().size(), 0) {
    const auto& tags = cells.tags().tags();
    for (size_t i = 0; i < tags.size(); ++i) {
      if (is_null_marker(tags[i])) of[i] = 1;
    }
    any = std::find(of.begin(), of.end(), 1) != of.end();
  }
  // Whether the cell is null: empty, with the marker.
  bool null(const capsule::CellTable& cells, size_t cell) const {
    if (!any || !cells.data(cell).empty()) return false;
    for (const capsule::CellSpan& span : cells.spans(cell)) {
      if (of[span.tag] != 0) return true;
    }
    return false;
  }
  std::vector<uint8_t> of;  // by tag id
  bool any = false;
};

// A column of a read under construction: a typed one, or one of bytes.
struct ReadColumn {
  std::unique_ptr<ColumnBuilder> bytes;
  std::unique_ptr<TypedBuilder> typed;
};

// The first typed text of a read that is no value of its column's type,
// in row then column order, whatever order the cells were looked at in
// (stretches are filled side by side, a block column after column).
class Broken {
 public:
  void note(size_t row, size_t column, std::span<const uint8_t> text) {
    std::lock_guard lock(mutex_);
    if (found_ && (row > row_ || (row == row_ && column >= column_))) return;
    found_ = true;
    row_ = row;
    column_ = column;
    text_.assign(text.begin(), text.end());
  }
  // Rows are named counting from `row_base` (the rows of a table before
  // this batch's).
  std::optional<std::string> message(const std::vector<capsule::Column>& columns,
                                     const std::vector<ReadColumn>& built,
                                     uint64_t row_base) const {
    if (!found_) return std::nullopt;
    return "column " + base::debug_str(columns[column_].name) + " holds " +
           base::debug_str_within(std::string_view(reinterpret_cast<const char*>(text_.data()),
                                                   text_.size()),
                                  120) +
           " at row " + std::to_string(row_base + row_) + ", which is no " +
           typed_name(built[column_].typed->type()) +
           " text: the bundle's cells do not match its column's type tag";
  }

 private:
  std::mutex mutex_;
  bool found_ = false;
  size_t row_ = 0, column_ = 0;
  std::vector<uint8_t> text_;
};

// A typed cell's text as a value of its column: a redacted text, which no
// type's canonical texts contain, and an empty one are null.
void put_typed(TypedBuilder& builder, size_t r, size_t c, std::span<const uint8_t> cell,
               Broken& broken) {
  const std::string_view text(reinterpret_cast<const char*>(cell.data()), cell.size());
  if (text.empty() || text.find(session::kRedactionMarker) != std::string_view::npos) return;
  if (!builder.put(static_cast<int64_t>(r), text)) broken.note(r, c, cell);
}

// A stretch is filled a block of rows at a time. A block's cells are
// gathered row after row (the table's cell records are read in order, and
// the bytes they point at fetched) into places that stay in the first-level
// cache; then each column's cells of the block are copied in one run, with
// its buffers and write position in registers (filled row after row, every
// byte stored could alias them and they would be loaded again for every
// cell). A block holds at most kBlockRows rows and, for a wide table, about
// kBlockCells cells.
constexpr size_t kBlockRows = 128;
constexpr size_t kBlockCells = 2048;

// Where a cell's bytes lie, as a block gathers it.
struct Place {
  const uint8_t* data;
  uint64_t size;
};

// A column filled by row: its builder when it is one of the offset layouts
// (with where its cells go), or its typed builder (a column of the view
// layouts has neither: filled afterwards).
struct ByRow {
  ColumnBuilder* bytes = nullptr;
  ColumnBuilder::Target target;
  TypedBuilder* typed = nullptr;
};

// Copies `n` cells from `places` into `target`, the first being row `row`
// and starting at byte `at`; returns the byte after the last. A cell that
// would pass the data buffer throws (as put) before anything of it is
// written.
template <class Offset>
uint64_t copy_run(const ColumnBuilder::Target& target, size_t row, const Place* places,
                  size_t n, uint64_t at) {
  uint8_t* const data = target.data;
  const uint64_t size = target.size;
  uint8_t* const offsets = target.offsets + (row + 1) * sizeof(Offset);
  if (at > size) throw std::out_of_range("a cell outside its column's buffers");
  for (size_t i = 0; i < n; ++i) {
    const Place place = places[i];
    if (place.size > size - at) throw std::out_of_range("a cell outside its column's buffers");
    copy_cell(data + at, place.data, place.size);
    at += place.size;
    const auto end = static_cast<Offset>(at);
    std::memcpy(offsets + i * sizeof(Offset), &end, sizeof(Offset));
  }
  return at;
}

// Rows [first, end) of the columns filled by row, a block at a time: each
// cell's bytes go to where `next` says its column's stretch has got to.
// With `kNulls` false no cell is null, which spares a look at every cell's
// span tags.
template <bool kNulls>
void fill_stretch(const capsule::CellTable& cells, size_t first, size_t end, uint64_t* next,
                  const Markers& markers, std::span<const ByRow> columns, Broken& broken) {
  const size_t width = columns.size();
  const size_t block = std::clamp<size_t>(kBlockCells / std::max<size_t>(width, 1), 8, kBlockRows);
  std::vector<Place> places(width * block);
  std::vector<uint8_t> nulls(kNulls ? width * block : 0);
  for (size_t b = first; b < end; b += block) {
    const size_t n = std::min(block, end - b);
    for (size_t i = 0; i < n; ++i) {
      const size_t begin = cells.row_begin(b + i);
      const size_t present = std::min(cells.row_width(b + i), width);
      for (size_t c = 0; c < width; ++c) {
        Place& place = places[c * block + i];
        if (c < present) {
          const auto cell = cells.data(begin + c);
          place = Place{cell.data(), cell.size()};
          // The bytes are copied column after column: bring them in now,
          // while the rows are read in order.
          __builtin_prefetch(cell.data());
          if constexpr (kNulls) nulls[c * block + i] = markers.null(cells, begin + c) ? 1 : 0;
        } else {
          place = Place{nullptr, 0};
          if constexpr (kNulls) nulls[c * block + i] = 0;
        }
      }
    }
    for (size_t c = 0; c < width; ++c) {
      const ByRow& column = columns[c];
      const Place* run = places.data() + c * block;
      if (column.bytes != nullptr) {
        if constexpr (kNulls) {
          for (size_t i = 0; i < n; ++i) {
            if (nulls[c * block + i] != 0) column.bytes->set_null(static_cast<int64_t>(b + i));
          }
        }
        next[c] = column.target.wide ? copy_run<int64_t>(column.target, b, run, n, next[c])
                                     : copy_run<int32_t>(column.target, b, run, n, next[c]);
      } else if (column.typed != nullptr) {
        for (size_t i = 0; i < n; ++i) {
          if (kNulls && nulls[c * block + i] != 0) continue;
          put_typed(*column.typed, b + i, c, {run[i].data, static_cast<size_t>(run[i].size)},
                    broken);
        }
      }
    }
  }
}

// Fills the columns: the typed ones and those of the offset layouts a
// stretch at a time, side by side (the latter from where stretch_starts
// says each begins: `at`, used up); those of the view layouts, which place
// their bytes as they come, row after row, each column on a thread.
void fill_columns(const capsule::CellTable& cells, const Stretches& stretches,
                  const capsule::Runner& runner, std::vector<uint64_t> at, const Markers& markers,
                  std::vector<ReadColumn>& columns, Broken& broken) {
  const size_t width = columns.size();
  std::vector<ByRow> by_row(width);
  for (size_t c = 0; c < width; ++c) {
    if (columns[c].typed) {
      by_row[c].typed = columns[c].typed.get();
    } else if (columns[c].bytes->fills_by_row()) {
      by_row[c].bytes = columns[c].bytes.get();
      by_row[c].target = columns[c].bytes->target();
      // Every row of the stretches is one of the column's.
      if (columns[c].bytes->rows() != static_cast<int64_t>(stretches.rows)) {
        throw std::out_of_range("a cell outside its column's buffers");
      }
    }
    if (markers.any && columns[c].bytes) columns[c].bytes->expect_nulls();
  }
  runner(stretches.count, [&](size_t k) {
    // Where the stretch has got to in each column, apart from the others'
    // (see stretch_starts).
    Padded<uint64_t> next(width);
    std::copy_n(at.begin() + static_cast<ptrdiff_t>(k * width), width, next.begin());
    if (markers.any) {
      fill_stretch<true>(cells, stretches.first(k), stretches.end(k), next.begin(), markers,
                         by_row, broken);
    } else {
      fill_stretch<false>(cells, stretches.first(k), stretches.end(k), next.begin(), markers,
                          by_row, broken);
    }
  });
  std::vector<size_t> viewed;
  for (size_t c = 0; c < width; ++c) {
    if (columns[c].bytes && !columns[c].bytes->fills_by_row()) viewed.push_back(c);
  }
  runner(viewed.size(), [&](size_t k) {
    const size_t c = viewed[k];
    ColumnBuilder& builder = *columns[c].bytes;
    for (size_t r = 0; r < stretches.rows; ++r) {
      auto cell = cell_at(cells, r, c);
      if (cell && markers.null(cells, *cell)) builder.set_null(static_cast<int64_t>(r));
      builder.add(cell_or_empty(cells, r, c));
    }
  });
}

}  // namespace

std::string arrow_type_tag_name() {
  return std::string(session::RESERVED_TAG_PREFIX) + "/arrow-type";
}

capsule::CapsuleTag arrow_type_tag(const ColumnSchema& column) {
  return capsule::CapsuleTag{
      arrow_type_tag_name(), capsule::TagType::String,
      column.typed ? typed_name(*column.typed) : std::string(type_name(column.type)),
      std::string(kArrowTypeSource), {1, 0, 0}};
}

ReadType read_type(const capsule::Column& column) {
  const std::string name = arrow_type_tag_name();
  for (const auto& tag : column.tags) {
    if (tag.name != name) continue;
    if (auto type = type_from_name(tag.value)) return ReadType{*type, std::nullopt};
    if (auto typed = typed_from_name(tag.value)) return ReadType{CellType::String, std::move(typed)};
  }
  return ReadType{};
}

std::vector<capsule::CapsuleTag> tags_without_type(const std::vector<capsule::CapsuleTag>& tags) {
  const std::string name = arrow_type_tag_name();
  std::vector<capsule::CapsuleTag> out;
  for (const auto& tag : tags) {
    if (tag.name != name) out.push_back(tag);
  }
  return out;
}

uint64_t row_bytes(const BatchCells& batch, int64_t row) {
  uint64_t n = 0;
  for (const auto& column : batch.columns) {
    if (column.typed) {
      n += max_text_length(column.typed->type);
    } else {
      n += cell_of(column, row).size();
    }
  }
  return n;
}

int64_t take_rows(const BatchCells& batch, int64_t from, uint64_t per_row, uint64_t limit,
                  uint64_t& held, uint64_t& bytes) {
  // Each row adds at least per_row (> 0 with a column), so what the rows
  // [from, end) add rises with `end`: the end is the first row after which
  // `held` reaches `limit`. The bytes of rows [from, end) of an offsets
  // column are the distance of two offsets, a typed cell's the same for
  // every row.
  uint64_t fixed = per_row;
  bool offsets = true;
  for (const auto& column : batch.columns) {
    if (column.typed) {
      fixed += max_text_length(column.typed->type);
    } else if (column.type == CellType::StringView || column.type == CellType::BinaryView) {
      offsets = false;
    }
  }
  int64_t end = from;
  if (!offsets || fixed == 0) {
    while (end < batch.rows && held < limit) {
      const uint64_t row = row_bytes(batch, end);
      bytes += row;
      held += row + per_row;
      ++end;
    }
    return end;
  }
  // The bytes of the cells of rows [from, to), every column's.
  const auto span_bytes = [&](int64_t to) {
    uint64_t n = 0;
    for (const auto& column : batch.columns) {
      if (column.typed) continue;
      const int64_t a = column.first + from, b = column.first + to;
      if (column.type == CellType::String || column.type == CellType::Binary) {
        const auto* off = static_cast<const int32_t*>(column.offsets);
        n += static_cast<uint64_t>(off[b] - off[a]);
      } else {
        const auto* off = static_cast<const int64_t*>(column.offsets);
        n += static_cast<uint64_t>(off[b] - off[a]);
      }
    }
    return n;
  };
  const auto adds = [&](int64_t to) {
    return span_bytes(to) + static_cast<uint64_t>(to - from) * fixed;
  };
  if (held >= limit || from == batch.rows) return from;
  // The first `to` in (from, rows] with held + adds(to) >= limit, else rows.
  int64_t lo = from + 1, hi = batch.rows;
  if (held + adds(hi) < limit) {
    end = hi;
  } else {
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (held + adds(mid) >= limit) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    end = lo;
  }
  const uint64_t cells = span_bytes(end);
  bytes += cells + static_cast<uint64_t>(end - from) * (fixed - per_row);
  held += cells + static_cast<uint64_t>(end - from) * fixed;
  return end;
}

void append_rows(const BatchCells& batch, int64_t from, int64_t to, uint64_t bytes,
                 capsule::CellTable& out) {
  const auto count = static_cast<size_t>(to - from);
  out.reserve(count, count * batch.columns.size(), bytes, 0);
  std::optional<uint32_t> marker;
  char text[kMaxTypedText];
  for (int64_t r = from; r < to; ++r) {
    out.begin_row();
    for (const auto& column : batch.columns) {
      if (column.is_null(r)) {
        out.add_cell({});
        if (!marker) marker = out.tags().intern(null_marker_tag());
        out.add_span(*marker, 0, 0);
      } else if (column.typed) {
        // check_batch found a text for every value.
        const size_t n = column.typed->text(r, text).value_or(0);
        out.add_cell({reinterpret_cast<const uint8_t*>(text), n});
      } else {
        out.add_cell(column.cell(r));
      }
    }
  }
}

namespace {

// The length of a CBOR item's head for argument v.
constexpr uint64_t head_size(uint64_t v) {
  return v < 24 ? 1 : v <= 0xFF ? 2 : v <= 0xFFFF ? 3 : v <= 0xFFFFFFFFull ? 5 : 9;
}

// Adds to encoded[j] the size of the element record of the cell of row
// first + j of `column` (j < n), a null cell's `null_size`; returns the
// nulls. A typed cell's size is known only once its text is made: only its
// nulls count.
uint64_t add_cell_sizes(const ColumnCells& column, int64_t first, size_t n, uint64_t null_size,
                        uint64_t* encoded) {
  // The element record of a cell of L bytes without span tags is
  // [h'<L bytes>', []]: 1 + head(L) + L + 1 bytes.
  const auto add = [&](const auto* off) {
    off += column.first + first;
    if (column.validity == nullptr) {
      for (size_t j = 0; j < n; ++j) {
        const auto len = static_cast<uint64_t>(off[j + 1] - off[j]);
        encoded[j] += 2 + head_size(len) + len;
      }
      return uint64_t{0};
    }
    uint64_t nulls = 0;
    for (size_t j = 0; j < n; ++j) {
      const int64_t i = column.first + first + static_cast<int64_t>(j);
      if (((column.validity[i >> 3] >> (i & 7)) & 1) == 0) {
        ++nulls;
        encoded[j] += null_size;
      } else {
        const auto len = static_cast<uint64_t>(off[j + 1] - off[j]);
        encoded[j] += 2 + head_size(len) + len;
      }
    }
    return nulls;
  };
  if (!column.typed) {
    switch (column.type) {
      case CellType::String:
      case CellType::Binary:
        return add(static_cast<const int32_t*>(column.offsets));
      case CellType::LargeString:
      case CellType::LargeBinary:
        return add(static_cast<const int64_t*>(column.offsets));
      default:
        break;
    }
  }
  uint64_t nulls = 0;
  for (size_t j = 0; j < n; ++j) {
    const int64_t row = first + static_cast<int64_t>(j);
    if (column.is_null(row)) {
      ++nulls;
      encoded[j] += null_size;
    } else if (!column.typed) {
      const uint64_t len = column.cell(row).size();
      encoded[j] += 2 + head_size(len) + len;
    }
  }
  return nulls;
}

}  // namespace

ArrowRows::ArrowRows() {
  null_span_.tag = tags_.intern(null_marker_tag());
  null_span_.start = 0;
  null_span_.end = 0;
  // An element record [h'', [[tag, 0, 0]]].
  const std::span<const uint8_t> tag = tags_.encoded(null_span_.tag);
  null_cell_ = {0x82, 0x40, 0x81, 0x83};
  null_cell_.insert(null_cell_.end(), tag.begin(), tag.end());
  null_cell_.insert(null_cell_.end(), {0x00, 0x00});
}

void ArrowRows::add(std::shared_ptr<const HeldBatch> held, int64_t from, int64_t to,
                    uint64_t bytes, const capsule::Runner& runner) {
  if (to <= from) return;
  const BatchCells& batch = held->cells;
  for (const auto& column : batch.columns) {
    if (column.typed) sized_ = false;
  }
  const auto count = static_cast<size_t>(to - from);
  const uint64_t row_head = head_size(batch.columns.size());
  const size_t base = sizes_.size();
  if (sized_) sizes_.resize(base + count);
  const size_t stretches =
      count >= kStretchRows ? std::min(count / kStretchRows, runner.width * 4) : 1;
  std::vector<uint64_t> nulls(stretches, 0);
  runner(stretches, [&](size_t k) {
    // A block of rows at a time, a column at a time: each column's loop
    // reads its offsets in order and adds to sizes held in cache.
    constexpr size_t kBlock = 512;
    uint64_t encoded[kBlock];
    uint64_t mine = 0;
    for (size_t i = count * k / stretches, end = count * (k + 1) / stretches; i < end;) {
      const size_t n = std::min(kBlock, end - i);
      std::fill_n(encoded, n, row_head);
      for (const auto& column : batch.columns) {
        mine +=
            add_cell_sizes(column, from + static_cast<int64_t>(i), n, null_cell_.size(), encoded);
      }
      if (sized_) std::copy_n(encoded, n, sizes_.begin() + static_cast<ptrdiff_t>(base + i));
      i += n;
    }
    nulls[k] = mine;
  });
  for (const uint64_t n : nulls) nulls_ += n;
  width_ = batch.columns.size();
  segments_.push_back(Segment{std::move(held), from, rows_});
  rows_ += count;
  bytes_ += bytes;
}

std::vector<std::pair<uint32_t, uint64_t>> ArrowRows::span_tag_counts() const {
  if (nulls_ == 0) return {};
  return {{null_span_.tag, nulls_}};
}

inline const ArrowRows::Segment& ArrowRows::segment_of(size_t r, size_t& hint) const {
  // The segment that holds row r: the last that starts at or before it;
  // rows are read in runs, so first the one that held the row before.
  const size_t k = hint;
  if (k < segments_.size() && segments_[k].first <= r &&
      (k + 1 == segments_.size() || r < segments_[k + 1].first)) {
    return segments_[k];
  }
  auto after = std::upper_bound(segments_.begin(), segments_.end(), r,
                                [](size_t row, const Segment& s) { return row < s.first; });
  hint = static_cast<size_t>(after - segments_.begin()) - 1;
  return segments_[hint];
}

void ArrowRows::row(size_t r, capsule::SourceRow& out) const {
  const Segment& segment = segment_of(r, out.hint);
  const BatchCells& batch = segment.held->cells;
  const int64_t at = segment.from + static_cast<int64_t>(r - segment.first);
  const size_t width = batch.columns.size();
  out.cells.resize(width);
  if (out.scratch.size() < width * kMaxTypedText) out.scratch.resize(width * kMaxTypedText);
  for (size_t c = 0; c < width; ++c) {
    const ColumnCells& column = batch.columns[c];
    capsule::SourceRow::Cell& cell = out.cells[c];
    if (column.is_null(at)) {
      cell.data = {};
      cell.spans = {&null_span_, 1};
      continue;
    }
    cell.spans = {};
    if (column.typed) {
      // check_batch found a text for every value.
      char* text = reinterpret_cast<char*>(out.scratch.data() + c * kMaxTypedText);
      const size_t n = column.typed->text(at, text).value_or(0);
      cell.data = {reinterpret_cast<const uint8_t*>(text), n};
    } else {
      cell.data = cell_of(column, at);
    }
  }
}

namespace {

// Stores the shortest head of major type `major` with argument `v` at `out`;
// returns the byte after it.
inline uint8_t* put_head(uint8_t* out, unsigned major, uint64_t v) {
  const auto type = static_cast<uint8_t>(major << 5);
  if (v < 24) {
    *out++ = static_cast<uint8_t>(type | v);
    return out;
  }
  int len = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFull ? 4 : 8;
  *out++ = static_cast<uint8_t>(type | (len == 1 ? 24 : len == 2 ? 25 : len == 4 ? 26 : 27));
  for (int i = len - 1; i >= 0; --i) *out++ = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace

bool ArrowRows::encode_row(size_t r, uint8_t* out, capsule::SourceRow& scratch) const {
  if (!sized_ || r >= sizes_.size()) return false;
  const Segment& segment = segment_of(r, scratch.hint);
  const BatchCells& batch = segment.held->cells;
  const int64_t at = segment.from + static_cast<int64_t>(r - segment.first);
  // The records write_source_row writes for the cells row() gives: an
  // element [h'<bytes>', []], a null one [h'', [[marker, 0, 0]]]. Nothing
  // is written past the row's size, whatever the cells hold now.
  const uint8_t* const end = out + sizes_[r];
  const size_t width = batch.columns.size();
  if (static_cast<uint64_t>(end - out) < head_size(width)) return false;
  out = put_head(out, 4, width);
  for (const ColumnCells& column : batch.columns) {
    if (column.typed) return false;
    if (column.is_null(at)) {
      if (static_cast<size_t>(end - out) < null_cell_.size()) return false;
      std::memcpy(out, null_cell_.data(), null_cell_.size());
      out += null_cell_.size();
      continue;
    }
    const std::span<const uint8_t> data = cell_of(column, at);
    if (static_cast<uint64_t>(end - out) < 2 + head_size(data.size()) + data.size()) return false;
    *out++ = 0x82;
    out = put_head(out, 2, data.size());
    if (!data.empty()) std::memcpy(out, data.data(), data.size());
    out += data.size();
    *out++ = 0x80;
  }
  return out == end;
}

std::optional<std::string> batch_from_read(const session::SessionCapsule::ReadResult& result,
                                           bool span_tags, const capsule::Runner& runner,
                                           OwnedSchema& schema, OwnedArray& batch,
                                           uint64_t row_base) {
  const capsule::CellTable& cells = result.cells;
  const size_t rows = cells.rows();
  const size_t width = result.columns.size();
  // The cells lie row after row. The rows are cut into stretches; one pass
  // counts each stretch's bytes per column, so that every buffer is
  // allocated once and each stretch knows where its bytes go in each
  // column, and a second fills every column a stretch at a time. Both
  // passes run stretches side by side, and a fresh page is first touched by
  // the thread that fills it. A row narrower than the columns (a capsule of
  // the lists road) gives its missing cells empty.
  const Stretches stretches(rows, cells.data_bytes(), runner);
  std::vector<uint64_t> totals;
  std::vector<uint64_t> at = stretch_starts(cells, width, stretches, runner, totals);
  const Markers markers(cells);
  std::vector<ReadColumn> columns(width);
  for (size_t c = 0; c < width; ++c) {
    ReadType type = read_type(result.columns[c]);
    if (type.typed) {
      columns[c].typed =
          std::make_unique<TypedBuilder>(std::move(*type.typed), static_cast<int64_t>(rows));
    } else {
      columns[c].bytes =
          std::make_unique<ColumnBuilder>(type.cells, static_cast<int64_t>(rows), totals[c]);
    }
  }
  Broken broken;
  fill_columns(cells, stretches, runner, std::move(at), markers, columns, broken);
  if (auto message = broken.message(result.columns, columns, row_base)) return message;
  // Each column is finished (its bitmaps packed) and its span tags' column
  // built on its own, the columns side by side.
  const size_t per_column = span_tags ? 2 : 1;
  std::vector<OwnedArray> children(width * per_column);
  std::vector<OwnedSchema> child_schemas(width * per_column);
  runner(width, [&](size_t c) {
    const capsule::Column& column = result.columns[c];
    const size_t at = c * per_column;
    if (columns[c].typed) {
      finish_typed(column.name, *columns[c].typed, children[at], child_schemas[at]);
    } else {
      columns[c].bytes->finish(column.name, children[at], child_schemas[at]);
    }
    if (span_tags) {
      span_tags_column(cells, c, column.name + std::string(kSpanTagsSuffix), markers.of,
                       children[at + 1], child_schemas[at + 1]);
    }
  });
  finish_struct("", static_cast<int64_t>(rows), std::move(children), std::move(child_schemas),
                batch, schema);
  return std::nullopt;
}

}  // namespace virelantix::binding::arrow
