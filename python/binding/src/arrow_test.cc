#include "arrow.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <limits>
#include <optional>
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
  auto cells = check_batch(batch, *columns, 0, KnownBuffers{});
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

// Every length through each width of the inline copy and past it copies
// the cell exactly and touches nothing around it.
TEST(ArrowTest, ACellIsCopiedExactlyAndNothingAroundIt) {
  std::vector<uint8_t> from(80);
  for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> to(n + 16, 0xEE);
    copy_cell(to.data() + 8, from.data() + 3, n);
    for (size_t i = 0; i < to.size(); ++i) {
      const bool inside = i >= 8 && i < 8 + n;
      EXPECT_EQ(to[i], inside ? from[3 + i - 8] : 0xEE) << i;
    }
  }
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

// Batches of one table get one schema: a String or Binary column takes
// its large form in every batch when one batch has it or when its bytes in
// all batches pass the limit; a column of any other layout, or one within
// the limit, keeps its form. The cells read the same either way.
TEST(ArrowTest, BatchesOfOneTableShareTheLargeFormOfAColumn) {
  struct Case {
    const char* proves;
    std::vector<CellType> types;  // the column's type in each batch
    uint64_t limit;
    CellType unified;
  };
  const std::vector<std::vector<std::string>> cells = {{"ab", "", "c"}, {"defg"}, {}};
  const Case cases[] = {
      {"within the limit", {CellType::String, CellType::String, CellType::String}, 7,
       CellType::String},
      {"past the limit together", {CellType::String, CellType::String, CellType::String}, 6,
       CellType::LargeString},
      {"one batch large", {CellType::Binary, CellType::LargeBinary, CellType::Binary}, 100,
       CellType::LargeBinary},
      {"binary past the limit", {CellType::Binary, CellType::Binary, CellType::Binary}, 0,
       CellType::LargeBinary},
      {"views kept", {CellType::StringView, CellType::StringView, CellType::StringView}, 0,
       CellType::StringView},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proves);
    std::vector<OwnedArray> batches;
    std::vector<OwnedSchema> schemas;
    for (size_t b = 0; b < cells.size(); ++b) {
      Built built = build(c.types[b], cells[b]);
      batches.push_back(std::move(built.batch));
      schemas.push_back(std::move(built.schema));
    }
    OwnedSchema schema;
    unify_batches(batches, schemas, schema, c.limit);
    ASSERT_FALSE(schema.released());
    EXPECT_TRUE(schemas.empty());
    EXPECT_EQ(std::string((*schema).children[0]->format), type_format(c.unified));
    for (size_t b = 0; b < cells.size(); ++b) {
      EXPECT_EQ(read_back(*schema, *batches[b]), cells[b]);
    }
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
           int64_t offset = 0, int64_t n_buffers = -1)
      : column_buffers(std::move(buffers)) {
    if (n_buffers < 0) n_buffers = static_cast<int64_t>(column_buffers.size());
    column = ArrowArray{length + offset,       null_count, offset,  n_buffers,   0,
                        column_buffers.data(), nullptr,    nullptr, &no_release, nullptr};
    batch = ArrowArray{length, 0, 0, 1, 1, batch_buffers, children, nullptr, &no_release, nullptr};
  }
};

const std::vector<ColumnSchema> kColumn = {{"c", CellType::String}};

TEST(ArrowTest, NullsAreFoundThroughTheBitmap) {
  // 40 rows from element 3 on; the only null is row 37 (element 40), in
  // the last byte, which the rows fill in part; or row 17 (element 20),
  // inside a byte of eight rows.
  std::vector<int32_t> offsets(44, 0);
  std::vector<uint8_t> bitmap(6, 0xFF);
  bitmap[40 / 8] &= static_cast<uint8_t>(~(1u << (40 % 8)));
  std::vector<uint8_t> inner(6, 0xFF);
  inner[20 / 8] &= static_cast<uint8_t>(~(1u << (20 % 8)));
  const char data[] = "";
  struct Case {
    const char* what;
    int64_t null_count;
    const uint8_t* bitmap;
    int64_t null_row;    // -1: none
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"counted nulls are looked for", 1, bitmap.data(), 37, ""},
      {"an unknown count is looked for", -1, bitmap.data(), 37, ""},
      {"a null inside a full byte is found", 1, inner.data(), 17, ""},
      {"a count of 0 means no nulls", 0, bitmap.data(), -1, ""},
      {"an unknown count without a bitmap is no null", -1, nullptr, -1, ""},
      {"a count without a bitmap breaks the format", 2, nullptr, -1,
       "invalid Arrow array: column \"c\" counts 2 nulls but has no validity bitmap"},
      {"a count past the length breaks the format", 44, bitmap.data(), -1,
       "invalid Arrow array: column \"c\" has null count 44 for length 43"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandMade made(40, {c.bitmap, offsets.data(), data}, c.null_count, 3);
    auto checked = check_batch(made.batch, kColumn, 100, KnownBuffers{});
    if (c.error.empty()) {
      ASSERT_TRUE(checked.has_value());
      for (int64_t r = 0; r < 40; ++r) EXPECT_EQ(checked->columns[0].is_null(r), r == c.null_row) << r;
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().error_class, Fault::Class::Value);
      EXPECT_NE(checked.error().message.find(c.error), std::string::npos)
          << checked.error().message;
    }
  }
}

// The bitmap is read a whole byte at a time once aligned: a null inside a
// byte of eight valid-looking rows, in the first byte or the next, is
// still refused, in every text layout and whether or not it is counted.
// A null inside a byte of eight rows (not only in a trailing partial byte)
// is seen as a null, on every text layout, and every other row of the
// byte stays a value.
TEST(ArrowTest, ANullInsideAFullValidityByteIsFound) {
  std::vector<std::string> texts;
  for (int r = 0; r < 16; ++r) texts.push_back("row " + std::to_string(r));
  struct Case {
    int64_t null_row;  // -1: none
    int64_t null_count;
  };
  const Case cases[] = {{3, 1}, {3, -1}, {8, 1}, {8, -1}, {-1, -1}};
  for (CellType type : {CellType::String, CellType::LargeString, CellType::StringView}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(type_name(type)) + ", null at " + std::to_string(c.null_row) +
                   ", count " + std::to_string(c.null_count));
      Built built = build(type, texts);
      uint8_t bitmap[2] = {0xFF, 0xFF};
      if (c.null_row >= 0) {
        bitmap[c.null_row / 8] &= static_cast<uint8_t>(~(1u << (c.null_row % 8)));
      }
      ArrowArray& column = *built.batch.get()->children[0];
      column.buffers[0] = bitmap;
      column.null_count = c.null_count;
      auto checked = check_batch(*built.batch, {{"c", type}}, 0, KnownBuffers{});
      ASSERT_TRUE(checked.has_value()) << checked.error().message;
      const ColumnCells& cells = checked->columns[0];
      for (int64_t r = 0; r < 16; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_EQ(cells.is_null(r), r == c.null_row);
        if (r != c.null_row) {
          EXPECT_EQ(text_of(cells.cell(r)), texts[r]);
        }
      }
    }
  }
}

TEST(ArrowTest, SchemasOfOtherShapesAreRefused) {
  ArrowSchema int_column{"tin", "amount", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr};
  ArrowSchema* children[1] = {&int_column};
  auto noop = [](ArrowSchema* s) { s->release = nullptr; };
  ArrowSchema table{"+s", "", nullptr, 0, 1, children, nullptr, noop, nullptr};
  auto refused = table_columns(table);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_class, Fault::Class::Type);
  EXPECT_EQ(refused.error().message,
            "column \"amount\" has type interval (Arrow format \"tin\"), which cannot be sealed: "
            "strings, binaries, booleans, integers, floats, decimals, dates, times, timestamps, "
            "durations and nulls can; cast it to one of them (to string, say) first");
  table.n_children = -1;
  EXPECT_EQ(table_columns(table).error().message, "invalid Arrow schema: bad column count");
  // A count no table of pointers in memory can hold.
  table.n_children = int64_t{1} << 40;
  EXPECT_EQ(table_columns(table).error().message,
            "invalid Arrow schema: the table claims 1099511627776 columns, more than this "
            "machine's memory holds");
  ArrowSchema array{"u", "", nullptr, 0, 0, nullptr, nullptr, noop, nullptr};
  EXPECT_EQ(table_columns(array).error().error_class, Fault::Class::Type);
}

// ---------------------------------------------------------------- claims the buffers do not hold

// Three bytes at the very end of a mapped page, followed by a page that is
// not mapped: a read one byte too far would fault.
class EdgeOfMemory {
 public:
  EdgeOfMemory() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    base_ = static_cast<uint8_t*>(p);
    munmap(base_ + page_, page_);
    std::memcpy(base_ + page_ - 3, "abc", 3);
  }
  ~EdgeOfMemory() { munmap(base_, page_); }
  const uint8_t* abc() const { return base_ + page_ - 3; }

 private:
  size_t page_;
  uint8_t* base_;
};

std::vector<uint8_t> view_of(int32_t length, int32_t index, int32_t offset) {
  std::vector<uint8_t> v(16, 0);
  std::memcpy(v.data(), &length, 4);
  std::memcpy(v.data() + 4, "pref", 4);
  std::memcpy(v.data() + 8, &index, 4);
  std::memcpy(v.data() + 12, &offset, 4);
  return v;
}

// Counts, offsets and sizes that point past what the producer's buffers
// hold are refused before a byte past them is read, and one that they hold
// is not. Where the refusal's reason depends on the machine (its memory
// against what the process has mapped), the claim alone is matched.
TEST(ArrowTest, ClaimsPastTheBuffersAreRefusedBeforeTheyAreRead) {
  EdgeOfMemory edge;
  const uint8_t* abc = edge.abc();
  KnownBuffers none;
  KnownBuffers known;  // the three bytes, as a producer's object states them
  known.add(abc, 3);
  known.seal();

  const int32_t kMax32 = std::numeric_limits<int32_t>::max();
  const int32_t fits[] = {0, 1, 3};
  const int32_t past_known[] = {0, 1, 4096};
  const int32_t past_memory[] = {0, 1, kMax32};
  const int32_t decreasing[] = {0, 3, 1};
  const int32_t inside[] = {0, 1, 2};
  const int64_t large_fits[] = {0, 1, 3};
  const int64_t large_huge[] = {0, 1, int64_t{1} << 40};
  const auto long_view = view_of(20, 0, 3);
  const auto past_view = view_of(20, 0, 4);
  const int64_t size_23[] = {23};
  const int64_t size_huge[] = {int64_t{1} << 40};
  const char data23[] = "a long cell of twenty!!";

  struct Case {
    const char* what;
    CellType type;
    std::vector<const void*> buffers;
    const KnownBuffers& known;
    std::string error;  // empty: accepted
    int64_t rows = 2;
    int64_t n_buffers = -1;
  };
  const Case cases[] = {
      {"offsets within the known buffer", CellType::String, {nullptr, fits, abc}, known, ""},
      {"offsets within mapped memory", CellType::String, {nullptr, fits, abc}, none, ""},
      {"offsets from a pointer inside a known buffer", CellType::String,
       {nullptr, inside, abc + 1}, known, ""},
      {"decreasing offsets", CellType::String, {nullptr, decreasing, data23}, none,
       "invalid Arrow array: column \"c\" has decreasing offsets at row 1"},
      {"an offset past the end of the known buffer", CellType::String,
       {nullptr, past_known, abc}, known,
       "invalid Arrow array: column \"c\" claims 4096 bytes of data, past the end of the buffer "
       "that holds it (3 bytes)"},
      {"a pointer inside a known buffer, offsets past its end", CellType::String,
       {nullptr, fits, abc + 1}, known,
       "invalid Arrow array: column \"c\" claims 3 bytes of data, past the end of the buffer "
       "that holds it (2 bytes)"},
      {"an offset past mapped memory", CellType::String, {nullptr, past_memory, abc}, none,
       "invalid Arrow array: column \"c\" claims 2147483647 bytes of data, "},
      {"a large offset within the buffer", CellType::LargeString, {nullptr, large_fits, abc},
       none, ""},
      {"a large offset past any memory", CellType::LargeBinary, {nullptr, large_huge, abc}, none,
       "invalid Arrow array: column \"c\" claims 1099511627776 bytes of data, "},
      {"more offsets than memory holds", CellType::Binary, {nullptr, fits, abc}, none,
       "invalid Arrow array: column \"c\" claims 1099511627777 offsets of 4 bytes, ",
       int64_t{1} << 40},
      {"a view inside its buffer", CellType::StringView,
       {nullptr, long_view.data(), data23, size_23}, none, "", 1},
      {"a view past its buffer", CellType::BinaryView,
       {nullptr, past_view.data(), abc, size_23}, none,
       "invalid Arrow array: column \"c\" has a view outside its data buffer at row 0", 1},
      {"a view past the size its buffer states, within memory", CellType::StringView,
       {nullptr, past_view.data(), data23, size_23}, none,
       "invalid Arrow array: column \"c\" has a view outside its data buffer at row 0", 1},
      {"a view's buffer past any memory", CellType::BinaryView,
       {nullptr, long_view.data(), data23, size_huge}, none,
       "invalid Arrow array: column \"c\" claims 1099511627776 bytes of data in buffer 0, ", 1},
      {"more buffers than a view can index", CellType::StringView,
       {nullptr, long_view.data(), data23, size_23}, none,
       "invalid Arrow array: column \"c\" claims 1099511627776 data buffers, more than a view "
       "can index",
       1, (int64_t{1} << 40) + 3},
      {"more buffers than the table of pointers holds", CellType::StringView,
       {nullptr, long_view.data(), data23, size_23}, none,
       "invalid Arrow array: column \"c\" claims 2147483650 buffers, ", 1,
       int64_t{kMax32} + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandMade made(c.rows, c.buffers, 0, 0, c.n_buffers);
    auto checked = check_batch(made.batch, {{"c", c.type}}, 0, c.known);
    if (c.error.empty()) {
      ASSERT_TRUE(checked.has_value()) << checked.error().message;
      EXPECT_FALSE(text_of(checked->columns[0].cell(c.rows - 1)).empty());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().error_class, Fault::Class::Value);
      EXPECT_EQ(checked.error().message.substr(0, c.error.size()), c.error);
    }
  }
}

TEST(ArrowTest, KnownBuffersEndWhereTheFurthestBufferHoldingAPointerEnds) {
  static const uint8_t memory[100] = {};
  KnownBuffers known;
  known.add(memory + 50, 50);
  known.add(memory, 10);
  known.add(memory + 5, 20);  // overlaps the first
  known.add(memory + 40, 0);  // holds nothing
  known.seal();
  struct Case {
    size_t at;
    const uint8_t* end;
  };
  const Case cases[] = {{0, memory + 10}, {9, memory + 25}, {24, memory + 25}, {25, nullptr},
                        {40, nullptr},    {49, nullptr},    {50, memory + 100}, {99, memory + 100}};
  for (const Case& c : cases) EXPECT_EQ(known.end_of(memory + c.at), c.end) << c.at;
  EXPECT_EQ(KnownBuffers().end_of(memory), nullptr);
}

// ---------------------------------------------------------------- UTF-8

// A text column's first cell that is not UTF-8 is the first the reference
// check refuses, in every layout, whatever the bytes around it; a binary
// column takes any bytes.
TEST(ArrowTest, TextColumnsRefuseTheirFirstCellThatIsNotUtf8) {
  const std::string run(70, 'x');  // crosses the word-wise ASCII steps
  const std::vector<std::vector<std::string>> tables = {
      {"", "\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87", run, "\xf0\x9f\x98\x80", run + "\xc3\xa9"},
      {"ab\xc3", "\xa9"},                      // a sequence split across two cells
      {"ok", run + "\xff" + run},                // a bad byte after a long ASCII run
      {run, "\xc0\xaf"},                        // an overlong form
      {"\xed\xa0\x80"},                        // a surrogate
      {"a", "b", "\x80"},                        // a continuation byte alone
      {"\xf4\x90\x80\x80"},                    // above U+10FFFF
      {"fine", "\xe4\xb8"},                     // cut off at the cell's end
      {"\xe4\xb8", "\xad"},                     // cut off, completed by the next cell
      {run + run + "\xc3\xa9", "thirteen bytes+", "\xc3\xa9\xc3"},  // past the inline views
  };
  for (size_t t = 0; t < tables.size(); ++t) {
    std::optional<size_t> expected;
    for (size_t r = 0; r < tables[t].size() && !expected; ++r) {
      if (!base::utf8::is_valid(tables[t][r])) expected = r;
    }
    for (CellType type : {CellType::String, CellType::LargeString, CellType::StringView,
                          CellType::Binary, CellType::LargeBinary, CellType::BinaryView}) {
      SCOPED_TRACE("table " + std::to_string(t) + ", " + std::string(type_name(type)));
      Built built = build(type, tables[t]);
      auto checked = check_batch(*built.batch, {{"c", type}}, 10, KnownBuffers{});
      if (!expected || !is_text(type)) {
        EXPECT_TRUE(checked.has_value()) << checked.error().message;
        continue;
      }
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().error_class, Fault::Class::Value);
      EXPECT_EQ(checked.error().message,
                "column \"c\" holds text that is not UTF-8 at row " +
                    std::to_string(10 + *expected) +
                    ": a string cell must be UTF-8; cast the column to binary to seal other "
                    "bytes");
    }
  }
}

// A runner four threads wide that runs its bodies here in reverse order,
// as threads may finish them.
capsule::Runner reversed_runner() {
  capsule::Runner runner;
  runner.width = 4;
  runner.run = [](size_t n, const std::function<void(size_t)>& body) {
    for (size_t i = n; i-- > 0;) body(i);
  };
  return runner;
}

// Columns and stretches of rows checked side by side report the fault a
// check column after column finds: the first column's first, then its
// first row's, whichever is found first; a broken column after a column
// whose text is not UTF-8 does not hide that text.
TEST(ArrowTest, ChecksSideBySideReportTheFirstFaultInColumnThenRowOrder) {
  constexpr int64_t kRows = 70000;  // several stretches of rows per column
  const std::string bad = "\xc3(";
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, int64_t>> bad_cells;  // column, row
    std::optional<size_t> no_bitmap;  // a column that counts nulls without a bitmap
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"clean", {}, std::nullopt, ""},
      {"two rows of a column", {{1, 50001}, {1, 20002}}, std::nullopt,
       "column \"c1\" holds text that is not UTF-8 at row 20007"},
      {"an earlier column at a later row", {{2, 3}, {1, 69999}}, std::nullopt,
       "column \"c1\" holds text that is not UTF-8 at row 70004"},
      {"a broken column after it", {{0, 40000}}, 1,
       "column \"c0\" holds text that is not UTF-8 at row 40005"},
      {"a broken column before it", {{1, 5}}, 0,
       "invalid Arrow array: column \"c0\" counts 5 nulls but has no validity bitmap"},
  };
  const std::string utf8_tail =
      ": a string cell must be UTF-8; cast the column to binary to seal other bytes";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<OwnedArray> arrays(3);
    std::vector<OwnedSchema> schemas(3);
    std::vector<ColumnSchema> columns;
    for (size_t col = 0; col < 3; ++col) {
      std::vector<std::string> texts(kRows);
      for (int64_t r = 0; r < kRows; ++r) texts[static_cast<size_t>(r)] = "cell " + std::to_string(r);
      for (const auto& [at, row] : c.bad_cells) {
        if (at == col) texts[static_cast<size_t>(row)] = bad;
      }
      uint64_t total = 0;
      for (const auto& t : texts) total += t.size();
      ColumnBuilder builder(CellType::String, kRows, total);
      for (const auto& t : texts) builder.add(bytes_of(t));
      const std::string name = "c" + std::to_string(col);
      builder.finish(name, arrays[col], schemas[col]);
      columns.push_back({name, CellType::String});
    }
    Built built;
    finish_struct("", kRows, std::move(arrays), std::move(schemas), built.batch, built.schema);
    if (c.no_bitmap) built.batch.get()->children[*c.no_bitmap]->null_count = 5;
    auto serial = check_batch(*built.batch, columns, 5, KnownBuffers{});
    auto wide = check_batch(*built.batch, columns, 5, KnownBuffers{}, reversed_runner());
    if (c.message.empty()) {
      EXPECT_TRUE(serial.has_value());
      ASSERT_TRUE(wide.has_value()) << wide.error().message;
      EXPECT_EQ(wide->columns.size(), 3u);
      EXPECT_EQ(text_of(wide->columns[2].cell(kRows - 1)), "cell " + std::to_string(kRows - 1));
      continue;
    }
    ASSERT_FALSE(serial.has_value());
    ASSERT_FALSE(wide.has_value());
    const bool utf8 = c.message.find("UTF-8") != std::string::npos;
    EXPECT_EQ(serial.error().message, c.message + (utf8 ? utf8_tail : ""));
    EXPECT_EQ(wide.error().message, serial.error().message);
  }
}

// Every byte that is not ASCII, followed by every byte and by nothing, one
// or two continuation bytes, is judged as the reference judges it.
TEST(ArrowTest, EverySequenceIsJudgedAsTheReferenceJudgesIt) {
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int second = 0; second <= 0xFF; ++second) {
      for (const std::string tail : {"", "\x80", "\x80\x80", "\x80\x80\x80"}) {
        const std::string text = std::string(1, static_cast<char>(lead)) +
                                 std::string(1, static_cast<char>(second)) + tail;
        for (CellType type : {CellType::String, CellType::StringView}) {
          Built built = build(type, {text});
          const bool accepted =
              check_batch(*built.batch, {{"c", type}}, 0, KnownBuffers{}).has_value();
          ASSERT_EQ(accepted, base::utf8::is_valid(text))
              << lead << " " << second << " +" << tail.size() << " " << type_name(type);
        }
      }
    }
  }
}

}  // namespace
}  // namespace virelantix::binding::arrow
