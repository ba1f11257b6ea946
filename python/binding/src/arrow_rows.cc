#include "arrow_rows.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace virelantix::binding::arrow {
namespace {

constexpr std::string_view kSpanTagsSuffix = ".span_tags";
// The tag is the engine's own, given outside any hook.
constexpr std::string_view kArrowTypeSource = "virelantix_engine";

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string hook_version_text(const capsule::HookVersion& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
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
          versions[span.tag] = hook_version_text(tag.hook_version);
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
                     OwnedSchema& schema, OwnedArray& batch) {
  const capsule::CellTable& cells = result.cells;
  const size_t rows = cells.rows();
  const size_t width = result.columns.size();
  // The cells lie row after row: one pass counts every column's bytes, so
  // that each buffer is allocated once, and one fills all the columns. A
  // row narrower than the columns (a capsule of the lists road) gives its
  // missing cells empty.
  std::vector<uint64_t> totals(width, 0);
  for (size_t r = 0; r < rows; ++r) {
    const size_t begin = cells.row_begin(r);
    const size_t end = std::min(cells.row_end(r), begin + width);
    for (size_t cell = begin; cell < end; ++cell) totals[cell - begin] += cells.data(cell).size();
  }
  std::vector<ColumnBuilder> builders;
  builders.reserve(width);
  for (size_t c = 0; c < width; ++c) {
    builders.emplace_back(read_type(result.columns[c]), static_cast<int64_t>(rows), totals[c]);
  }
  for (size_t r = 0; r < rows; ++r) {
    const size_t begin = cells.row_begin(r);
    const size_t present = std::min(cells.row_width(r), width);
    for (size_t c = 0; c < present; ++c) builders[c].add(cells.data(begin + c));
    for (size_t c = present; c < width; ++c) builders[c].add({});
  }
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
