#pragma once

// The parts of the cell table that only this folder uses: the byte-level
// fast paths of tag lookup, the recent-tag memory, the part writer of a
// parallel decode, and the element record codecs. Inline where the read or
// the seal calls them once per cell or span tag.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/hash.h"
#include "capsule/cbor.h"
#include "capsule/cbor_internal.h"
#include "capsule/cells.h"

namespace virelantix::capsule {

namespace internal {

// The eight bytes at `p` as one word (in the machine's order).
inline uint64_t word_at(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// plain_item_size, quicker for an item of the shape of a tag's encoding: a
// list of five, of a text, a small unsigned integer, two texts and a list
// of three integers, every text of a one- or two-byte head and every
// integer of a one-byte head (as a table's tags nearly always are). Its
// three texts are passed one after another, where the generic walk takes
// every head in turn with a branch on its kind. Anything else goes the
// generic way: the length is the same either way.
inline std::optional<size_t> tag_item_size(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  if (n < 9 || p[0] != 0x85) return plain_item_size(bytes);  // 9: the shortest tag
  size_t at = 1;
  // Passes a text of a one- or two-byte head at `at`; false when there is
  // none. `at` may then lie past the end: every read below checks it first.
  const auto text = [&] {
    if (at + 2 > n) return false;
    const uint8_t head = p[at];
    const uint8_t ai = head & 0x1F;
    if ((head >> 5) != 3 || ai > 24) return false;
    at += ai < 24 ? size_t{1} + ai : size_t{2} + p[at + 1];
    return true;
  };
  if (!text() || at >= n || p[at] > 23) return plain_item_size(bytes);  // the type
  ++at;
  if (!text() || !text() || at + 4 > n || p[at] != 0x83) return plain_item_size(bytes);
  for (size_t k = 1; k <= 3; ++k) {
    // An integer from -24 to 23.
    if ((p[at + k] & 0x1F) > 23 || (p[at + k] >> 5) > 1) return plain_item_size(bytes);
  }
  return at + 4;
}

// A hash of a short byte string (a tag's encoding: a few dozen bytes), read
// eight bytes at a time, the last eight overlapping the word before when
// the length is no multiple of eight (the length is hashed too); every bit
// of the input reaches both halves of the result.
inline uint64_t hash_bytes(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  const uint8_t* p = bytes.data();
  base::WordHash h(n);
  if (n >= 8) {
    size_t at = 0;
    for (; at + 8 < n; at += 8) h.add(word_at(p + at));
    h.add(word_at(p + n - 8));
  } else {
    uint64_t word = 0;
    for (size_t i = 0; i < n; ++i) word |= uint64_t{p[i]} << (8 * i);
    h.add(word);
  }
  return h.done();
}

// Whether the `n` bytes at `a` and at `b` are equal. A tag's encoding (a
// few dozen bytes) is compared eight bytes at a time without a call, every
// word at once, the last overlapping the one before as in hash_bytes;
// shorter and longer runs go to memcmp.
inline bool same_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
  constexpr size_t kMostInline = 64;
  if (n < 8 || n > kMostInline) return n == 0 || std::memcmp(a, b, n) == 0;
  uint64_t differ = word_at(a + n - 8) ^ word_at(b + n - 8);
  for (size_t at = 0; at + 8 < n; at += 8) differ |= word_at(a + at) ^ word_at(b + at);
  return differ == 0;
}

// The last few tags found at one place of a cell's span tags, the latest
// first, by id (see TagList::find_leading). A place whose cells cycle
// through more tags than it holds misses every time: after kRestAfter
// misses in a row it is tried only at every kRestEvery-th lookup, until it
// matches again.
class RecentTags {
 public:
  RecentTags() { ids_.fill(kNone); }
  // The latest of them whose encoding, `encoded_of(id)`, `bytes` starts
  // with; its length in `size`.
  template <class EncodedOf>
  std::optional<uint32_t> match(std::span<const uint8_t> bytes, const EncodedOf& encoded_of,
                                size_t& size) {
    if (misses_ >= kRestAfter && ++rested_ % kRestEvery != 0) return std::nullopt;
    for (const uint32_t id : ids_) {
      if (id == kNone) break;
      const auto known = encoded_of(id);
      if (known.size() <= bytes.size() && same_bytes(known.data(), bytes.data(), known.size())) {
        size = known.size();
        misses_ = 0;
        return id;
      }
    }
    if (misses_ < kRestAfter) ++misses_;
    return std::nullopt;
  }
  // Makes `id` the latest, dropping the oldest.
  void note(uint32_t id) {
    std::copy_backward(ids_.begin(), ids_.end() - 1, ids_.end());
    ids_[0] = id;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;  // no tag found yet
  static constexpr uint32_t kRestAfter = 16;
  static constexpr uint32_t kRestEvery = 16;
  std::array<uint32_t, 4> ids_;
  uint32_t misses_ = 0;
  uint32_t rested_ = 0;
};

}  // namespace internal

// Builds one part of a table opened with CellTable::open_parts, with the
// building calls of CellTable that reading an element uses. A cell that is
// not a view of the table's buffer, anything beyond the part's extent, or
// a tag past the most the parts share (PartTags) is not written and fails
// the part (complete() is then false).
class CellTable::PartWriter {
 public:
  // `ends`: whether the table holds span ends for the part's cells; `met`
  // the tags met by all parts of the table.
  PartWriter(CellTable& table, const Extent& at, const Extent& size, bool ends,
             std::shared_ptr<PartTags> met);

  const Bytes* shared_buffer() const { return table_->shared_buffer(); }
  // The part's tags, with the calls of TagList that reading an element
  // uses. The ids are those of the tags met by all parts of the table
  // (PartTags), so that a tag is decoded once for all parts and no part
  // keeps a copy of it; close_parts turns them into the table's.
  PartWriter& tags() { return *this; }
  std::optional<uint32_t> find_encoded(std::span<const uint8_t> encoded);
  uint32_t find_leading(std::span<const uint8_t> bytes, size_t slot, size_t& size);
  uint32_t intern(const CapsuleTag& tag);
  void begin_row() {
    if (rows_ == size_.rows) {
      failed_ = true;
      return;
    }
    row_end_[rows_++] = at_.cells + cells_;
  }
  void add_cell_view(size_t offset, size_t size) {
    if (rows_ == 0 || cells_ == size_.cells) {
      failed_ = true;
      return;
    }
    cell_[cells_] = Cell{offset, size};
    if (span_end_ != nullptr) span_end_[cells_] = at_.spans + spans_;
    row_end_[rows_ - 1] = at_.cells + ++cells_;
    data_bytes_ += size;
  }
  void add_cell(std::span<const uint8_t>) { failed_ = true; }
  void add_span(CellSpan span) { add_span(span.tag, span.start, span.end); }
  // As CellTable::add_span from its fields.
  void add_span(uint32_t tag, uint64_t start, uint64_t end) {
    if (cells_ == 0 || spans_ == size_.spans) {
      failed_ = true;
      return;
    }
    CellSpan& s = span_[spans_++];
    s.tag = tag;
    s.start = start;
    s.end = end;
    ++span_end_[cells_ - 1];
  }
  Mark mark() const { return {rows_, cells_, 0, spans_, data_bytes_}; }
  void rollback(const Mark& m) {
    rows_ = m.rows;
    cells_ = m.cells;
    spans_ = m.spans;
    data_bytes_ = m.data_bytes;
    if (rows_ != 0) row_end_[rows_ - 1] = at_.cells + cells_;
  }
  // Frees the part's own index of its tags, once it is read: closing the
  // parts needs only the order in which each met them. Nothing may be
  // added to the part afterwards.
  void finish();
  // Whether the part holds exactly its extent, all of it read.
  bool complete() const {
    return !failed_ && rows_ == size_.rows && cells_ == size_.cells && spans_ == size_.spans;
  }

 private:
  friend class CellTable;
  CellTable* table_;
  Extent at_, size_;
  // The part's first elements in the table's arrays (span_end_ null when
  // the table holds no span ends).
  Cell* cell_;
  uint64_t* row_end_;
  uint64_t* span_end_;
  CellSpan* span_;
  size_t rows_ = 0, cells_ = 0, spans_ = 0;
  uint64_t data_bytes_ = 0;
  bool failed_ = false;
  std::shared_ptr<PartTags> met_;
  // The part's own index of the tags it met (their shared ids), in the
  // order it first met them: a lookup stays in this part's memory, and the
  // tags met by all parts are asked only for a tag the part has not met.
  internal::EncodingIndex own_;
  // Once finished: own_'s values, the ids in the order the part met them.
  std::vector<uint32_t> first_met_;
  // The entry of own_ for `encoded` (of hash_bytes `hash`), added from the
  // shared tags when the part meets it first; nothing when no part met it.
  std::optional<uint32_t> find_entry(std::span<const uint8_t> encoded, uint64_t hash);
  // As in TagList::find_leading: per slot, the entries of own_ found there
  // last.
  static constexpr size_t kLeadingSlots = 16;
  std::array<internal::RecentTags, kLeadingSlots> last_found_;
};

// Encoded size of one element record of `cell` ([data, [[tag, start, end],
// ...]]), and its writer. The size is inline: the seal sums it over every
// cell before it writes one.
inline uint64_t encoded_element_size(const CellTable& table, size_t cell) {
  const auto spans = table.spans(cell);
  uint64_t n = 1 + cbor_string_size(table.data(cell).size()) + cbor_head_size(spans.size());
  for (const CellSpan& s : spans) {
    n += 1 + table.tags().encoded(s.tag).size() + cbor_head_size(s.start) + cbor_head_size(s.end);
  }
  return n;
}
CborResult<void> write_element(CborWriter& w, const CellTable& table, size_t cell);
// Reads one element record into the table as its next cell: a definite byte
// string of a shared-buffer reader whose buffer the table views is taken as
// a view, and a span tag whose bytes equal the encoding of a tag the table
// already holds is not decoded again (an element written in this layer's
// own form whose tags are all known is taken without the record reader).
CborResult<void> read_element(CborReader& r, CellTable& table);
CborResult<void> read_element(CborReader& r, CellTable::PartWriter& part);
// `count` element records one after another (the cells of a row), as that
// many read_element calls read them.
CborResult<void> read_elements(CborReader& r, uint64_t count, CellTable& table);
CborResult<void> read_elements(CborReader& r, uint64_t count, CellTable::PartWriter& part);
// The row record that `in` (a part of the table's shared buffer) starts
// with, as a new row of the table, when it and every element of it have
// the form this layer writes (read_element takes each such element without
// the record reader): its length. Anything else returns 0 and leaves the
// table as it was, for the record reader to take on.
size_t read_plain_row(std::span<const uint8_t> in, CellTable& table);

}  // namespace virelantix::capsule
