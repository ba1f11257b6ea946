#include "arrow_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "capsule/capsule.h"
#include "session/pool.h"

namespace virelantix::binding::arrow {
namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A column of the test table: a byte layout with its cells (nullopt: null),
// or a typed one with its texts.
struct ColumnCase {
  std::string name;
  std::optional<CellType> bytes;
  std::string format;  // of a typed column
  std::vector<std::optional<std::string>> cells;
};

// Every accepted layout and typed kind, with nulls, empty cells and
// multi-byte text; row i of each column is cells[i % size].
std::vector<ColumnCase> columns_of_every_type() {
  using Cells = std::vector<std::optional<std::string>>;
  const Cells texts = {"Ann Smith", "", std::nullopt, "Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac",
                       std::string(300, 'x'), "exactly12byt", "thirteen byte"};
  std::vector<ColumnCase> out;
  for (CellType type : {CellType::String, CellType::LargeString, CellType::StringView,
                        CellType::Binary, CellType::LargeBinary, CellType::BinaryView}) {
    out.push_back({std::string(type_name(type)), type, "", texts});
  }
  const std::vector<std::pair<std::string, Cells>> typed = {
      {"b", {"true", std::nullopt, "false"}},
      {"c", {"-128", "127", std::nullopt}},
      {"s", {"-32768", std::nullopt, "0"}},
      {"i", {"-2147483648", "7"}},
      {"l", {"9223372036854775807", std::nullopt}},
      {"C", {"255", "0"}},
      {"S", {std::nullopt, "65535"}},
      {"I", {"4294967295"}},
      {"L", {"18446744073709551615", std::nullopt}},
      {"e", {"0.1", "-0", std::nullopt}},
      {"f", {"3.4028235e+38", "NaN", "-Infinity"}},
      {"g", {"0.1", std::nullopt, "5e-324", "NaN(0x7ff0000000000001)"}},
      {"d:10,2", {"-123.45", "0.00", std::nullopt}},
      {"tdD", {"2024-02-29", std::nullopt}},
      {"tdm", {"1969-12-31T23:59:59.999", "1970-01-02"}},
      {"tts", {"23:59:59", std::nullopt}},
      {"ttm", {"00:00:00.001"}},
      {"ttu", {"01:02:03.000004", std::nullopt}},
      {"ttn", {"23:59:59.999999999"}},
      {"tsu:", {"2024-02-29T12:34:56.123456", std::nullopt}},
      {"tsu:UTC", {"2024-02-29T12:34:56.123456Z"}},
      {"tDm", {"-PT1.500S", std::nullopt}},
      {"n", {std::nullopt}},
  };
  for (const auto& [format, cells] : typed) out.push_back({"t " + format, std::nullopt, format, cells});
  return out;
}

// A checked batch of `rows` rows of `columns`, owning its array.
std::shared_ptr<HeldBatch> make_batch(const std::vector<ColumnCase>& columns, int64_t rows,
                                      int64_t first_row) {
  std::vector<OwnedArray> arrays(columns.size());
  std::vector<OwnedSchema> schemas(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    const ColumnCase& column = columns[c];
    const auto cell = [&](int64_t r) -> const std::optional<std::string>& {
      return column.cells[static_cast<size_t>(first_row + r) % column.cells.size()];
    };
    if (column.bytes) {
      uint64_t total = 0;
      for (int64_t r = 0; r < rows; ++r) total += cell(r) ? cell(r)->size() : 0;
      ColumnBuilder builder(*column.bytes, rows, total);
      builder.expect_nulls();
      for (int64_t r = 0; r < rows; ++r) {
        if (!cell(r)) builder.set_null(r);
        builder.add(cell(r) ? bytes_of(*cell(r)) : std::span<const uint8_t>());
      }
      builder.finish(column.name, arrays[c], schemas[c]);
    } else {
      auto type = typed_from_format(column.format);
      EXPECT_TRUE(type.has_value()) << column.format;
      TypedBuilder builder(*type, rows);
      for (int64_t r = 0; r < rows; ++r) {
        if (cell(r)) {
          EXPECT_TRUE(builder.put(r, *cell(r))) << column.format << " " << *cell(r);
        } else {
          builder.put_null(r);
        }
      }
      finish_typed(column.name, builder, arrays[c], schemas[c]);
    }
  }
  auto held = std::make_shared<HeldBatch>();
  OwnedSchema schema;
  finish_struct("", rows, std::move(arrays), std::move(schemas), held->array, schema);
  auto table = table_columns(*schema);
  EXPECT_TRUE(table.has_value());
  auto checked = check_batch(*held->array, *table, first_row, KnownBuffers{});
  EXPECT_TRUE(checked.has_value()) << (checked ? "" : checked.error().message);
  if (checked) held->cells = std::move(*checked);
  return held;
}

// The columns a write seals the table under: a column tag on the first.
std::vector<capsule::Column> sealed_columns(const std::vector<ColumnCase>& columns) {
  std::vector<capsule::Column> out;
  for (const auto& column : columns) out.push_back(capsule::Column{column.name, {}, false});
  out[0].tags.push_back(
      capsule::CapsuleTag{"owner", capsule::TagType::String, "finance", "test", {1, 0, 0}});
  return out;
}

// A runner as wide as four threads, run here: wide enough that a large body
// is sealed in stretches.
capsule::Runner wide_runner() {
  capsule::Runner runner;
  runner.width = 4;
  runner.run = [](size_t n, const std::function<void(size_t)>& body) {
    for (size_t i = n; i-- > 0;) body(i);  // out of order, as threads may run them
  };
  return runner;
}

capsule::Bytes sealed_bytes(capsule::Capsule capsule, const capsule::Runner& runner) {
  const std::array<uint8_t, 32> key{7};
  const capsule::Nonce nonce{9};
  auto sealed = capsule.seal_consuming(key, nonce, 0, runner);
  EXPECT_TRUE(sealed.has_value()) << (sealed ? "" : sealed.error().to_string());
  if (!sealed) return {};
  return capsule::Bytes(sealed->ciphertext.begin(), sealed->ciphertext.end());
}

capsule::Capsule capsule_of(const std::vector<ColumnCase>& columns, capsule::CellTable cells) {
  return capsule::Capsule::create({1, 2}, 3, "dm-1", "ca-1", sealed_columns(columns),
                                  std::move(cells), {}, {});
}

capsule::Capsule capsule_of(const std::vector<ColumnCase>& columns,
                            std::shared_ptr<const capsule::RowSource> source) {
  return capsule::Capsule::create({1, 2}, 3, "dm-1", "ca-1", sealed_columns(columns),
                                  std::move(source), {});
}

// Rows [from, to) of `held` taken by `source` as the write takes them
// (sized on `runner`), and copied into `copied` as a table; the bytes
// row_bytes counts.
void take(ArrowRows& source, capsule::CellTable& copied, const std::shared_ptr<HeldBatch>& held,
          int64_t from, int64_t to, const capsule::Runner& runner) {
  uint64_t bytes = 0;
  for (int64_t r = from; r < to; ++r) bytes += row_bytes(held->cells, r);
  source.add(held, from, to, bytes, runner);
  append_rows(held->cells, from, to, bytes, copied);
}

// A capsule sealed from the Arrow buffers has the bytes of one sealed from
// the table that append_rows copies out of them, for rows taken across two
// arrays, on one thread and in stretches, with typed columns (whose rows
// are sized as they are written) and without (sized as they are taken);
// the table made of the source for the hooks is that table; the nulls are
// the span tags counted.
TEST(ArrowRows, SealedFromTheBuffersAsFromTheCopiedTable) {
  const auto every_type = columns_of_every_type();
  const std::vector<ColumnCase> bytes_only(every_type.begin(), every_type.begin() + 6);
  // Rows of several KiB among short ones: a row longer than the encoder's
  // buffer is written cell by cell, the others at once.
  std::vector<ColumnCase> long_rows = bytes_only;
  long_rows.push_back({"long", CellType::String, "", {"short", std::string(5000, 'y')}});
  struct Case {
    const char* what;
    const std::vector<ColumnCase>& columns;
    int64_t rows;  // per array
    capsule::Runner runner;
    bool sized;  // the source knows its rows' sizes
  };
  const Case cases[] = {
      {"every type, a small capsule on one thread", every_type, 40, {}, false},
      // A body past 1 MiB on a wide runner is sealed in stretches.
      {"every type, a large capsule in stretches", every_type, 6000, wide_runner(), false},
      {"bytes only, a small capsule on one thread", bytes_only, 40, {}, true},
      {"bytes only, a large capsule in stretches", bytes_only, 9000, wide_runner(), true},
      // Enough rows at once that they are sized in stretches side by side.
      {"bytes only, rows sized in stretches", bytes_only, 40000, wide_runner(), true},
      {"rows longer than the encoder's buffer, on one thread", long_rows, 40, {}, true},
      {"rows longer than the encoder's buffer, in stretches", long_rows, 900, wide_runner(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& columns = c.columns;
    auto first = make_batch(columns, c.rows, 0);
    auto second = make_batch(columns, c.rows, c.rows);
    // Rows from the middle of the first array into the second.
    capsule::CellTable copied;
    auto source = std::make_shared<ArrowRows>();
    take(*source, copied, first, 3, c.rows, c.runner);
    take(*source, copied, second, 0, c.rows / 2, c.runner);
    ASSERT_EQ(source->rows(), copied.rows());
    EXPECT_EQ(source->row_sizes().size(), c.sized ? copied.rows() : 0u);

    uint64_t nulls = 0;
    for (const capsule::CellSpan& span : copied.all_spans()) nulls += span.tag == 0 ? 1 : 0;
    ASSERT_GT(nulls, 0u);
    const auto counts = source->span_tag_counts();
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].second, nulls);
    EXPECT_TRUE(is_null_marker(source->tags()[counts[0].first]));

    const capsule::Bytes expected = sealed_bytes(capsule_of(columns, copied), {});
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(sealed_bytes(capsule_of(columns, source), c.runner), expected);
    EXPECT_EQ(sealed_bytes(capsule_of(columns, capsule::table_of(*source)), c.runner), expected);
    // The copied table sealed on the same runner: the road itself is the
    // same either way.
    EXPECT_EQ(sealed_bytes(capsule_of(columns, std::move(copied)), c.runner), expected);
  }
}

// A capsule takes the rows a write would take one row at a time while it
// holds less than its limit: the same end, the same bytes and the same
// count held, for offsets layouts (found by a search), with typed columns
// (a fixed count per row) and with view layouts (row by row), from either
// end of a batch and for limits reached at once, within and never.
TEST(ArrowRows, TakesTheRowsOneAtATimeWould) {
  const auto every_type = columns_of_every_type();
  const std::vector<ColumnCase> offsets = {every_type[0], every_type[1], every_type[3],
                                           every_type[4]};
  std::vector<ColumnCase> typed = offsets;
  typed.push_back(every_type[6]);   // bool
  typed.push_back(every_type[18]);  // decimal
  const std::vector<ColumnCase> views(every_type.begin(), every_type.begin() + 6);
  const uint64_t per_row = 8 + 24 * 4;
  const std::vector<ColumnCase>* tables[] = {&offsets, &typed, &views};
  for (const auto* columns : tables) {
    const auto held_batch = make_batch(*columns, 500, 3);
    const BatchCells& batch = held_batch->cells;
    for (int64_t from : {int64_t{0}, int64_t{7}, int64_t{499}, int64_t{500}}) {
      for (uint64_t start : {uint64_t{0}, uint64_t{1000}, uint64_t{5000}}) {
        for (uint64_t limit : {uint64_t{1}, uint64_t{1000}, uint64_t{4321}, uint64_t{50000},
                               uint64_t{1} << 40}) {
          SCOPED_TRACE(std::to_string(columns->size()) + " columns, from " + std::to_string(from) +
                       ", held " + std::to_string(start) + ", limit " + std::to_string(limit));
          uint64_t want_held = start, want_bytes = 0;
          int64_t want_end = from;
          while (want_end < batch.rows && want_held < limit) {
            const uint64_t n = row_bytes(batch, want_end++);
            want_bytes += n;
            want_held += n + per_row;
          }
          uint64_t held = start, bytes = 0;
          EXPECT_EQ(take_rows(batch, from, per_row, limit, held, bytes), want_end);
          EXPECT_EQ(held, want_held);
          EXPECT_EQ(bytes, want_bytes);
        }
      }
    }
  }
}

// A source without rows seals as an empty table does.
TEST(ArrowRows, NoRowsSealAsAnEmptyTable) {
  const auto columns = columns_of_every_type();
  auto source = std::make_shared<ArrowRows>();
  EXPECT_TRUE(source->span_tag_counts().empty());
  EXPECT_EQ(sealed_bytes(capsule_of(columns, source), {}),
            sealed_bytes(capsule_of(columns, capsule::CellTable()), {}));
}

// The columns of a read of `columns`, each with the type tag its write
// gives it.
std::vector<capsule::Column> read_columns(const std::vector<ColumnCase>& columns) {
  std::vector<capsule::Column> out;
  for (const auto& column : columns) {
    const ColumnSchema schema = column.bytes ? ColumnSchema{column.name, *column.bytes}
                                             : ColumnSchema{column.name, CellType::String,
                                                            typed_from_format(column.format)};
    out.push_back(capsule::Column{column.name, {arrow_type_tag(schema)}, false});
  }
  return out;
}

// The cells of a built batch, through the checks of a write.
BatchCells cells_of(const OwnedSchema& schema, const OwnedArray& batch) {
  auto columns = table_columns(*schema);
  EXPECT_TRUE(columns.has_value());
  if (!columns) return {};
  auto cells = check_batch(*batch, *columns, 0, KnownBuffers{});
  EXPECT_TRUE(cells.has_value()) << (cells ? "" : cells.error().message);
  return cells ? std::move(*cells) : BatchCells{};
}

// A read's rows become a batch that holds every cell of the table written,
// with its nulls and types, in every layout and typed kind, on one thread
// and in stretches side by side (also out of order, and on the pool's
// threads); a row narrower than the columns (a capsule of the lists road)
// gives its missing cells empty, null where the column is typed; a null
// typed row's value is zero.
TEST(ArrowRows, ABatchOfReadRowsHoldsEveryCellOfTheTable) {
  const auto columns = columns_of_every_type();
  constexpr int64_t kRows = 40000;
  constexpr size_t kNarrow = 2;  // the cells of every 997th row
  const auto narrow = [](int64_t r) { return r % 997 == 5; };
  auto held = make_batch(columns, kRows, 0);
  const BatchCells& written = held->cells;
  session::SessionCapsule::ReadResult result;
  result.columns = read_columns(columns);
  for (int64_t r = 0; r < kRows; ++r) {
    if (!narrow(r)) {
      append_rows(written, r, r + 1, row_bytes(written, r), result.cells);
      continue;
    }
    result.cells.begin_row();
    for (size_t c = 0; c < kNarrow; ++c) {
      result.cells.add_cell(written.columns[c].cell(r));
      if (written.columns[c].is_null(r)) result.cells.add_span(null_marker_tag(), 0, 0);
    }
  }
  struct Case {
    const char* what;
    capsule::Runner runner;
  };
  const Case cases[] = {{"one thread", {}},
                        {"stretches out of order", wide_runner()},
                        {"the pool's threads", session::pool_runner(3)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnedSchema schema;
    OwnedArray batch;
    ASSERT_EQ(batch_from_read(result, false, c.runner, schema, batch), std::nullopt);
    const BatchCells read = cells_of(schema, batch);
    ASSERT_EQ(read.rows, kRows);
    ASSERT_EQ(read.columns.size(), columns.size());
    char wrote[kMaxTypedText], got[kMaxTypedText];
    for (size_t k = 0; k < columns.size(); ++k) {
      SCOPED_TRACE(columns[k].name);
      const ColumnCells& in = written.columns[k];
      const ColumnCells& out = read.columns[k];
      ASSERT_EQ(out.type, in.type);
      ASSERT_EQ(out.typed.has_value(), in.typed.has_value());
      for (int64_t r = 0; r < kRows; ++r) {
        const bool missing = narrow(r) && k >= kNarrow;
        const bool null = missing ? in.typed.has_value() : in.is_null(r);
        ASSERT_EQ(out.is_null(r), null) << "row " << r;
        if (null && out.typed && out.typed->type.kind != TypedKind::Bool) {
          // A null row's value is zero, as Arrow's own builders leave it.
          const size_t width = value_bytes(out.typed->type);
          const uint8_t* value = out.typed->values + (out.typed->first + r) * width;
          ASSERT_EQ(std::count(value, value + width, 0), static_cast<ptrdiff_t>(width))
              << "row " << r;
        }
        if (null) continue;
        if (in.typed) {
          const size_t n = in.typed->text(r, wrote).value_or(0);
          const size_t m = out.typed->text(r, got).value_or(0);
          ASSERT_EQ(std::string_view(got, m), std::string_view(wrote, n)) << "row " << r;
        } else {
          const auto cell = out.cell(r);
          const std::string text(cell.begin(), cell.end());
          const auto want = missing ? std::span<const uint8_t>() : in.cell(r);
          ASSERT_EQ(text, std::string(want.begin(), want.end())) << "row " << r;
        }
      }
    }
  }
}

// Of several typed texts that are no value of their type, the build names
// the first in row then column order, counting rows from the base given,
// whatever order the stretches are filled in.
TEST(ArrowRows, ABatchNamesItsFirstCellThatIsNoValueOfItsType) {
  const std::vector<ColumnCase> columns = {{"p", std::nullopt, "l", {"1"}},
                                           {"q", std::nullopt, "l", {"2"}}};
  constexpr size_t kRows = 40000;
  const std::pair<size_t, size_t> bad[] = {{30000, 1}, {20000, 1}, {20000, 0}, {39999, 0}};
  session::SessionCapsule::ReadResult result;
  result.columns = read_columns(columns);
  for (size_t r = 0; r < kRows; ++r) {
    result.cells.begin_row();
    for (size_t c = 0; c < 2; ++c) {
      std::string text = std::to_string(r);
      for (size_t b = 0; b < std::size(bad); ++b) {
        if (bad[b] == std::pair{r, c}) text = "x" + std::to_string(b);
      }
      result.cells.add_cell(bytes_of(text));
    }
  }
  for (const capsule::Runner& runner : {capsule::Runner{}, wide_runner()}) {
    OwnedSchema schema;
    OwnedArray batch;
    EXPECT_EQ(batch_from_read(result, false, runner, schema, batch, 7),
              "column \"p\" holds \"x2\" at row 20007, which is no int64 text: the bundle's "
              "cells do not match its column's type tag");
  }
}

}  // namespace
}  // namespace virelantix::binding::arrow
