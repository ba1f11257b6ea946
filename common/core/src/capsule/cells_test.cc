#include "capsule/cells.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "base/pages.h"
#include "capsule/capsule.h"
#include "capsule/cells_internal.h"
#include "capsule/record_io.h"
#include "capsule/test_util.h"

namespace virelantix::capsule {
namespace {

using testing::bytes_of;
using testing::concat;
using testing::encode;
using testing::hex;
using testing::thread_runner;

CapsuleTag tag(std::string name, std::string value = "v", TagType type = TagType::String,
               std::string source = "s", HookVersion version = {1, 0, 0}) {
  return CapsuleTag{std::move(name), type, std::move(value), std::move(source), version};
}

// Rows of every shape the table must carry: ragged rows, an empty row, empty
// cells, equal tags in many cells, tags that differ in one field only.
std::vector<std::vector<DataElement>> sample_rows() {
  return {
      {{bytes_of("hello"), {{tag("a"), 0, 2}, {tag("a"), 1, 5}}}, {bytes_of(""), {}}},
      {},
      {{bytes_of("x"), {{tag("a", "w"), 0, 1}}},
       {bytes_of("yz"), {{tag("a", "v", TagType::Number), 0, 1}}},
       {bytes_of("q"), {{tag("a", "v", TagType::String, "t"), 0, 1}, {tag("a"), 0, 0}}},
       {bytes_of("r"), {{tag("a", "v", TagType::String, "s", {1, 0, -1}), 0, 1}}}},
  };
}

Bytes encode_rows(const std::vector<std::vector<DataElement>>& rows) {
  Bytes out;
  VectorSink sink(out);
  CborWriter w(sink);
  (void)w.write_array(rows.size());
  for (const auto& row : rows) (void)internal::write_record_list(w, row);
  (void)w.flush();
  return out;
}

TEST(CellTableTest, RowsRoundTripAndEqualTagsShareOneId) {
  const auto rows = sample_rows();
  const CellTable table = CellTable::from_rows(rows);
  EXPECT_EQ(table.rows(), 3u);
  EXPECT_EQ(table.cells(), 6u);
  EXPECT_EQ(table.row_width(1), 0u);
  EXPECT_EQ(table.span_count(), 7u);
  // tag("a") three times, then four tags that each differ from it in one
  // field (value, type, source, hook version).
  EXPECT_EQ(table.tags().size(), 5u);
  EXPECT_EQ(table.spans(0)[0].tag, table.spans(0)[1].tag);
  EXPECT_EQ(table.spans(4)[1].tag, table.spans(0)[0].tag);
  const auto back = table.to_rows();
  ASSERT_EQ(back.size(), rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(back[r].size(), rows[r].size());
    for (size_t c = 0; c < rows[r].size(); ++c) {
      EXPECT_EQ(back[r][c].data, rows[r][c].data);
      ASSERT_EQ(back[r][c].span_tags.size(), rows[r][c].span_tags.size());
      for (size_t k = 0; k < rows[r][c].span_tags.size(); ++k) {
        EXPECT_EQ(back[r][c].span_tags[k].tag, rows[r][c].span_tags[k].tag);
        EXPECT_EQ(back[r][c].span_tags[k].start, rows[r][c].span_tags[k].start);
        EXPECT_EQ(back[r][c].span_tags[k].end, rows[r][c].span_tags[k].end);
      }
    }
  }
  // Rows copied out of one table into another keep their tags by meaning.
  CellTable part;
  part.append_rows(table, 2, 3);
  EXPECT_EQ(part.rows(), 1u);
  EXPECT_EQ(encode_rows(part.to_rows()), encode_rows({rows[2]}));
}

// Span tags built anew replace every cell's own and nothing else: the cells
// keep their bytes where they lie, new tags join the list, and the table
// grows on afterwards as any table does, also when its last cells end
// without span tags.
TEST(CellTableTest, SpanTagsBuiltAnewReplaceOnlyTheSpanTags) {
  auto rows = sample_rows();
  CellTable table = CellTable::from_rows(rows);
  std::vector<const uint8_t*> at;
  for (size_t c = 0; c < table.cells(); ++c) at.push_back(table.data(c).data());
  // Each cell's own span tags reversed, the last of them dropped, and one of
  // a new tag over [0, c) added; the last two cells end with none.
  CellTable::NewSpans spans = table.new_spans();
  size_t c = 0;
  for (auto& row : rows) {
    for (auto& e : row) {
      auto& want = e.span_tags;
      if (c + 2 >= table.cells()) {
        want.clear();
      } else {
        spans.add(table.spans(c));
        const std::span<CellSpan> open = spans.open_cell();
        std::reverse(open.begin(), open.end());
        std::reverse(want.begin(), want.end());
        if (!want.empty()) want.pop_back();
        spans.keep(want.size());
        spans.add(CellSpan{table.tags().intern(tag("new")), 0, c});
        want.push_back({tag("new"), 0, c});
      }
      spans.end_cell();
      ++c;
    }
  }
  ASSERT_EQ(spans.cells(), table.cells());
  table.replace_spans(std::move(spans));
  for (size_t k = 0; k < table.cells(); ++k) EXPECT_EQ(table.data(k).data(), at[k]) << k;
  EXPECT_EQ(encode_rows(table.to_rows()), encode_rows(rows));

  table.begin_row();
  table.add_cell(bytes_of("zz"));
  table.add_span(tag("late"), 0, 1);
  rows.push_back({{bytes_of("zz"), {{tag("late"), 0, 1}}}});
  EXPECT_EQ(encode_rows(table.to_rows()), encode_rows(rows));
  CellTable joined;
  joined.append_table(table);
  EXPECT_EQ(encode_rows(joined.to_rows()), encode_rows(rows));
}

// The stored form is the one of the element records, byte for byte.
TEST(CellTableTest, BodyEncodingIsTheElementRecords) {
  const auto rows = sample_rows();
  CapsuleBody body;
  body.columns = {{"c", {tag("col")}, false}};
  body.cells = CellTable::from_rows(rows);
  body.hooks = {{"h", "1.0.0"}};
  // [no capsule tags, [column], rows, [hook]]
  const Bytes expected = concat({hex("84 80 81"), encode(body.columns[0]), encode_rows(rows),
                                 hex("81"), encode(body.hooks[0])});
  const Bytes got = encode(body);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(encoded_size(body), got.size());
}

TEST(CellTableTest, ReadCellsViewTheSharedBufferAndTagsDeduplicateByMeaning) {
  // Row 0: a definite cell with a tag; row 1: a chunked cell (copied) whose
  // tag is the same one written with an indefinite array; row 2: an empty
  // cell and the tag once more in its plain form.
  const Bytes plain_tag = encode(tag("a"));
  Bytes indefinite_tag = plain_tag;
  indefinite_tag[0] = 0x9F;
  indefinite_tag.push_back(0xFF);
  const Bytes body = concat({hex("84 80 80 83"),                                       //
                             hex("81 82 43 61 62 63 81 83"), plain_tag, hex("00 02"),  //
                             hex("81 82 5F 41 64 42 65 66 FF 81 83"), indefinite_tag, hex("01 02"),
                             hex("81 82 40 81 83"), plain_tag, hex("00 00"),  //
                             hex("80")});
  auto buffer = std::make_shared<const Bytes>(body);
  CborReader r(buffer);
  CapsuleBody read;
  ASSERT_TRUE(read_record(r, read).has_value());
  const CellTable& cells = read.cells;
  ASSERT_EQ(cells.cells(), 3u);
  EXPECT_EQ(Bytes(cells.data(0).begin(), cells.data(0).end()), bytes_of("abc"));
  EXPECT_EQ(Bytes(cells.data(1).begin(), cells.data(1).end()), bytes_of("def"));
  EXPECT_TRUE(cells.data(2).empty());
  const uint8_t* lo = buffer->data();
  EXPECT_TRUE(cells.data(0).data() >= lo && cells.data(0).data() < lo + buffer->size());
  EXPECT_FALSE(cells.data(1).data() >= lo && cells.data(1).data() < lo + buffer->size());
  ASSERT_EQ(cells.tags().size(), 1u);
  EXPECT_EQ(cells.tags()[0], tag("a"));
  EXPECT_EQ(cells.spans(1)[0], (CellSpan{0, 1, 2}));
  EXPECT_EQ(cells.spans(2)[0], (CellSpan{0, 0, 0}));
  // Written back, the table gives the canonical form of every record.
  EXPECT_EQ(encode(read),
            encode(CapsuleBody{{}, {}, CellTable::from_rows(cells.to_rows()), {}, {}, false}));
}

// A table made to view another buffer keeps nothing of what it held (rows,
// tags, own bytes, the old buffer) but the room of its arrays: its new
// cells read the new buffer, and an own cell lies after that buffer's end,
// not the old one's.
TEST(CellTableTest, ATableViewingAnotherBufferStartsAfreshInItsOwnRoom) {
  auto first = std::make_shared<const Bytes>(Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
  auto second = std::make_shared<const Bytes>(Bytes{'x', 'y', 'z'});
  const CapsuleTag t1{"t1", TagType::String, "1", "s", {1, 0, 0}};
  CellTable t(first);
  t.reserve(4, 8, 16, 4);
  for (size_t r = 0; r < 4; ++r) {
    t.begin_row();
    t.add_cell_view(r, 2);
    t.add_span(t1, 0, 1);
    const uint8_t own[] = {'o', static_cast<uint8_t>('0' + r)};
    t.add_cell(own);
  }
  const auto* room = reinterpret_cast<const uint8_t*>(t.all_spans().data());
  t.view(second);
  EXPECT_EQ(t.rows(), 0u);
  EXPECT_EQ(t.cells(), 0u);
  EXPECT_EQ(t.span_count(), 0u);
  EXPECT_EQ(t.data_bytes(), 0u);
  EXPECT_EQ(t.tags().size(), 0u);
  EXPECT_EQ(t.shared_buffer(), second.get());
  EXPECT_EQ(first.use_count(), 1);  // the old buffer is let go
  t.begin_row();
  t.add_cell_view(1, 2);
  t.add_span(t1, 0, 2);
  const uint8_t own[] = {'q'};
  t.add_cell(own);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(t.all_spans().data()), room);
  EXPECT_EQ(std::string(t.data(0).begin(), t.data(0).end()), "yz");
  EXPECT_EQ(std::string(t.data(1).begin(), t.data(1).end()), "q");
  EXPECT_EQ(t.shared_offset(0), 1u);
  EXPECT_EQ(t.shared_offset(1), std::nullopt);
  t.view(nullptr);
  EXPECT_EQ(t.shared_buffer(), nullptr);
  EXPECT_EQ(second.use_count(), 1);
}

// Tables built one after another and joined equal the table built whole:
// the same cells and bytes, views kept as views, and tag ids in order of
// first interning, even of tags that no remaining span uses.
TEST(CellTableTest, AppendedTablesEqualTheTableBuiltWhole) {
  auto shared = std::make_shared<const Bytes>(Bytes{'a', 'b', 'c', 'd', 'e', 'f'});
  const CapsuleTag t1{"t1", TagType::String, "1", "s", {1, 0, 0}};
  const CapsuleTag t2{"t2", TagType::String, "2", "s", {1, 0, 0}};
  const CapsuleTag t3{"t3", TagType::String, "3", "s", {1, 0, 0}};
  // Row r of the whole: a view of shared[r, r + 2) and an own cell "xr".
  auto build = [&](CellTable& t, size_t r) {
    t.begin_row();
    t.add_cell_view(r, 2);
    t.add_span(r % 2 ? t2 : t1, 0, 1);
    const uint8_t own[] = {'x', static_cast<uint8_t>('0' + r)};
    t.add_cell(own);
    t.add_span(t1, 1, 2);
  };
  for (const bool same_buffer : {true, false}) {
    CellTable whole(shared), first(shared), second(same_buffer ? shared : nullptr);
    whole.tags().intern(t3);  // interned, never used
    first.tags().intern(t3);
    for (size_t r = 0; r < 4; ++r) build(whole, r);
    for (size_t r = 0; r < 2; ++r) build(first, r);
    if (same_buffer) {
      for (size_t r = 2; r < 4; ++r) build(second, r);
    } else {
      for (size_t r = 2; r < 4; ++r) {
        second.begin_row();
        second.add_cell(std::span<const uint8_t>(shared->data() + r, 2));
        second.add_span(r % 2 ? t2 : t1, 0, 1);
        const uint8_t own[] = {'x', static_cast<uint8_t>('0' + r)};
        second.add_cell(own);
        second.add_span(t1, 1, 2);
      }
    }
    CellTable joined(shared);
    joined.append_table(first);
    joined.append_table(second);
    ASSERT_EQ(joined.rows(), whole.rows());
    ASSERT_EQ(joined.cells(), whole.cells());
    EXPECT_EQ(joined.data_bytes(), whole.data_bytes());
    ASSERT_EQ(joined.tags().size(), whole.tags().size());
    for (uint32_t id = 0; id < whole.tags().size(); ++id)
      EXPECT_EQ(joined.tags()[id].name, whole.tags()[id].name);
    for (size_t c = 0; c < whole.cells(); ++c) {
      const auto a = joined.data(c), b = whole.data(c);
      EXPECT_EQ(Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end())) << c;
      EXPECT_EQ(joined.shared_offset(c).has_value(),
                same_buffer || c < 4 ? whole.shared_offset(c).has_value() : false)
          << c;
      ASSERT_EQ(joined.spans(c).size(), whole.spans(c).size());
      for (size_t k = 0; k < whole.spans(c).size(); ++k)
        EXPECT_TRUE(joined.spans(c)[k] == whole.spans(c)[k]) << c;
    }
    for (size_t r = 0; r < whole.rows(); ++r) EXPECT_EQ(joined.row_end(r), whole.row_end(r));
  }
}

// Everything a reader of the table can observe, for comparing two tables.
void expect_same_table(const CellTable& got, const CellTable& want) {
  ASSERT_EQ(got.rows(), want.rows());
  ASSERT_EQ(got.cells(), want.cells());
  ASSERT_EQ(got.span_count(), want.span_count());
  EXPECT_EQ(got.data_bytes(), want.data_bytes());
  ASSERT_EQ(got.tags().size(), want.tags().size());
  for (uint32_t id = 0; id < want.tags().size(); ++id) {
    const auto a = got.tags().encoded(id), b = want.tags().encoded(id);
    EXPECT_EQ(Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end())) << "tag " << id;
  }
  for (size_t r = 0; r < want.rows(); ++r) ASSERT_EQ(got.row_end(r), want.row_end(r)) << r;
  for (size_t c = 0; c < want.cells(); ++c) {
    const auto a = got.data(c), b = want.data(c);
    ASSERT_EQ(Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end())) << "cell " << c;
    ASSERT_EQ(got.shared_offset(c), want.shared_offset(c)) << "cell " << c;
    ASSERT_EQ(got.spans(c).size(), want.spans(c).size()) << "cell " << c;
    for (size_t k = 0; k < want.spans(c).size(); ++k)
      ASSERT_TRUE(got.spans(c)[k] == want.spans(c)[k]) << "cell " << c << " span " << k;
  }
}

// Joining parts at once, or placing and filling them as they come, equals
// appending them one after another: the same rows, bytes, views, spans and
// tag ids (each part interns its tags in its own order, with tags it never
// uses and tags that other parts share), onto an empty table and onto one
// that already holds rows and own bytes; parts that view another buffer are
// copied, as append_table copies them. The parts are left empty.
TEST(CellTableTest, PartsJoinedAtOnceEqualPartsAppendedInTurn) {
  std::mt19937 rng(15);
  auto shared = std::make_shared<const Bytes>(Bytes(4096));
  for (size_t i = 0; i < shared->size(); ++i) const_cast<Bytes&>(*shared)[i] = uint8_t(i * 7);
  auto other = std::make_shared<const Bytes>(Bytes(64, 'o'));
  std::vector<CapsuleTag> pool;
  for (int i = 0; i < 12; ++i) pool.push_back(tag("n" + std::to_string(i % 5), std::to_string(i)));
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // A table of random rows: widths 0..max_width, views and own cells,
  // 0..3 spans a cell in every cell, in few cells (the first and last cells
  // of a table are held apart from the rest) or in none.
  auto random_table = [&](std::shared_ptr<const Bytes> buffer, size_t rows, size_t max_width) {
    CellTable t(buffer);
    if (pick(3) == 0) t.tags().intern(pool[pick(pool.size())]);
    const size_t span_odds = std::array<size_t, 3>{0, 1, 8}[pick(3)];
    for (size_t r = 0; r < rows; ++r) {
      t.begin_row();
      const size_t width = pick(max_width + 1);
      for (size_t c = 0; c < width; ++c) {
        const size_t size = pick(9);
        if (buffer != nullptr && pick(2) == 0) {
          t.add_cell_view(pick(buffer->size() - size), size);
        } else {
          Bytes own(size);
          for (auto& b : own) b = uint8_t(pick(256));
          t.add_cell(own);
        }
        if (span_odds == 0 || pick(span_odds) != 0) continue;
        for (size_t k = pick(4); k > 0; --k) t.add_span(pool[pick(pool.size())], pick(9), pick(9));
      }
    }
    return t;
  };
  struct Case {
    const char* what;
    size_t parts, rows, max_width;
    bool other_buffer;  // one part views another buffer
    bool start_filled;  // the target holds rows before
    size_t width;       // of the runner
  };
  const Case cases[] = {
      {"many small parts, wide runner", 9, 6, 4, false, false, 4},
      {"few long parts onto a filled table", 3, 60, 7, false, true, 3},
      {"rows of one cell, runner of one", 5, 20, 1, false, true, 1},
      {"empty parts among others", 6, 0, 3, false, false, 4},
      {"a part of another buffer", 4, 10, 5, true, true, 4},
      {"no parts", 0, 0, 0, false, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 5; ++round) {
      std::vector<CellTable> parts;
      std::vector<CellTable> copies;
      for (size_t k = 0; k < c.parts; ++k) {
        const size_t rows = c.rows == 0 ? pick(2) * 3 : c.rows;
        const bool foreign = c.other_buffer && k == 1;
        parts.push_back(random_table(foreign ? other : shared, rows, c.max_width));
        copies.push_back(parts.back());
      }
      CellTable want = c.start_filled ? random_table(shared, 4, 3) : CellTable(shared);
      CellTable got = want;
      CellTable placed_then_joined = want;
      for (const CellTable& p : copies) want.append_table(p);
      got.append_tables(parts, thread_runner(c.width));
      expect_same_table(got, want);
      for (const CellTable& p : parts) EXPECT_EQ(p.cells(), 0u);

      // Placed one after another while the room reserved lasts (about half
      // the parts), each filled on its own thread as soon as it is placed;
      // the rest joined at once after the fills.
      parts = copies;
      size_t rows = 0, cells = 0, bytes = 0, spans = 0;
      for (size_t k = 0; k < parts.size() / 2; ++k) {
        rows += parts[k].rows();
        cells += parts[k].cells();
        spans += parts[k].span_count();
        for (size_t i = 0; i < parts[k].cells(); ++i)
          bytes += parts[k].shared_offset(i) ? 0 : parts[k].data(i).size();
      }
      placed_then_joined.reserve(rows, cells, bytes, spans);
      std::vector<std::thread> fills;
      size_t placed = 0;
      while (placed < parts.size()) {
        auto slice = placed_then_joined.place(parts[placed]);
        if (!slice) break;
        fills.emplace_back([&placed_then_joined, &parts, placed, s = std::move(*slice)] {
          placed_then_joined.fill(s, parts[placed]);
        });
        ++placed;
      }
      for (auto& t : fills) t.join();
      placed_then_joined.append_tables(std::span(parts).subspan(placed), thread_runner(c.width));
      expect_same_table(placed_then_joined, want);
    }
  }
}

// Parts written in place side by side, each on its own thread, equal the
// table built row by row: rows, views, spans, and tag ids in order of first
// appearance, whether the parts meet their tags in another order than the
// table (a tag first used in a late part, parts with tag sets of their
// own), hold no spans, or are empty. A part that does not hold exactly its
// extent, or takes a cell of its own bytes, fails the join.
TEST(CellTableTest, PartsWrittenInPlaceEqualTheTableBuiltRowByRow) {
  std::mt19937 rng(21);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto shared = std::make_shared<const Bytes>(Bytes(4096, 0x5A));
  std::vector<CapsuleTag> pool;
  for (int i = 0; i < 30; ++i) pool.push_back(tag("n" + std::to_string(i % 4), std::to_string(i)));
  std::vector<Bytes> encodings;
  {
    TagList list;
    for (const auto& t : pool) {
      const auto e = list.encoded(list.intern(t));
      encodings.emplace_back(e.begin(), e.end());
    }
  }
  struct Cell {
    size_t at, size;
    std::vector<std::pair<size_t, uint64_t>> spans;  // pool index, start
  };
  struct Case {
    const char* what;
    size_t rows, parts;
    size_t span_odds;  // a cell has spans one time in odds (0: never)
    bool late_tags;    // tag i first used once i/30 of the rows are written
  };
  const Case cases[] = {
      {"tags met late, many parts", 200, 8, 1, true},
      {"tags anywhere, few parts", 120, 3, 2, false},
      {"spans in few cells", 150, 5, 9, true},
      {"no spans", 80, 4, 0, false},
      {"one part", 50, 1, 1, true},
      {"more parts than rows", 3, 6, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<Cell>> rows(c.rows);
    for (size_t r = 0; r < c.rows; ++r) {
      for (size_t k = pick(6); k > 0; --k) {
        Cell cell{pick(4000), pick(40), {}};
        if (c.span_odds != 0 && pick(c.span_odds) == 0) {
          const size_t known = c.late_tags ? 1 + pool.size() * r / c.rows : pool.size();
          for (size_t n = 1 + pick(3); n > 0; --n) cell.spans.push_back({pick(known), pick(9)});
        }
        rows[r].push_back(std::move(cell));
      }
    }
    CellTable want(shared);
    for (const auto& row : rows) {
      want.begin_row();
      for (const Cell& cell : row) {
        want.add_cell_view(cell.at, cell.size);
        for (const auto& [t, start] : cell.spans) want.add_span(pool[t], start, start + 1);
      }
    }
    // Cut points at random rows; some parts empty.
    std::vector<size_t> cuts{0, c.rows};
    for (size_t k = 1; k < c.parts; ++k) cuts.push_back(pick(c.rows + 1));
    std::sort(cuts.begin(), cuts.end());
    std::vector<CellTable::Extent> extents;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
      CellTable::Extent e{cuts[k + 1] - cuts[k], 0, 0};
      for (size_t r = cuts[k]; r < cuts[k + 1]; ++r) {
        e.cells += rows[r].size();
        for (const Cell& cell : rows[r]) e.spans += cell.spans.size();
      }
      extents.push_back(e);
    }
    // Writes part k as a reader of elements does: a tag is looked up by its
    // encoding first, and interned only when no part has met it.
    auto write = [&](CellTable::PartWriter& part, size_t k) {
      for (size_t r = cuts[k]; r < cuts[k + 1]; ++r) {
        part.begin_row();
        for (const Cell& cell : rows[r]) {
          part.add_cell_view(cell.at, cell.size);
          for (const auto& [t, start] : cell.spans) {
            auto id = part.tags().find_encoded(encodings[t]);
            if (!id) id = part.tags().intern(pool[t]);
            part.add_span(CellSpan{*id, start, start + 1});
          }
        }
      }
    };
    for (int round = 0; round < 3; ++round) {
      CellTable got(shared);
      auto parts = got.open_parts(extents);
      std::vector<std::thread> threads;
      for (size_t k = 0; k < parts.size(); ++k)
        threads.emplace_back([&, k] { write(parts[k], k); });
      for (auto& t : threads) t.join();
      ASSERT_TRUE(got.close_parts(parts, thread_runner(3)));
      expect_same_table(got, want);
    }
    if (c.rows < 10) continue;
    // A row, cell or span tag more than a part has room for, one cell fewer,
    // or a cell of own bytes: the part fails, and what it has no room for
    // is not written (the parts after it keep what they wrote).
    const struct {
      const char* what;
      long rows, cells, spans;  // added to the extent of the first part that has any
      bool own;
    } faults[] = {{"no room for a row", -1, 0, 0, false},
                  {"no room for a cell", 0, -1, 0, false},
                  {"no room for a span tag", 0, 0, -1, false},
                  {"one cell more", 0, 1, 0, false},
                  {"own bytes", 0, 0, 0, true}};
    for (const auto& f : faults) {
      SCOPED_TRACE(f.what);
      auto bad = extents;
      const size_t k =
          std::find_if(bad.begin(), bad.end(),
                       [&](const auto& e) { return f.spans != 0 ? e.spans > 0 : e.cells > 0; }) -
          bad.begin();
      if (k == bad.size()) continue;  // no span tags to take away
      bad[k].rows += f.rows;
      bad[k].cells += f.cells;
      bad[k].spans += f.spans;
      CellTable got(shared);
      auto parts = got.open_parts(bad);
      for (size_t j = 0; j < parts.size(); ++j) {
        if (j != k) write(parts[j], j);
      }
      // The row ends and span tags that the parts after part k wrote.
      auto written_after = [&] {
        size_t row = 0, span = 0;
        for (size_t j = 0; j <= k; ++j) {
          row += bad[j].rows;
          span += bad[j].spans;
        }
        std::vector<uint64_t> out;
        for (size_t r = row; r < got.rows(); ++r) out.push_back(got.row_end(r));
        for (size_t i = span; i < got.all_spans().size(); ++i) {
          out.push_back(got.all_spans()[i].start);
          out.push_back(got.all_spans()[i].end);
        }
        return out;
      };
      const auto before = written_after();
      write(parts[k], k);
      if (f.own) parts[k].add_cell(bytes_of("own"));
      EXPECT_EQ(written_after(), before);
      EXPECT_FALSE(got.close_parts(parts, thread_runner(1)));
    }
  }
}

// Rows rolled back leave the table as if they had never been added, whether
// the rows kept or dropped have spans: the same rows, cells, bytes and
// spans as a table built of the kept rows alone.
TEST(CellTableTest, RollbackLeavesTheRowsKept) {
  std::mt19937 rng(4);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<CapsuleTag> pool;
  for (int i = 0; i < 4; ++i) pool.push_back(tag("n", std::to_string(i)));
  struct Case {
    const char* what;
    size_t kept_odds, dropped_odds;  // a cell has spans one time in odds (0: never)
  };
  const Case cases[] = {
      {"no spans anywhere", 0, 0},       {"spans only in dropped rows", 0, 2},
      {"spans only in kept rows", 2, 0}, {"spans in few cells of both", 5, 5},
      {"spans in every cell", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 20; ++round) {
      CellTable kept, built;
      for (const CapsuleTag& t : pool) {
        kept.tags().intern(t);
        built.tags().intern(t);
      }
      auto add_row = [&](CellTable& t,
                         const std::vector<std::pair<Bytes, std::vector<CellSpan>>>& row) {
        t.begin_row();
        for (const auto& [bytes, spans] : row) {
          t.add_cell(bytes);
          for (const CellSpan& s : spans) t.add_span(s);
        }
      };
      auto random_row = [&](size_t odds) {
        std::vector<std::pair<Bytes, std::vector<CellSpan>>> row(pick(4));
        for (auto& [bytes, spans] : row) {
          bytes.assign(pick(5), uint8_t('a' + pick(26)));
          if (odds != 0 && pick(odds) == 0) {
            for (size_t k = 1 + pick(2); k > 0; --k)
              spans.push_back(CellSpan{uint32_t(pick(pool.size())), pick(5), pick(5)});
          }
        }
        return row;
      };
      for (size_t r = 0; r < 12; ++r) {
        if (pick(2) == 0) {
          const auto mark = kept.mark();
          add_row(kept, random_row(c.dropped_odds));
          kept.rollback(mark);
        } else {
          const auto row = random_row(c.kept_odds);
          add_row(kept, row);
          add_row(built, row);
        }
      }
      expect_same_table(kept, built);
      // The table goes on growing where it was rolled back to.
      const auto row = random_row(1);
      add_row(kept, row);
      add_row(built, row);
      expect_same_table(kept, built);
    }
  }
}

// Handing back the rows before `end` leaves every row from `end` on as it
// was, in steps of any size (each reads the table where the last one
// stopped), also where the span ends are held only up to a row before the
// last; the memory of the own bytes handed back goes (all but the blocks
// at the buffer's ends); a buffer the cells view is never touched.
TEST(CellTableTest, RowsHandedBackLeaveTheRestAsTheyWere) {
  constexpr size_t kRows = 60000, kWidth = 3, kCell = 50, kSpansUntil = 45000;
  auto cell_bytes = [](size_t r, size_t k) {
    Bytes b(kCell);
    for (size_t i = 0; i < kCell; ++i) b[i] = static_cast<uint8_t>(r * 13 + k * 5 + i);
    return b;
  };
  auto expect_rows_from = [&](const CellTable& t, size_t end) {
    for (size_t r = end; r < kRows; ++r) {
      ASSERT_EQ(t.row_width(r), kWidth) << "row " << r << " after handing back " << end;
      for (size_t k = 0; k < kWidth; ++k) {
        const size_t c = t.row_begin(r) + k;
        const Bytes want = cell_bytes(r, k);
        ASSERT_TRUE(std::ranges::equal(t.data(c), want)) << "row " << r << " after " << end;
        const std::vector<CellSpan> spans(t.spans(c).begin(), t.spans(c).end());
        const std::vector<CellSpan> want_spans =
            r < kSpansUntil ? std::vector<CellSpan>{{uint32_t(k % 2), r % 7, k + 1}}
                            : std::vector<CellSpan>{};
        ASSERT_EQ(spans, want_spans) << "row " << r << " after " << end;
      }
    }
  };
  CellTable t;
  t.tags().intern(tag("a"));
  t.tags().intern(tag("b"));
  for (size_t r = 0; r < kRows; ++r) {
    t.begin_row();
    for (size_t k = 0; k < kWidth; ++k) {
      t.add_cell(cell_bytes(r, k));
      if (r < kSpansUntil) t.add_span(CellSpan{uint32_t(k % 2), r % 7, k + 1});
    }
  }
  const uint8_t* own_begin = t.data(0).data();
  const uint8_t* own_end = t.data(t.cells() - 1).data() + kCell;
  for (size_t end :
       {size_t{1}, size_t{1}, size_t{7000}, size_t{30001}, kSpansUntil + 1, kRows - 1, kRows}) {
    t.release_rows_before(end);
    expect_rows_from(t, end);
  }
  // Resident pages of the own bytes, all handed back now.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<uintptr_t>(own_begin) & ~uintptr_t(page - 1);
  const size_t pages = (reinterpret_cast<uintptr_t>(own_end) - first + page - 1) / page;
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(mincore(reinterpret_cast<void*>(first), pages * page, resident.data()), 0);
  const size_t held = static_cast<size_t>(std::count_if(
      resident.begin(), resident.end(), [](unsigned char v) { return (v & 1) != 0; }));
  EXPECT_LE(held * page, 2 * base::kHugePageSize) << "of " << pages * page << " bytes";

  // Cells that view a shared buffer: the buffer stays whole.
  auto shared = std::make_shared<Bytes>(size_t{8} << 20);
  for (size_t i = 0; i < shared->size(); ++i) (*shared)[i] = static_cast<uint8_t>(i * 31);
  const Bytes copy = *shared;
  CellTable views(shared);
  for (size_t r = 0; r < shared->size() / 64; ++r) {
    views.begin_row();
    views.add_cell_view(r * 64, 64);
    views.add_cell(cell_bytes(r, 0));
  }
  views.release_rows_before(views.rows());
  EXPECT_TRUE(*shared == copy);
}

// Views packed in place read as before; the bytes outside them go back to
// the kernel only when they are many, and nothing moves unless the views
// lie in the body in cell order.
TEST(CellTableTest, PackedViewsReadAsBeforeAndFreeTheRest) {
  struct Case {
    std::string name;
    size_t gap;         // stored bytes between two cells
    bool swap = false;  // two cells view each other's place
    size_t body_bytes = size_t{6} << 20;
    size_t width = 1;
    bool packs = true;
  };
  const std::vector<Case> cases = {
      {"wide gaps, one thread", 40},
      {"wide gaps, four threads", 40, false, size_t{6} << 20, 4},
      {"narrow gaps: not worth it", 3, false, size_t{6} << 20, 4, false},
      {"views out of order", 40, true, size_t{6} << 20, 4, false},
      {"a small body", 40, false, size_t{512} << 10, 4, false},
  };
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored bytes before the body, then cells of 0 to 120 bytes with gaps,
    // some rows with a copied cell, then stored bytes after it.
    constexpr size_t kBefore = 5000;
    auto shared = std::make_shared<Bytes>(kBefore + c.body_bytes + 3000);
    for (size_t i = 0; i < shared->size(); ++i) (*shared)[i] = static_cast<uint8_t>(i * 7 + 3);
    CellTable t(shared);
    t.tags().intern(tag("a"));
    std::vector<Bytes> want;
    std::vector<size_t> spans;
    size_t at = kBefore, viewed = 0;
    for (size_t r = 0; at + 120 + c.gap < kBefore + c.body_bytes; ++r) {
      t.begin_row();
      for (size_t k = 0; k < 4; ++k) {
        const size_t size = (r * 5 + k * 37) % 121;
        if (at + size + c.gap > kBefore + c.body_bytes) break;
        at += c.gap;
        t.add_cell_view(at, size);
        t.add_span(CellSpan{0, r % 3, size});
        want.emplace_back(shared->begin() + static_cast<ptrdiff_t>(at),
                          shared->begin() + static_cast<ptrdiff_t>(at + size));
        spans.push_back(1);
        at += size;
        viewed += size;
      }
      if (r % 9 == 0) {
        t.add_cell(bytes_of("copied"));
        want.push_back(bytes_of("copied"));
        spans.push_back(0);
      }
    }
    if (c.swap) {
      // A table whose second and third cells view each other's bytes.
      CellTable swapped(shared);
      swapped.begin_row();
      for (size_t i : {size_t{0}, size_t{2}, size_t{1}}) {
        swapped.add_cell_view(*t.shared_offset(i), t.data(i).size());
      }
      for (size_t i = 3; i < t.cells(); ++i) {
        if (auto v = t.shared_offset(i)) {
          swapped.add_cell_view(*v, t.data(i).size());
        } else {
          swapped.add_cell(t.data(i));
        }
      }
      std::swap(want[1], want[2]);
      t = std::move(swapped);
    }
    const Bytes before = *shared;
    t.pack_views(std::span<uint8_t>(shared->data() + kBefore, c.body_bytes),
                 thread_runner(c.width));
    ASSERT_EQ(t.cells(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(std::ranges::equal(t.data(i), want[i])) << "cell " << i;
      if (!c.swap) {
        ASSERT_EQ(t.spans(i).size(), spans[i]) << "cell " << i;
      }
    }
    // Outside the body nothing changes.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + kBefore, shared->begin()));
    EXPECT_TRUE(std::equal(before.end() - 3000, before.end(), shared->end() - 3000));
    if (!c.packs) {
      EXPECT_TRUE(*shared == before);
      continue;
    }
    // The body's resident pages: about what the cells need.
    const auto first = reinterpret_cast<uintptr_t>(shared->data() + kBefore) & ~uintptr_t(page - 1);
    const size_t pages = (c.body_bytes + 2 * page) / page;
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(first), pages * page, resident.data()), 0);
    const size_t held = static_cast<size_t>(std::count_if(
        resident.begin(), resident.end(), [](unsigned char v) { return (v & 1) != 0; }));
    EXPECT_LE(held * page, viewed + (t.cells() / 16384 + 2) * 2 * page)
        << "of " << c.body_bytes << " bytes";
  }
}

// A stretch of the shared buffer whose pages no cell of a range views is
// handed back page by page (those pages read as zeros afterwards): the
// viewed bytes, a page that holds a viewed byte and everything outside the
// stretch stay as they were, copied cells are not touched; views out of
// order leave the stretch as it is.
TEST(CellTableTest, UnviewedPagesOfAStretchAreHandedBack) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct View {
    size_t at, size;
  };
  struct Case {
    std::string name;
    std::vector<View> views;  // in cell order, a copied cell after each
    bool ordered = true;
  };
  const std::vector<Case> cases = {
      {"views with gaps of whole pages",
       {{2 * page + 10, 100}, {10 * page, 3 * page}, {30 * page + 7, 5}}},
      {"no view", {}},
      {"a view that begins before the stretch", {{page / 2, page}, {20 * page, 1}}},
      {"views out of order", {{10 * page, 10}, {2 * page, 10}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<Bytes>(48 * page);
    for (size_t i = 0; i < shared->size(); ++i) (*shared)[i] = static_cast<uint8_t>(i % 251 + 1);
    const Bytes before = *shared;
    CellTable t(shared);
    t.begin_row();
    for (const View& v : c.views) {
      t.add_cell_view(v.at, v.size);
      t.add_cell(bytes_of("copied"));
    }
    // The stretch: pages 1 to 40, its ends inside a page.
    const size_t lo = page + 3, hi = 41 * page - 5;
    t.discard_unviewed(0, t.cells(), std::span<uint8_t>(shared->data() + lo, hi - lo));
    for (size_t i = 0; i < c.views.size(); ++i) {
      EXPECT_TRUE(std::ranges::equal(t.data(2 * i),
                                     std::span(before).subspan(c.views[i].at, c.views[i].size)));
      EXPECT_TRUE(std::ranges::equal(t.data(2 * i + 1), bytes_of("copied")));
    }
    const auto shared_page = [&](size_t at) {
      return reinterpret_cast<uintptr_t>(shared->data() + at) / page;
    };
    // Whole pages inside the stretch that hold no viewed byte.
    std::vector<bool> viewed_page(shared_page(shared->size()) + 1, false);
    for (const View& v : c.views) {
      for (size_t at = v.at; at < v.at + v.size; ++at) viewed_page[shared_page(at)] = true;
    }
    const uintptr_t first = shared_page(lo) + 1, last = shared_page(hi);  // [first, last)
    size_t zeroed = 0;
    for (size_t at = 0; at < shared->size(); ++at) {
      const uintptr_t p = shared_page(at);
      const bool handed_back = c.ordered && p >= first && p < last && !viewed_page[p];
      if (handed_back) {
        ASSERT_EQ((*shared)[at], 0) << "at " << at;
        ++zeroed;
      } else {
        ASSERT_EQ((*shared)[at], before[at]) << "at " << at;
      }
    }
    if (c.ordered) {
      EXPECT_GT(zeroed, 20 * page);
    }
  }
}

// Tags found by their encodings through the index's growth: each by its own
// bytes, none by a near miss (cut short, one byte changed, one byte more),
// and each at the front of longer bytes by find_leading, whether its place
// keeps cycling through many tags or repeats one.
TEST(TagListTest, EveryTagIsFoundByItsEncodingAloneAsTheListGrows) {
  constexpr uint32_t kTags = 5000;
  TagList list;
  std::vector<Bytes> encodings;
  for (uint32_t i = 0; i < kTags; ++i) {
    // Values of one length: encodings of equal lengths that differ in a byte
    // or two.
    ASSERT_EQ(list.intern(tag("n", "v" + std::to_string(10000 + i))), i);
    const auto e = list.encoded(i);
    encodings.emplace_back(e.begin(), e.end());
    if ((i & (i + 1)) == 0) {  // after every growth, all of them
      for (uint32_t k = 0; k <= i; ++k) ASSERT_EQ(list.find_encoded(encodings[k]), k) << k;
    }
  }
  ASSERT_EQ(list.size(), kTags);
  for (uint32_t i = 0; i < kTags; ++i) {
    ASSERT_EQ(list.intern(tag("n", "v" + std::to_string(10000 + i))), i);
    const Bytes& e = encodings[i];
    EXPECT_EQ(list.find_encoded(std::span(e).first(e.size() - 1)), std::nullopt);
    Bytes changed = e;
    changed.back() ^= 1;  // the hook version's last part: no tag has it
    EXPECT_EQ(list.find_encoded(changed), std::nullopt);
    Bytes longer = e;
    longer.push_back(0);
    EXPECT_EQ(list.find_encoded(longer), std::nullopt);
  }
  EXPECT_EQ(list.size(), kTags);

  // Cycling through every tag, then one tag again and again, then cycling.
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < kTags; ++i) order.push_back(i);
  order.insert(order.end(), 100, 7);
  for (uint32_t i = 0; i < kTags; i += 3) order.push_back(i);
  for (const uint32_t id : order) {
    Bytes bytes = encodings[id];
    bytes.insert(bytes.end(), {0x00, 0x06});  // what follows a tag in a span tag record
    size_t size = 0;
    ASSERT_EQ(list.find_leading(bytes, 0, size), id);
    ASSERT_EQ(size, encodings[id].size());
  }
  Bytes unknown = encodings[0];
  unknown.back() ^= 1;
  size_t size = 0;
  EXPECT_EQ(list.find_leading(unknown, 0, size), TagList::kNoTag);
}

TEST(TagListTest, SameBytesSeesADifferenceAtEveryPlace) {
  // Every length around the word-wise comparison's bounds, and one byte
  // changed at each place in turn (the words overlap at the tail).
  for (size_t n = 0; n <= 80; ++n) {
    Bytes a(n + 8), b(n + 8);
    for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7 + 1);
    b[n] ^= 0xFF;  // past the compared bytes
    ASSERT_TRUE(internal::same_bytes(a.data(), b.data(), n)) << n;
    b[n] ^= 0xFF;
    for (size_t at = 0; at < n; ++at) {
      b[at] ^= 0x01;
      ASSERT_FALSE(internal::same_bytes(a.data(), b.data(), n)) << n << " " << at;
      b[at] ^= 0x01;
    }
  }
}

TEST(CborPlainTest, PlainItemSizeCoversDefiniteItemsOnly) {
  struct Case {
    const char* what;
    Bytes input;
    std::optional<size_t> item;
  };
  const Case cases[] = {
      {"an integer", hex("18 64 00"), 2},
      {"a nested definite array", hex("83 61 61 82 01 20 F5 00"), 7},
      {"a map", hex("A1 61 6B 40 FF"), 4},
      {"a float", hex("FB 3F F0 00 00 00 00 00 00"), 9},
      {"a tag in front", hex("C1 00"), std::nullopt},
      {"an indefinite array", hex("9F FF"), std::nullopt},
      {"a chunked string", hex("5F 41 61 FF"), std::nullopt},
      {"a string past the end", hex("43 61 62"), std::nullopt},
      {"an argument past the end", hex("19 01"), std::nullopt},
      {"an array past the end", hex("82 01"), std::nullopt},
      {"a count beyond the bytes", hex("9B FF FF FF FF FF FF FF FF 00"), std::nullopt},
      {"a map count that overflows", hex("BB 80 00 00 00 00 00 00 00 00"), std::nullopt},
      {"nothing", hex(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_item_size(c.input), c.item) << c.what;
}

// The tag-shaped walk gives the generic walk's answer on every input: tags
// of each head width it takes and of those it leaves to the generic walk,
// every cut of their encodings and every change of one byte.
TEST(CborPlainTest, TagItemSizeAgreesWithThePlainWalk) {
  const std::vector<CapsuleTag> tags = {
      tag("a"),
      tag("", ""),
      tag("pii.name", "v4999", TagType::String, "bench"),
      tag(std::string(23, 'n'), std::string(24, 'v'), TagType::Number, std::string(255, 's')),
      tag("n", std::string(256, 'v')),                        // a three-byte text head
      tag("n", "v", TagType::String, "s", {-24, 23, -1}),     // one-byte integers at the ends
      tag("n", "v", TagType::String, "s", {24, 0, 0}),        // a two-byte integer head
      tag("n", "v", TagType::String, "s", {0, -25, 100000}),  // wider integers
  };
  for (const CapsuleTag& t : tags) {
    Bytes bytes = encode(t);
    bytes.push_back(0x01);  // what follows a tag in a span
    const std::string what = t.name.substr(0, 8) + "/" + std::to_string(t.value.size());
    for (size_t n = 0; n <= bytes.size(); ++n) {
      const std::span<const uint8_t> cut(bytes.data(), n);
      ASSERT_EQ(internal::tag_item_size(cut), plain_item_size(cut)) << what << " cut at " << n;
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
      const uint8_t was = bytes[at];
      for (int v = 0; v < 256; ++v) {
        bytes[at] = static_cast<uint8_t>(v);
        ASSERT_EQ(internal::tag_item_size(bytes), plain_item_size(bytes))
            << what << " byte " << at << " = " << v;
      }
      bytes[at] = was;
    }
  }
}

// An element is read alike whether the plain form is recognised (a reader
// over the table's shared buffer) or the record reader takes it (a reader
// over the same bytes without one): the same cells and tags, or the same
// failure. Each body's row starts with an element that makes tags "a" and
// "b" known and one that leaves "a" the last tag found first in a cell,
// then holds the case.
TEST(CellTableTest, PlainElementsReadAsTheRecordReaderReadsThem) {
  const Bytes a = encode(tag("a"));
  const Bytes b = encode(tag("b"));
  const Bytes c3 = encode(tag("c"));
  struct Case {
    const char* what;
    Bytes element;
  };
  const Case cases[] = {
      {"a known tag", concat({hex("82 43 78 79 7A 82 83"), a, hex("00 01 83"), a, hex("01 03")})},
      {"no span", hex("82 41 71 80")},
      {"an empty cell", concat({hex("82 40 81 83"), a, hex("00 00")})},
      {"another known tag first",
       concat({hex("82 41 71 82 83"), b, hex("00 01 83"), a, hex("00 01")})},
      {"a tag not seen yet", concat({hex("82 41 71 81 83"), c3, hex("00 01")})},
      {"a known tag, then one not seen yet",
       concat({hex("82 42 71 72 82 83"), a, hex("00 01 83"), c3, hex("01 02")})},
      {"positions in long form",
       concat({hex("82 41 71 81 83"), a, hex("18 00 1B 00 00 00 00 00 00 00 01")})},
      {"a negative position", concat({hex("82 41 71 81 83"), a, hex("20 01")})},
      {"a tagged cell", concat({hex("82 C2 41 71 81 83"), a, hex("00 01")})},
      {"a chunked cell", concat({hex("82 5F 41 71 FF 81 83"), a, hex("00 01")})},
      {"an indefinite span list", concat({hex("82 41 71 9F 83"), a, hex("00 01 FF")})},
      {"three fields", concat({hex("83 41 71 80 00")})},
      {"a span of two fields", concat({hex("82 41 71 81 82"), a, hex("00")})},
      {"a span count past the end", hex("82 41 71 99 FF FF")},
      {"a cut-off position", concat({hex("82 41 71 81 83"), a, hex("00 19 01")})},
  };
  for (const auto& c : cases) {
    const Bytes body =
        concat({hex("84 80 80 81 83 82 41 70 82 83"), a, hex("00 01 83"), b, hex("00 01"),
                hex("82 41 70 81 83"), a, hex("00 01"), c.element, hex("80")});
    CborReader shared(std::make_shared<const Bytes>(body));
    CborReader plain(std::span<const uint8_t>(body.data(), body.size()));
    CapsuleBody from_shared, from_plain;
    auto got = read_record(shared, from_shared);
    auto want = read_record(plain, from_plain);
    ASSERT_EQ(got.has_value(), want.has_value()) << c.what;
    if (!want) {
      EXPECT_EQ(got.error().to_string(), want.error().to_string()) << c.what;
      continue;
    }
    EXPECT_EQ(shared.position(), plain.position()) << c.what;
    EXPECT_EQ(encode_rows(from_shared.cells.to_rows()), encode_rows(from_plain.cells.to_rows()))
        << c.what;
    EXPECT_EQ(from_shared.cells.tags().tags(), from_plain.cells.tags().tags()) << c.what;
  }
}

}  // namespace
}  // namespace virelantix::capsule
