#include "arrow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace virelantix::binding::arrow {
namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A table of one column "c" of `type` holding `texts`, built for export.
struct Built {
  OwnedSchema schema;
  OwnedArray batch;
};

Built finish_table(ColumnBuilder& builder, int64_t rows) {
  std::vector<OwnedArray> columns(1);
  std::vector<OwnedSchema> column_schemas(1);
  builder.finish("c", columns[0], column_schemas[0]);
  Built built;
  finish_struct("", rows, std::move(columns), std::move(column_schemas), built.batch, built.schema);
  return built;
}

Built build(CellType type, const std::vector<std::string>& texts) {
  uint64_t total = 0;
  for (const auto& t : texts) total += t.size();
  ColumnBuilder builder(type, static_cast<int64_t>(texts.size()), total);
  for (const auto& t : texts) builder.add(bytes_of(t));
  return finish_table(builder, static_cast<int64_t>(texts.size()));
}

std::vector<std::string> read_back(const ArrowSchema& schema, const ArrowArray& batch) {
  auto columns = table_columns(schema);
  EXPECT_TRUE(columns.has_value());
  if (!columns) return {};
  auto cells = check_batch(batch, *columns, 0);
  EXPECT_TRUE(cells.has_value()) << cells.error().message;
  if (!cells) return {};
  std::vector<std::string> out;
  for (int64_t r = 0; r < cells->rows; ++r) out.push_back(text_of(cells->columns[0].cell(r)));
  return out;
}

// Inline views hold up to 12 bytes; longer cells go to a data buffer.
const std::vector<std::string> kTexts = {
    "", "abc", "exactly12byt", "thirteen byte", std::string(5000, 'x'), "\xc3\xa9"};

TEST(ArrowTest, EveryTypeIsExportedAndReadBackThroughTheChecks) {
  for (CellType type : {CellType::String, CellType::LargeString, CellType::StringView,
                        CellType::Binary, CellType::LargeBinary, CellType::BinaryView}) {
    SCOPED_TRACE(std::string(type_name(type)));
    Built built = build(type, kTexts);
    EXPECT_EQ(std::string((*built.schema).children[0]->format), type_format(type));
    EXPECT_EQ(type_from_name(type_name(type)), type);
    EXPECT_EQ(read_back(*built.schema, *built.batch), kTexts);
  }
  Built empty = build(CellType::String, {});
  EXPECT_TRUE(read_back(*empty.schema, *empty.batch).empty());
}

// Rows put in any order, as threads filling stretches of rows side by side
// put them, build the column that adding them in order builds; a cell
// that would leave the buffers is refused.
TEST(ArrowTest, CellsPutByRowInAnyOrderBuildTheColumn) {
  const auto rows = static_cast<int64_t>(kTexts.size());
  std::vector<uint64_t> at(kTexts.size() + 1, 0);
  for (size_t r = 0; r < kTexts.size(); ++r) at[r + 1] = at[r] + kTexts[r].size();
  for (CellType type :
       {CellType::String, CellType::LargeString, CellType::Binary, CellType::LargeBinary}) {
    SCOPED_TRACE(std::string(type_name(type)));
    ColumnBuilder builder(type, rows, at.back());
    ASSERT_TRUE(builder.fills_by_row());
    for (int64_t r : {3, 0, 5, 1, 4, 2}) {
      builder.put(r, at[static_cast<size_t>(r)], bytes_of(kTexts[static_cast<size_t>(r)]));
    }
    Built built = finish_table(builder, rows);
    EXPECT_EQ(read_back(*built.schema, *built.batch), kTexts);
  }
  EXPECT_FALSE(ColumnBuilder(CellType::StringView, 1, 0).fills_by_row());
  ColumnBuilder small(CellType::Binary, 2, 4);
  EXPECT_THROW(small.put(0, 1, bytes_of("abcd")), std::out_of_range);  // past the data
  EXPECT_THROW(small.put(0, 5, bytes_of("")), std::out_of_range);      // starts past it
  EXPECT_THROW(small.put(2, 0, bytes_of("ab")), std::out_of_range);    // past the rows
  EXPECT_THROW(small.put(-1, 0, bytes_of("ab")), std::out_of_range);
}

// A slice of the struct and an offset of the column both shift the rows.
TEST(ArrowTest, OffsetsOfTheBatchAndOfTheColumnAddUp) {
  for (CellType type : {CellType::String, CellType::LargeBinary, CellType::BinaryView}) {
    Built built = build(type, kTexts);
    ArrowArray& batch = *built.batch.get();
    batch.offset = 1;
    batch.length = 4;
    batch.children[0]->offset = 1;
    batch.children[0]->length = 5;
    EXPECT_EQ(read_back(*built.schema, batch),
              std::vector<std::string>(kTexts.begin() + 2, kTexts.end()));
  }
}

TEST(ArrowTest, AStreamHandsOverItsBatchesThenTheEnd) {
  Built first = build(CellType::String, {"a", "b"});
  Built second = build(CellType::String, {"c"});
  std::vector<OwnedArray> batches;
  batches.push_back(std::move(first.batch));
  batches.push_back(std::move(second.batch));
  OwnedStream stream;
  make_stream(std::move(first.schema), std::move(batches), stream);
  ArrowArrayStream* s = stream.get();
  // Each schema asked for is the consumer's own copy.
  for (int i = 0; i < 2; ++i) {
    OwnedSchema schema;
    ASSERT_EQ(s->get_schema(s, schema.get()), 0);
    EXPECT_EQ(table_columns(*schema).value()[0].name, "c");
  }
  std::vector<std::string> cells;
  for (;;) {
    OwnedArray batch;
    ASSERT_EQ(s->get_next(s, batch.get()), 0);
    if (batch.released()) break;
    OwnedSchema schema;
    s->get_schema(s, schema.get());
    for (auto& c : read_back(*schema, *batch)) cells.push_back(c);
  }
  EXPECT_EQ(cells, (std::vector<std::string>{"a", "b", "c"}));
  OwnedArray after;
  EXPECT_EQ(s->get_next(s, after.get()), 0);
  EXPECT_TRUE(after.released());
  // Batches not taken are released with the stream.
  Built third = build(CellType::Binary, {"x"});
  std::vector<OwnedArray> untaken;
  untaken.push_back(std::move(third.batch));
  make_stream(std::move(third.schema), std::move(untaken), stream);
}

// A consumer may move a child out and release the parent first; the child
// keeps its buffers until its own release.
TEST(ArrowTest, AChildMovedOutOutlivesItsParent) {
  Built built = build(CellType::LargeString, {"kept", "alive"});
  ArrowArray child = *built.batch.get()->children[0];
  built.batch.get()->children[0]->release = nullptr;
  ArrowSchema child_schema = *(*built.schema).children[0];
  built.schema.get()->children[0]->release = nullptr;
  built.batch.reset();
  built.schema.reset();
  OwnedArray owned_child(child);
  OwnedSchema owned_schema(child_schema);
  const auto* offsets = static_cast<const int64_t*>((*owned_child).buffers[1]);
  const auto* data = static_cast<const char*>((*owned_child).buffers[2]);
  EXPECT_EQ(std::string(data + offsets[1], data + offsets[2]), "alive");
  EXPECT_EQ(std::string((*owned_schema).name), "c");
}

// ---------------------------------------------------------------- checks of hand-made arrays

void no_release(ArrowArray* a) { a->release = nullptr; }

// One batch of one string column over caller-owned buffers.
struct HandMade {
  std::vector<const void*> column_buffers;
  ArrowArray column{};
  ArrowArray* children[1] = {&column};
  const void* batch_buffers[1] = {nullptr};
  ArrowArray batch{};

  HandMade(int64_t length, std::vector<const void*> buffers, int64_t null_count = 0,
           int64_t offset = 0)
      : column_buffers(std::move(buffers)) {
    column = ArrowArray{length + offset,       null_count, offset,  3,           0,
                        column_buffers.data(), nullptr,    nullptr, &no_release, nullptr};
    batch = ArrowArray{length, 0, 0, 1, 1, batch_buffers, children, nullptr, &no_release, nullptr};
  }
};

const std::vector<ColumnSchema> kColumn = {{"c", CellType::String}};

TEST(ArrowTest, NullsAreFoundThroughTheBitmapAndCountedAcrossBatches) {
  // 40 rows from element 3 on; the only null is row 37 (element 40).
  std::vector<int32_t> offsets(44, 0);
  std::vector<uint8_t> bitmap(6, 0xFF);
  bitmap[40 / 8] &= static_cast<uint8_t>(~(1u << (40 % 8)));
  const char data[] = "";
  struct Case {
    const char* what;
    int64_t null_count;
    const uint8_t* bitmap;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"counted nulls are looked for", 1, bitmap.data(),
       "column \"c\" holds a null at row 137: a capsule cell cannot be null; fill or drop the "
       "nulls first"},
      {"an unknown count is looked for", -1, bitmap.data(), "holds a null at row 137"},
      {"a count of 0 means no nulls", 0, bitmap.data(), ""},
      {"an unknown count without a bitmap is no null", -1, nullptr, ""},
      {"a count without a bitmap breaks the format", 2, nullptr,
       "invalid Arrow array: column \"c\" counts 2 nulls but has no validity bitmap"},
      {"a count past the length breaks the format", 44, bitmap.data(),
       "invalid Arrow array: column \"c\" has null count 44 for length 43"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandMade made(40, {c.bitmap, offsets.data(), data}, c.null_count, 3);
    auto checked = check_batch(made.batch, kColumn, 100);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().error_class, Fault::Class::Value);
      EXPECT_NE(checked.error().message.find(c.error), std::string::npos)
          << checked.error().message;
    }
  }
}

TEST(ArrowTest, SchemasOfOtherShapesAreRefused) {
  ArrowSchema int_column{"l", "amount", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr};
  ArrowSchema* children[1] = {&int_column};
  auto noop = [](ArrowSchema* s) { s->release = nullptr; };
  ArrowSchema table{"+s", "", nullptr, 0, 1, children, nullptr, noop, nullptr};
  auto refused = table_columns(table);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_class, Fault::Class::Type);
  EXPECT_EQ(refused.error().message,
            "column \"amount\" has type int64 (Arrow format \"l\"), which cannot be sealed: only "
            "string, large_string, string_view, binary, large_binary and binary_view columns "
            "can; cast it to string or binary first");
  table.n_children = -1;
  EXPECT_EQ(table_columns(table).error().message, "invalid Arrow schema: bad column count");
  ArrowSchema array{"u", "", nullptr, 0, 0, nullptr, nullptr, noop, nullptr};
  EXPECT_EQ(table_columns(array).error().error_class, Fault::Class::Type);
}

}  // namespace
}  // namespace virelantix::binding::arrow
