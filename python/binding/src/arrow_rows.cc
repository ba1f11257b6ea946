#include "arrow_rows.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "session/tagging.h"

namespace virelantix::binding::arrow {
namespace {

constexpr std::string_view kSpanTagsSuffix = ".span_tags";
// The fewest rows a thread takes at once when a read's columns are filled.
constexpr size_t kStretchRows = 16384;
// The tag is the engine's own, given outside any hook.
constexpr std::string_view kArrowTypeSource = "virelantix_engine";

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
                      OwnedArray& array, OwnedSchema& schema) {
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

// The rows of a read cut into stretches, which the passes over them give
// their threads whole: at least kStretchRows each, about four per thread.
struct Stretches {
  Stretches(size_t rows, const capsule::Runner& runner)
      : rows(rows),
        length(std::max<size_t>(kStretchRows, rows / (std::max<size_t>(runner.width, 1) * 4))),
        count(rows == 0 ? 0 : (rows + length - 1) / length) {}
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
    uint64_t* mine = at.data() + k * width;
    for (size_t r = stretches.first(k), end = stretches.end(k); r < end; ++r) {
      const size_t begin = cells.row_begin(r);
      const size_t present = std::min(cells.row_width(r), width);
      for (size_t c = 0; c < present; ++c) mine[c] += cells.data(begin + c).size();
    }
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

// Fills the columns: those of the offset layouts a stretch at a time, side
// by side, from where stretch_starts says each begins (`at`, used up);
// those of the view layouts, which place their bytes as they come, row
// after row on this thread.
void fill_columns(const capsule::CellTable& cells, const Stretches& stretches,
                  const capsule::Runner& runner, std::vector<uint64_t> at,
                  std::vector<ColumnBuilder>& builders) {
  const size_t width = builders.size();
  runner(stretches.count, [&](size_t k) {
    uint64_t* next = at.data() + k * width;
    for (size_t r = stretches.first(k), end = stretches.end(k); r < end; ++r) {
      const size_t begin = cells.row_begin(r);
      const size_t present = std::min(cells.row_width(r), width);
      for (size_t c = 0; c < width; ++c) {
        if (!builders[c].fills_by_row()) continue;
        const auto cell = c < present ? cells.data(begin + c) : std::span<const uint8_t>();
        builders[c].put(static_cast<int64_t>(r), next[c], cell);
        next[c] += cell.size();
      }
    }
  });
  for (size_t c = 0; c < width; ++c) {
    if (builders[c].fills_by_row()) continue;
    for (size_t r = 0; r < stretches.rows; ++r) builders[c].add(cell_or_empty(cells, r, c));
  }
}

}  // namespace

std::string arrow_type_tag_name() {
  return std::string(session::RESERVED_TAG_PREFIX) + "/arrow-type";
}

capsule::CapsuleTag arrow_type_tag(CellType type) {
  return capsule::CapsuleTag{arrow_type_tag_name(),
                             capsule::TagType::String,
                             std::string(type_name(type)),
                             std::string(kArrowTypeSource),
                             {1, 0, 0}};
}

CellType read_type(const capsule::Column& column) {
  const std::string name = arrow_type_tag_name();
  for (const auto& tag : column.tags) {
    if (tag.name != name) continue;
    if (auto type = type_from_name(tag.value)) return *type;
  }
  return CellType::Binary;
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
  for (const auto& column : batch.columns) n += column.cell(row).size();
  return n;
}

void append_rows(const BatchCells& batch, int64_t from, int64_t to, uint64_t bytes,
                 capsule::CellTable& out) {
  const auto count = static_cast<size_t>(to - from);
  out.reserve(count, count * batch.columns.size(), bytes, 0);
  for (int64_t r = from; r < to; ++r) {
    out.begin_row();
    for (const auto& column : batch.columns) out.add_cell(column.cell(r));
  }
}

void batch_from_read(const session::SessionCapsule::ReadResult& result, bool span_tags,
                     const capsule::Runner& runner, OwnedSchema& schema, OwnedArray& batch) {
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
  const Stretches stretches(rows, runner);
  std::vector<uint64_t> totals;
  std::vector<uint64_t> at = stretch_starts(cells, width, stretches, runner, totals);
  std::vector<ColumnBuilder> builders;
  builders.reserve(width);
  for (size_t c = 0; c < width; ++c) {
    builders.emplace_back(read_type(result.columns[c]), static_cast<int64_t>(rows), totals[c]);
  }
  fill_columns(cells, stretches, runner, std::move(at), builders);
  std::vector<OwnedArray> children;
  std::vector<OwnedSchema> child_schemas;
  for (size_t c = 0; c < width; ++c) {
    const capsule::Column& column = result.columns[c];
    builders[c].finish(column.name, children.emplace_back(), child_schemas.emplace_back());
    if (span_tags) {
      span_tags_column(cells, c, column.name + std::string(kSpanTagsSuffix),
                       children.emplace_back(), child_schemas.emplace_back());
    }
  }
  finish_struct("", static_cast<int64_t>(rows), std::move(children), std::move(child_schemas),
                batch, schema);
}

}  // namespace virelantix::binding::arrow
