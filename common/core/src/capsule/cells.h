#pragma once

// A table's cells in contiguous storage, and the distinct tags its span tags
// point at.
//
// Layout (every array grows at its end only, so building a table of any
// size costs a few reallocations, never one allocation per cell):
//   bytes:  the cells' data, either views into one shared read-only buffer
//           (the decrypted body a capsule was opened from) or copies in the
//           table's own buffer; a cell is (offset, size), and offsets at or
//           beyond the shared buffer's size address the own buffer;
//           the own buffer holds its cells in cell order (a cell's own
//           bytes lie after those of every cell before it);
//   spans:  every cell's span tags, one array, cell after cell; span_end[i]
//           is one past cell i's last span (span_end[-1] = 0); it is held
//           only up to the last cell that has a span: every cell after
//           that ends at spans.size(), so a table without spans (a read
//           that drops them) keeps no per-cell span array at all;
//   rows:   row_end[r] is one past row r's last cell; rows may differ in
//           width;
//   tags:   each distinct tag once (TagList); a span names it by id.
//
// The stored form is not this one: CapsuleBody writes and reads the row,
// element and span-tag records of capsule/common.h from and into a table
// (the element codecs and the parallel part writer are in cells_internal.h).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/default_init.h"
#include "base/hash.h"
#include "capsule/cbor.h"
#include "capsule/common.h"
#include "capsule/parallel.h"

namespace virelantix::capsule {

// A span tag of one cell: the id of its tag in the table's TagList and its
// byte range. A table holds one per span tag of every cell, so it is packed
// to 20 bytes (4-byte aligned) instead of padded to 24.
struct __attribute__((packed, aligned(4))) CellSpan {
  uint32_t tag = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const CellSpan&, const CellSpan&) = default;
};
static_assert(sizeof(CellSpan) == 20 && alignof(CellSpan) == 4);

namespace internal {

// The tags found last at one place of a cell's span tags (cells_internal.h).
class RecentTags;

// Distinct encodings (byte strings), each with a value, found by their
// bytes: entry i is the i-th added. The encodings lie one after another in
// one array, and an open-addressed index of a power of two of slots, at
// most half of them used and probed linearly, names the entries by the
// encodings' hash_bytes; a slot keeps the hash's high half, so that a probe
// seldom reads an encoding that does not match.
class EncodingIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  // The entry whose encoding is `bytes` (whose hash_bytes is `hash`), or
  // kNone.
  uint32_t find(std::span<const uint8_t> bytes, uint64_t hash) const;
  // Adds `encoded`, not held yet, with `value`; returns its entry.
  uint32_t add(std::span<const uint8_t> encoded, uint64_t hash, uint32_t value);
  // Valid until the next entry is added.
  std::span<const uint8_t> encoded(uint32_t entry) const {
    return {encodings_.data() + encoding_end_[entry],
            encoding_end_[entry + 1] - encoding_end_[entry]};
  }
  uint32_t value(uint32_t entry) const { return values_[entry]; }
  // Every value, in the order added.
  const std::vector<uint32_t>& values() const { return values_; }
  size_t size() const { return values_.size(); }

 private:
  // Puts `entry` in the first free slot from its encoding's `hash` on.
  void place(uint64_t hash, uint32_t entry);
  struct Slot {
    uint32_t check = 0;
    uint32_t entry = kNone;
  };
  // Entry i's encoding is the bytes [encoding_end_[i], encoding_end_[i + 1]).
  std::vector<uint8_t> encodings_;
  std::vector<size_t> encoding_end_{0};
  std::vector<uint32_t> values_;
  std::vector<Slot> slots_;
};

}  // namespace internal

// Distinct capsule tags, deduplicated by their encoded bytes (the record
// form of common.h, which is one-to-one with a tag's five fields). A tag's
// id is its position; its encoding is kept, so that writing a span tag
// copies bytes instead of encoding it again.
class TagList {
 public:
  // Out of line: the lookup state they copy and free is private to this
  // folder.
  TagList();
  ~TagList();
  TagList(const TagList&);
  TagList(TagList&&) noexcept;
  TagList& operator=(const TagList&);
  TagList& operator=(TagList&&) noexcept;

  uint32_t intern(const CapsuleTag& tag);
  // The id of the tag whose encoding is exactly `encoded`, if there is one.
  std::optional<uint32_t> find_encoded(std::span<const uint8_t> encoded) const;
  // The id of the tag whose encoding `bytes` starts with (an encoding is a
  // complete item, so that is the item there), its length in `size`.
  // Tries first the tags found last for the same `slot` (a span tag's place
  // in its cell: cells of a column tend to repeat their tags, and a place
  // often holds one of a few tags in turn), then the plain item's bytes;
  // kNoTag when the item is no known tag's encoding. (A plain id, not an
  // optional one: this is the read's hot path, and an optional returned
  // from several places is gathered on the stack and waits on its stores.)
  static constexpr uint32_t kNoTag = internal::EncodingIndex::kNone;
  uint32_t find_leading(std::span<const uint8_t> bytes, size_t slot, size_t& size);
  // The id of a tag equal to `tag`, if the list holds one.
  std::optional<uint32_t> find(const CapsuleTag& tag) const;
  // intern, for a tag whose encoding is known to be `encoded` (a tag of
  // another list): nothing is encoded again.
  uint32_t intern_encoded(const CapsuleTag& tag, std::span<const uint8_t> encoded);

  const CapsuleTag& operator[](uint32_t id) const { return tags_[id]; }
  // Valid until the next tag is added.
  std::span<const uint8_t> encoded(uint32_t id) const { return index_.encoded(id); }
  size_t size() const { return tags_.size(); }
  const std::vector<CapsuleTag>& tags() const { return tags_; }

 private:
  // The id of the tag encoded exactly as `encoded`, or kNoTag.
  uint32_t find_id(std::span<const uint8_t> encoded) const;

  std::vector<CapsuleTag> tags_;
  internal::EncodingIndex index_;  // entry i is tag i's encoding
  std::string scratch_;
  // Per slot, for find_leading: the last tags found there (held up to the
  // highest slot met so far).
  static constexpr size_t kLeadingSlots = 64;
  std::vector<internal::RecentTags> last_found_;
};

namespace internal {

// A table's arrays are sized at once for a join and then written by several
// threads, so a zero fill first would be a serial pass (and every page fault
// of the arrays) on one thread: their value-less construction leaves them
// uninitialised.
template <class T>
using Array = std::vector<T, base::DefaultInit<T>>;

}  // namespace internal

class CellTable {
 public:
  CellTable() = default;
  // A table whose cells may view `shared` (see add_cell_view).
  explicit CellTable(std::shared_ptr<const Bytes> shared);

  // The old row-of-elements form, both ways (one copy of every byte).
  static CellTable from_rows(const std::vector<std::vector<DataElement>>& rows);
  std::vector<std::vector<DataElement>> to_rows() const;
  DataElement element(size_t cell) const;

  // ---- building, row by row: a cell goes to the last row begun, a span to
  // the last cell added.
  // Room for this many more of each. Large new blocks are advised for huge
  // pages unless `pages` says they will be written by several threads at
  // once.
  enum class Pages { Huge, Plain };
  void reserve(size_t rows, size_t cells, size_t bytes, size_t spans, Pages pages = Pages::Huge);
  void begin_row() { row_end_.push_back(cells_.size()); }
  void add_cell(std::span<const uint8_t> bytes);
  // A cell of `size` bytes of the shared buffer at `offset`; both must lie
  // within it.
  void add_cell_view(size_t offset, size_t size) {
    cells_.push_back(Cell{offset, size});
    data_bytes_ += size;
    row_end_.back() = cells_.size();
  }
  void add_span(CellSpan span) { add_span(span.tag, span.start, span.end); }
  // The same from its fields, stored one by one into the table: a span
  // gathered on the stack and then copied whole would wait on its own
  // stores.
  void add_span(uint32_t tag, uint64_t start, uint64_t end) {
    hold_span_ends(cells_.size());
    CellSpan& s = spans_.emplace_back();
    s.tag = tag;
    s.start = start;
    s.end = end;
    ++span_end_.back();
  }
  void add_span(const CapsuleTag& tag, uint64_t start, uint64_t end) {
    add_span(tags_.intern(tag), start, end);
  }
  // Appends bytes to the last cell added, which must be one of add_cell.
  void extend_last_cell(std::span<const uint8_t> bytes) {
    append_own(bytes);
    cells_.back().size += bytes.size();
    data_bytes_ += bytes.size();
  }
  // The table's extent now, and the return to it (interned tags stay).
  struct Mark {
    size_t rows, cells, own, spans;
    uint64_t data_bytes;
  };
  Mark mark() const {
    return {row_end_.size(), cells_.size(), own_.size(), spans_.size(), data_bytes_};
  }
  void rollback(const Mark& m) {
    row_end_.resize(m.rows);
    cells_.resize(m.cells);
    if (span_end_.size() > m.cells) span_end_.resize(m.cells);
    own_.resize(m.own);
    spans_.resize(m.spans);
    data_bytes_ = m.data_bytes;
    if (!row_end_.empty()) row_end_.back() = cells_.size();  // the last row ends the table
  }
  // Appends rows [first, end) of `from`, its tags interned into this table.
  void append_rows(const CellTable& from, size_t first, size_t end);
  // Appends rows of `from` from `first` on, before `end`, while each holds
  // `width` cells, no span tag, and every one of its cells is non-empty and
  // a view of the buffer that both tables view: the rows' records as they
  // stand. Returns the rows appended; none when the tables view different
  // buffers.
  size_t append_whole_views(const CellTable& from, size_t first, size_t end, size_t width);
  // Appends every row of `from`, after interning all its tags in its order
  // (so that tables built one after another and joined get the tag ids
  // that building them into one table gives). Cells that view the buffer
  // this table views stay views of it.
  void append_table(const CellTable& from);
  // Appends every table of `parts` in order, with the result of
  // append_table on each one after another, and empties them. When they
  // view this table's buffer (or none, as it does), the arrays are sized
  // once and each part is copied into its own slice on `runner`, its tag
  // ids remapped (the tags are interned first, part after part, on this
  // thread); each part is freed as soon as it is copied.
  void append_tables(std::span<CellTable> parts, const Runner& runner);

  // Joining parts as they come, on several threads: `place` reserves the
  // slice that appending `part` would fill (its tags interned now, after
  // those of every part placed before) when the arrays have room for it
  // without moving, and `fill` then copies the part there and empties it.
  // Parts are placed one at a time, in order, by any thread (the caller
  // serialises `place`); the fills of placed parts may run side by side,
  // with each other and with later `place` calls, and nothing else may use
  // the table until they have ended. Nothing is placed for a part that
  // views another buffer or needs more room: join it with append_table
  // or append_tables once the fills have ended.
  struct Slice {
    uint64_t row = 0, cell = 0, span = 0, own = 0;
    std::vector<uint32_t> ids;        // the part's tag ids here, interned by place
    std::span<const uint32_t> given;  // or the caller's (see below)
  };
  std::optional<Slice> place(const CellTable& part);
  // The same for a part whose span tags name entries of `ids` instead of
  // tags of its own list: entry i is this table's id of the tag the part's
  // id i stands for, interned here by the caller in the order of its parts.
  // `ids` must stay as it is for the fill (entries the part does not use
  // may change meanwhile).
  std::optional<Slice> place(const CellTable& part, std::span<const uint32_t> ids);
  // What fill leaves of the part: nothing (its memory freed), or an empty
  // table whose arrays keep their room for the next part built in it.
  enum class Leave { Nothing, Room };
  void fill(const Slice& slice, CellTable& part, Leave leave = Leave::Nothing);
  // Empties the table, its tags too; its arrays keep their room and it
  // keeps the buffer it views.
  void clear();
  // Empties the rows alone: the tags stay, with their ids (a table that
  // takes one run of rows after another keeps them numbered alike).
  void clear_rows();
  // Empties the table, its tags too, and makes its cells view `shared`
  // from now on (none: null); its arrays keep their room, so that a table
  // built again and again over buffer after buffer reuses its pages.
  void view(std::shared_ptr<const Bytes> shared);

  // ---- span tags anew, over the same cells
  // Every cell's span tags built again, cell after cell in table order,
  // beside the table's own (which stay readable meanwhile: a merge reads a
  // cell's old span tags as it builds its new ones), then put in their
  // place by replace_spans. Nothing of the cells or their bytes moves. Span
  // tags name tags of the table's TagList, which may grow meanwhile (its
  // ids never change).
  class NewSpans {
   public:
    // Appends span tags to the cell being built.
    void add(const CellSpan& span);
    void add(std::span<const CellSpan> spans);
    // The span tags of the cell being built, to change in place; keep(n)
    // then keeps the first n of them.
    std::span<CellSpan> open_cell();
    void keep(size_t n);
    // Ends the cell being built: the next cell begins.
    void end_cell();
    // The cells ended so far.
    size_t cells() const { return span_end_.size(); }

   private:
    friend class CellTable;
    internal::Array<CellSpan> spans_;
    internal::Array<uint64_t> span_end_;  // as CellTable's, for every cell
  };
  // An empty NewSpans with room for as many span tags as the table holds.
  NewSpans new_spans() const;
  // Puts `spans` in place of every cell's span tags; it must have ended
  // exactly as many cells as the table holds.
  void replace_spans(NewSpans spans);

  // Decoding straight into the table on several threads: `open_parts`
  // sizes the arrays once for parts of the given extents, to follow what
  // the table holds in order, and gives each part a writer that builds it
  // in place, writing only its part's elements, so that the writers of
  // different parts may run side by side; nothing else may use the table
  // meanwhile. The writers share one list of the tags they meet, whose ids
  // follow the order in which the threads happened to meet them; a writer
  // takes no more than its extent. `close_parts` then interns the tags part
  // after part, each part's in the order it first met them (so the ids are
  // those that building the table row by row gives), and rewrites the
  // spans to them on `runner`. It returns false, and the table must not be
  // used again, unless every part was written exactly to its extent.
  struct Extent {
    size_t rows = 0, cells = 0, spans = 0;
  };
  class PartWriter;  // cells_internal.h
  class PartTags;
  std::vector<PartWriter> open_parts(std::span<const Extent> extents);
  bool close_parts(std::span<PartWriter> parts, const Runner& runner);

  // Hands back to the kernel the memory that only rows before `end` use,
  // for a table that is consumed front to back (sealed) and then dropped:
  // the whole aligned blocks (discard_blocks) of its cell records, span
  // ends, spans and row ends that no later row reads, and of its own bytes
  // when no cell views a shared buffer (a shared buffer is never touched).
  // Those rows read as garbage afterwards: the caller owns the table, never
  // reads them again, and calls this with rising `end` only (each call
  // reads the table just at `end`, which earlier calls left alone).
  void release_rows_before(size_t end);

  // Packs the bytes of the cells that view the shared buffer: `body` is
  // the writable stretch of that buffer the views lie in, which nothing but
  // this table reads (a body decrypted for it). Each slice of 16,384 cells
  // moves its cells' bytes down to where its first cell's bytes begin, in
  // cell order (the slices side by side on `runner`, with the same result
  // on any runner), and the whole pages that no cell views afterwards go
  // back to the kernel (discard_pages). Worth it when the stored form
  // around the cells is large (span tags are stored in every cell): it is
  // done only when at least a quarter of a body of 1 MiB or more lies
  // outside the cells. Every cell reads as before; nothing is moved unless
  // the views lie in `body` in cell order without overlapping, as decoding
  // leaves them.
  void pack_views(std::span<uint8_t> body, const Runner& runner);

  // Hands back to the kernel the whole pages of `stretch` that no cell of
  // [first, end) views (discard_pages): `stretch` is a writable stretch of
  // the shared buffer that nothing reads again but those cells (the rows
  // of a body decrypted for this table, once read). Nothing is handed back
  // unless those cells' views lie in rising order, as reading rows in order
  // leaves them.
  void discard_unviewed(size_t first, size_t end, std::span<uint8_t> stretch) const;

  // ---- reading
  size_t rows() const { return row_end_.size(); }
  size_t cells() const { return cells_.size(); }
  size_t row_begin(size_t r) const { return r == 0 ? 0 : row_end_[r - 1]; }
  size_t row_end(size_t r) const { return row_end_[r]; }
  size_t row_width(size_t r) const { return row_end(r) - row_begin(r); }
  std::span<const uint8_t> data(size_t cell) const {
    const Cell& c = cells_[cell];
    const uint8_t* p =
        c.at < shared_size_ ? shared_data_ + c.at : own_.data() + (c.at - shared_size_);
    return {p, static_cast<size_t>(c.size)};
  }
  std::span<const CellSpan> spans(size_t cell) const {
    const size_t first = cell == 0 ? 0 : span_end(cell - 1);
    return {spans_.data() + first, span_end(cell) - first};
  }
  std::span<CellSpan> spans(size_t cell) {
    const size_t first = cell == 0 ? 0 : span_end(cell - 1);
    return {spans_.data() + first, span_end(cell) - first};
  }
  size_t span_count() const { return spans_.size(); }
  // The cells' bytes together.
  uint64_t data_bytes() const { return data_bytes_; }
  std::span<const CellSpan> all_spans() const { return spans_; }
  std::span<CellSpan> all_spans() { return spans_; }
  const TagList& tags() const { return tags_; }
  TagList& tags() { return tags_; }
  // The buffer that cells may view; null when there is none.
  const Bytes* shared_buffer() const { return shared_.get(); }
  const std::shared_ptr<const Bytes>& shared() const { return shared_; }
  // Where cell `cell` lies in the shared buffer, when it is a view of it.
  std::optional<size_t> shared_offset(size_t cell) const {
    const Cell& c = cells_[cell];
    if (c.at >= shared_size_) return std::nullopt;
    return static_cast<size_t>(c.at);
  }

 private:
  struct Cell {
    uint64_t at;
    uint64_t size;
  };

  // Appends to own_ by one copy: an insert constructs the bytes one by one
  // through the allocator.
  void append_own(std::span<const uint8_t> bytes) {
    const size_t at = own_.size();
    own_.resize(at + bytes.size());
    if (!bytes.empty()) std::memcpy(own_.data() + at, bytes.data(), bytes.size());
  }
  // One past cell `cell`'s last span (see the layout above).
  size_t span_end(size_t cell) const {
    return cell < span_end_.size() ? span_end_[cell] : spans_.size();
  }
  // Holds span_end for the first `cells` cells: those not held yet end at
  // spans.size().
  void hold_span_ends(size_t cells) {
    // Most often one more, as spans are added cell after cell.
    if (span_end_.size() + 1 == cells) {
      span_end_.push_back(spans_.size());
    } else if (span_end_.size() < cells) {
      span_end_.resize(cells, spans_.size());
    }
  }

  std::shared_ptr<const Bytes> shared_;
  const uint8_t* shared_data_ = nullptr;
  uint64_t shared_size_ = 0;
  internal::Array<uint8_t> own_;
  internal::Array<Cell> cells_;
  internal::Array<uint64_t> span_end_;
  internal::Array<uint64_t> row_end_;
  internal::Array<CellSpan> spans_;
  uint64_t data_bytes_ = 0;
  TagList tags_;
};

}  // namespace virelantix::capsule
