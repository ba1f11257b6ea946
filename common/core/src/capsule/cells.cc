#include "capsule/cells.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/linear_probe.h"
#include "base/pages.h"
#include "base/try.h"
#include "capsule/cells_internal.h"
#include "capsule/record_io.h"

namespace virelantix::capsule {

using internal::kInner2;
using internal::kInner3;

// ---------------------------------------------------------------- TagList

namespace {

// Appends to a string; the encodings of tags are small.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  tl::expected<void, std::string> write(const uint8_t* src, size_t n) override {
    out_.append(reinterpret_cast<const char*>(src), n);
    return {};
  }

 private:
  std::string& out_;
};

std::string_view as_view(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A tag's encoding, into `out`. Writing a tag into memory cannot fail: its
// fields have no limits the writer checks, and the sink takes everything.
void encode_tag(const CapsuleTag& tag, std::string& out) {
  out.clear();
  StringSink sink(out);
  CborWriter w(sink);
  (void)write_record(w, tag);
  (void)w.flush();
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

TagList::TagList() = default;
TagList::~TagList() = default;
TagList::TagList(const TagList&) = default;
TagList::TagList(TagList&&) noexcept = default;
TagList& TagList::operator=(const TagList&) = default;
TagList& TagList::operator=(TagList&&) noexcept = default;

uint32_t TagList::intern(const CapsuleTag& tag) {
  encode_tag(tag, scratch_);
  return intern_encoded(tag, as_bytes(scratch_));
}

namespace internal {

uint32_t EncodingIndex::find(std::span<const uint8_t> bytes, uint64_t hash) const {
  if (slots_.empty()) return kNone;
  const auto check = static_cast<uint32_t>(hash >> 32);
  // Ends at the entry, or at an empty slot, whose entry is kNone.
  return slots_[base::probe(hash, slots_.size(),
                            [&](size_t i) {
                              const Slot s = slots_[i];
                              if (s.entry == kNone) return true;
                              if (s.check != check) return false;
                              const auto known = encoded(s.entry);
                              return known.size() == bytes.size() &&
                                     same_bytes(known.data(), bytes.data(), bytes.size());
                            })]
      .entry;
}

uint32_t EncodingIndex::add(std::span<const uint8_t> encoded, uint64_t hash, uint32_t value) {
  const auto entry = static_cast<uint32_t>(values_.size());
  if (base::must_grow(values_.size(), slots_.size())) {
    // Twice the slots, every entry placed again by the hash of its encoding.
    slots_.assign(base::grown_slots(slots_.size(), 16), Slot{});
    for (uint32_t k = 0; k < entry; ++k) place(hash_bytes(this->encoded(k)), k);
  }
  values_.push_back(value);
  encodings_.insert(encodings_.end(), encoded.begin(), encoded.end());
  encoding_end_.push_back(encodings_.size());
  place(hash, entry);
  return entry;
}

void EncodingIndex::place(uint64_t hash, uint32_t entry) {
  const size_t i =
      base::probe(hash, slots_.size(), [this](size_t k) { return slots_[k].entry == kNone; });
  slots_[i] = Slot{static_cast<uint32_t>(hash >> 32), entry};
}

}  // namespace internal

uint32_t TagList::intern_encoded(const CapsuleTag& tag, std::span<const uint8_t> encoded) {
  const uint64_t hash = internal::hash_bytes(encoded);
  if (const uint32_t found = index_.find(encoded, hash); found != internal::EncodingIndex::kNone) {
    return found;
  }
  const auto id = static_cast<uint32_t>(tags_.size());
  tags_.push_back(tag);
  index_.add(encoded, hash, id);
  return id;
}

uint32_t TagList::find_id(std::span<const uint8_t> encoded) const {
  return index_.find(encoded, internal::hash_bytes(encoded));
}

std::optional<uint32_t> TagList::find_encoded(std::span<const uint8_t> encoded) const {
  if (const uint32_t found = find_id(encoded); found != kNoTag) return found;
  return std::nullopt;
}

std::optional<uint32_t> TagList::find(const CapsuleTag& tag) const {
  std::string encoded;
  encode_tag(tag, encoded);
  return find_encoded(as_bytes(encoded));
}

uint32_t TagList::find_leading(std::span<const uint8_t> bytes, size_t slot, size_t& size) {
  if (slot < last_found_.size()) {
    const auto encoded_of = [this](uint32_t id) { return encoded(id); };
    if (auto id = last_found_[slot].match(bytes, encoded_of, size)) return *id;
  }
  const auto item = internal::tag_item_size(bytes);
  if (!item) return kNoTag;
  const uint32_t id = find_id(bytes.first(*item));
  if (id == kNoTag) return kNoTag;
  if (slot < kLeadingSlots) {
    if (slot >= last_found_.size()) last_found_.resize(slot + 1);
    last_found_[slot].note(id);
  }
  size = *item;
  return id;
}

// ---------------------------------------------------------------- CellTable

CellTable::CellTable(std::shared_ptr<const Bytes> shared) : shared_(std::move(shared)) {
  if (shared_) {
    shared_data_ = shared_->data();
    shared_size_ = shared_->size();
  }
}

namespace {

// Reserves room for `n` more items, as reserve_bytes does: the exact size
// for a fresh table, geometric growth when it already holds items (a read
// reserves once per capsule of its bundle; exact steps would move the whole
// table at every capsule and hold it twice while it moves). With `huge`, a
// new block of base::kHugePageAdviceMin or more is advised for huge pages
// before it is first written. Memory that several threads will write at
// once is not: where the kernel compacts memory to serve a huge-page fault
// (defrag "madvise"), concurrent faults in advised memory stall one
// another, and a join or decode on four threads measured slower than on
// one. An emptied table that is reused and must grow takes 1/32 to spare:
// the capsules of one table differ in size by a few items, and one a little
// larger than the last would take fresh pages for the whole array each
// time.
template <class T>
void reserve_more(internal::Array<T>& v, size_t n, bool huge = true) {
  if (v.size() + n <= v.capacity()) return;
  const size_t reused = v.empty() && v.capacity() != 0 ? n / 32 : 0;
  v.reserve(std::max(v.size() + n + reused, v.empty() ? size_t{0} : 2 * v.capacity()));
  if (huge) base::advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace

void CellTable::reserve(size_t rows, size_t cells, size_t bytes, size_t spans, Pages pages) {
  const bool huge = pages == Pages::Huge;
  reserve_more(row_end_, rows, huge);
  reserve_more(cells_, cells, huge);
  // Span ends are held only once a cell has a span.
  if (spans != 0) reserve_more(span_end_, cells + (cells_.size() - span_end_.size()), huge);
  reserve_more(own_, bytes, huge);
  reserve_more(spans_, spans, huge);
}

void CellTable::add_cell(std::span<const uint8_t> bytes) {
  internal::reserve_bytes(own_, bytes.size());
  cells_.push_back(Cell{shared_size_ + own_.size(), bytes.size()});
  append_own(bytes);
  data_bytes_ += bytes.size();
  row_end_.back() = cells_.size();
}

void CellTable::append_rows(const CellTable& from, size_t first, size_t end) {
  std::vector<uint32_t> ids(from.tags().size(), UINT32_MAX);
  for (size_t r = first; r < end; ++r) {
    begin_row();
    for (size_t c = from.row_begin(r); c < from.row_end(r); ++c) {
      add_cell(from.data(c));
      for (const CellSpan& s : from.spans(c)) {
        uint32_t& id = ids[s.tag];
        if (id == UINT32_MAX) id = tags_.intern(from.tags()[s.tag]);
        add_span(id, s.start, s.end);
      }
    }
  }
}

size_t CellTable::append_whole_views(const CellTable& from, size_t first, size_t end,
                                     size_t width) {
  if (shared_ == nullptr || from.shared_ != shared_ || width == 0 || first >= end) return 0;
  const size_t rows_before = row_end_.size();
  const size_t cells_before = cells_.size();
  // Room for the rows' cells as stored, no more: a table reserved for the
  // cells it will hold does not grow (and move) for rows narrower than
  // `width`, which end the run anyway.
  const size_t stored = from.row_end(end - 1) - from.row_begin(first);
  reserve_more(row_end_, end - first, false);
  reserve_more(cells_, stored, false);
  row_end_.resize(rows_before + (end - first));
  cells_.resize(cells_before + stored);
  Cell* out = cells_.data() + cells_before;
  uint64_t* row_out = row_end_.data() + rows_before;
  size_t at = cells_before;
  uint64_t bytes = 0;
  size_t r = first;
  // Each row is copied as it is checked, and counted only when it passes.
  for (; r < end; ++r) {
    const size_t begin = from.row_begin(r);
    if (from.row_end(r) - begin != width) break;
    // No span tag in the row: its first cell's spans begin where its last
    // cell's end.
    if (from.span_end(begin + width - 1) != (begin == 0 ? 0 : from.span_end(begin - 1))) break;
    const Cell* in = from.cells_.data() + begin;
    bool whole = true;
    uint64_t row_bytes = 0;
    for (size_t i = 0; i < width; ++i) {
      const Cell cell = in[i];
      whole &= (cell.size != 0) & (cell.at < shared_size_);
      row_bytes += cell.size;
      out[i] = cell;
    }
    if (!whole) break;
    out += width;
    at += width;
    *row_out++ = at;
    bytes += row_bytes;
  }
  row_end_.resize(rows_before + (r - first));
  cells_.resize(at);
  data_bytes_ += bytes;
  return r - first;
}

void CellTable::append_table(const CellTable& from) {
  std::vector<uint32_t> ids(from.tags().size());
  for (uint32_t id = 0; id < ids.size(); ++id) ids[id] = tags_.intern(from.tags()[id]);
  if (from.shared_ != shared_) {
    // Different buffers: every cell is copied.
    for (size_t r = 0; r < from.rows(); ++r) {
      begin_row();
      for (size_t c = from.row_begin(r); c < from.row_end(r); ++c) {
        add_cell(from.data(c));
        for (const CellSpan& s : from.spans(c)) add_span(ids[s.tag], s.start, s.end);
      }
    }
    return;
  }
  // The same buffer (or none): the arrays are appended whole, positions
  // moved by what this table already holds; views stay views.
  const uint64_t own_moved = own_.size();
  const uint64_t cells_before = cells_.size();
  const uint64_t spans_before = spans_.size();
  internal::reserve_bytes(own_, from.own_.size());
  append_own(from.own_);
  reserve_more(cells_, from.cells_.size());
  for (Cell c : from.cells_) {
    if (c.at >= shared_size_) c.at += own_moved;
    cells_.push_back(c);
  }
  // Cells of `from` past its held span ends end at its last span, as they
  // do here past the ones appended.
  if (!from.span_end_.empty()) {
    reserve_more(span_end_, cells_before - span_end_.size() + from.span_end_.size());
    hold_span_ends(cells_before);
    for (uint64_t e : from.span_end_) span_end_.push_back(e + spans_before);
  }
  reserve_more(row_end_, from.row_end_.size());
  for (uint64_t e : from.row_end_) row_end_.push_back(e + cells_before);
  reserve_more(spans_, from.spans_.size());
  for (CellSpan s : from.spans_) {
    s.tag = ids[s.tag];
    spans_.push_back(s);
  }
  data_bytes_ += from.data_bytes_;
}

void CellTable::append_tables(std::span<CellTable> parts, const Runner& runner) {
  const bool same = std::all_of(parts.begin(), parts.end(),
                                [&](const CellTable& p) { return p.shared_ == shared_; });
  if (!same) {
    for (CellTable& p : parts) {
      append_table(p);
      p = CellTable();
    }
    return;
  }
  // Room for all parts at once (geometric growth as elsewhere, so that a
  // table joined to many times moves a bounded number of times); then each
  // is placed, which only interns its tags and moves the ends.
  size_t rows = 0, cells = 0, spans = 0, own = 0, span_ends = 0;
  for (const CellTable& p : parts) {
    if (!p.span_end_.empty()) span_ends = cells + p.span_end_.size();
    rows += p.row_end_.size();
    cells += p.cells_.size();
    spans += p.spans_.size();
    own += p.own_.size();
  }
  const bool huge = runner.width <= 1;  // filled on several threads otherwise
  reserve_more(row_end_, rows, huge);
  reserve_more(cells_, cells, huge);
  if (span_ends != 0) reserve_more(span_end_, cells_.size() - span_end_.size() + span_ends, huge);
  reserve_more(spans_, spans, huge);
  reserve_more(own_, own, huge);
  std::vector<Slice> slices;
  slices.reserve(parts.size());
  for (const CellTable& p : parts) slices.push_back(*place(p));
  runner(parts.size(), [&](size_t k) { fill(slices[k], parts[k]); });
}

std::optional<CellTable::Slice> CellTable::place(const CellTable& part) {
  auto s = place(part, {});
  if (s) {
    s->ids.resize(part.tags_.size());
    for (uint32_t id = 0; id < s->ids.size(); ++id) s->ids[id] = tags_.intern(part.tags_[id]);
  }
  return s;
}

std::optional<CellTable::Slice> CellTable::place(const CellTable& part,
                                                 std::span<const uint32_t> ids) {
  if (part.shared_ != shared_) return std::nullopt;
  const auto room = [](const auto& v, size_t n) { return v.capacity() - v.size() >= n; };
  // A part with spans needs this table's span ends held up to it, then its
  // own.
  const size_t span_ends =
      part.span_end_.empty() ? 0 : cells_.size() - span_end_.size() + part.span_end_.size();
  if (!room(row_end_, part.row_end_.size()) || !room(cells_, part.cells_.size()) ||
      !room(span_end_, span_ends) || !room(spans_, part.spans_.size()) ||
      !room(own_, part.own_.size())) {
    return std::nullopt;
  }
  if (span_ends != 0) hold_span_ends(cells_.size());
  Slice s{row_end_.size(), cells_.size(), spans_.size(), own_.size(), {}, ids};
  // Within capacity and without initialising: nothing moves, and the new
  // elements are the part's to write (fill).
  row_end_.resize(row_end_.size() + part.row_end_.size());
  cells_.resize(cells_.size() + part.cells_.size());
  if (span_ends != 0) span_end_.resize(span_end_.size() + part.span_end_.size());
  spans_.resize(spans_.size() + part.spans_.size());
  own_.resize(own_.size() + part.own_.size());
  data_bytes_ += part.data_bytes_;
  return s;
}

void CellTable::fill(const Slice& s, CellTable& part, Leave leave) {
  // Only the slice's elements are written and only the arrays' first
  // elements read here (their ends may move meanwhile by `place`). Fresh
  // pages are left to fault in as they are written: asking the kernel for a
  // slice's pages ahead serialises the threads filling their slices on the
  // process's page tables, and walks them again for resident pages.
  if (!part.own_.empty()) std::memcpy(own_.data() + s.own, part.own_.data(), part.own_.size());
  const uint64_t shared_size = shared_size_;
  Cell* cell = cells_.data() + s.cell;
  for (Cell c : part.cells_) {
    if (c.at >= shared_size) c.at += s.own;
    *cell++ = c;
  }
  uint64_t* span_end = span_end_.data() + s.cell;
  for (uint64_t e : part.span_end_) *span_end++ = e + s.span;
  uint64_t* row_end = row_end_.data() + s.row;
  for (uint64_t e : part.row_end_) *row_end++ = e + s.cell;
  CellSpan* span = spans_.data() + s.span;
  const uint32_t* ids = s.given.empty() ? s.ids.data() : s.given.data();
  for (CellSpan sp : part.spans_) {
    sp.tag = ids[sp.tag];
    *span++ = sp;
  }
  if (leave == Leave::Room) {
    part.clear();
  } else {
    part = CellTable();
  }
}

void CellTable::clear() {
  clear_rows();
  tags_ = TagList();
}

void CellTable::view(std::shared_ptr<const Bytes> shared) {
  clear();
  shared_ = std::move(shared);
  shared_data_ = shared_ ? shared_->data() : nullptr;
  shared_size_ = shared_ ? shared_->size() : 0;
}

void CellTable::clear_rows() {
  own_.clear();
  cells_.clear();
  span_end_.clear();
  row_end_.clear();
  spans_.clear();
  data_bytes_ = 0;
}

void CellTable::NewSpans::add(const CellSpan& span) { spans_.push_back(span); }

void CellTable::NewSpans::add(std::span<const CellSpan> spans) {
  spans_.insert(spans_.end(), spans.begin(), spans.end());
}

std::span<CellSpan> CellTable::NewSpans::open_cell() {
  const size_t first = span_end_.empty() ? 0 : span_end_.back();
  return {spans_.data() + first, spans_.size() - first};
}

void CellTable::NewSpans::keep(size_t n) { spans_.resize(spans_.size() - open_cell().size() + n); }

void CellTable::NewSpans::end_cell() { span_end_.push_back(spans_.size()); }

CellTable::NewSpans CellTable::new_spans() const {
  NewSpans spans;
  spans.spans_.reserve(spans_.size());
  spans.span_end_.reserve(cells_.size());
  return spans;
}

void CellTable::replace_spans(NewSpans spans) {
  assert(spans.cells() == cells_.size());
  spans_ = std::move(spans.spans_);
  span_end_ = std::move(spans.span_end_);
  // The ends are held only up to the last cell with a span (see the
  // layout): those after it read as spans_.size() anyway.
  size_t held = span_end_.size();
  while (held > 0 && span_end_[held - 1] == spans_.size()) --held;
  if (held == 0) {
    span_end_ = internal::Array<uint64_t>();
  } else {
    span_end_.resize(held);
  }
}

// The tags met by the parts of one table while they are written, with ids
// in the order the parts met them (which varies from run to run;
// close_parts puts them in the table's order). A part looks a tag up here
// when its own index (PartWriter::own_) does not hold it yet, and the parts
// tend to meet new ones at once: lookups take no lock. Entries never move
// or change once added (adding takes a lock); an open-addressed index of
// fixed size names them, each slot set once, and a second array gives them
// by id. At most kMostTags are held (the index then half full): a part
// that meets more fails, and the caller reads the table another way.
class CellTable::PartTags {
 public:
  struct Entry {
    CapsuleTag tag;
    std::string encoded;
    uint64_t hash;
    uint32_t id;
  };
  explicit PartTags(size_t tags_at_most) {
    const size_t slots = base::slots_for(std::min(tags_at_most, kMostTags), 16);
    slots_ = std::vector<std::atomic<const Entry*>>(slots);
    by_id_ = std::vector<std::atomic<const Entry*>>(slots / 2);
  }
  // The tag encoded as `encoded`, whose hash_bytes is `hash`.
  const Entry* find(std::span<const uint8_t> encoded, uint64_t hash) const {
    return find(as_view(encoded), hash);
  }
  // A tag whose id was handed out.
  const Entry& operator[](uint32_t id) const { return *by_id_[id].load(std::memory_order_acquire); }
  // The id of the tag encoded as `encoded` (of hash_bytes `hash`), added
  // when it is new; nothing when the list is full.
  std::optional<uint32_t> add(const CapsuleTag& tag, std::string_view encoded, uint64_t hash) {
    std::lock_guard lock(add_mutex_);
    if (const Entry* e = find(encoded, hash)) return e->id;
    if (entries_.size() == by_id_.size()) return std::nullopt;
    const auto id = static_cast<uint32_t>(entries_.size());
    const Entry& e = entries_.emplace_back(Entry{tag, std::string(encoded), hash, id});
    by_id_[id].store(&e, std::memory_order_release);
    const size_t i = base::probe(hash, slots_.size(), [this](size_t k) {
      return slots_[k].load(std::memory_order_relaxed) == nullptr;
    });
    slots_[i].store(&e, std::memory_order_release);
    return id;
  }
  // Once the writers have ended.
  size_t size() const { return entries_.size(); }

 private:
  static constexpr size_t kMostTags = size_t{1} << 16;
  const Entry* find(std::string_view key, uint64_t hash) const {
    const Entry* found = nullptr;
    base::probe(hash, slots_.size(), [&](size_t i) {
      found = slots_[i].load(std::memory_order_acquire);
      return found == nullptr || (found->hash == hash && found->encoded == key);
    });
    return found;
  }
  std::vector<std::atomic<const Entry*>> slots_;
  std::vector<std::atomic<const Entry*>> by_id_;
  std::mutex add_mutex_;
  std::deque<Entry> entries_;
};

std::vector<CellTable::PartWriter> CellTable::open_parts(std::span<const Extent> extents) {
  Extent total;
  for (const Extent& e : extents) {
    total.rows += e.rows;
    total.cells += e.cells;
    total.spans += e.spans;
  }
  // Written by several threads: no huge pages (see reserve_more).
  reserve(total.rows, total.cells, 0, total.spans, Pages::Plain);
  // Span ends are held for every cell once the parts bring spans.
  const bool ends = total.spans != 0;
  if (ends) hold_span_ends(cells_.size());
  Extent at{row_end_.size(), cells_.size(), spans_.size()};
  // Within capacity and without initialising: the writers write them.
  row_end_.resize(row_end_.size() + total.rows);
  cells_.resize(cells_.size() + total.cells);
  spans_.resize(spans_.size() + total.spans);
  if (ends) span_end_.resize(cells_.size());
  auto met = std::make_shared<PartTags>(total.spans);
  std::vector<PartWriter> parts;
  parts.reserve(extents.size());
  for (const Extent& e : extents) {
    parts.emplace_back(*this, at, e, ends, met);
    at.rows += e.rows;
    at.cells += e.cells;
    at.spans += e.spans;
  }
  return parts;
}

bool CellTable::close_parts(std::span<PartWriter> parts, const Runner& runner) {
  if (!std::all_of(parts.begin(), parts.end(), [](const PartWriter& p) { return p.complete(); })) {
    return false;
  }
  // Interned part after part in the order each part first met them: the
  // order of first appearance over the whole table. Each tag is interned
  // once, by its encoding.
  if (parts.empty()) return true;
  for (PartWriter& part : parts) part.finish();
  constexpr uint32_t kNone = UINT32_MAX;
  const PartTags& met = *parts[0].met_;
  std::vector<uint32_t> ids(met.size(), kNone);
  bool moved = false;
  for (const PartWriter& part : parts) {
    for (const uint32_t id : part.first_met_) {
      if (ids[id] != kNone) continue;
      ids[id] = tags_.intern_encoded(met[id].tag, as_bytes(met[id].encoded));
      moved |= ids[id] != id;
    }
    data_bytes_ += part.data_bytes_;
  }
  if (!moved) return true;
  runner(parts.size(), [&](size_t k) {
    CellSpan* span = parts[k].span_;
    for (size_t i = 0; i < parts[k].spans_; ++i) span[i].tag = ids[span[i].tag];
  });
  return true;
}

void CellTable::PartWriter::finish() {
  if (own_.size() == 0) return;  // finished already, or no tag met
  first_met_ = own_.values();
  own_ = internal::EncodingIndex();
  last_found_ = {};
}

std::optional<uint32_t> CellTable::PartWriter::find_entry(std::span<const uint8_t> encoded,
                                                          uint64_t hash) {
  if (const uint32_t entry = own_.find(encoded, hash); entry != internal::EncodingIndex::kNone) {
    return entry;
  }
  const PartTags::Entry* e = met_->find(encoded, hash);
  if (e == nullptr) return std::nullopt;
  return own_.add(encoded, hash, e->id);
}

std::optional<uint32_t> CellTable::PartWriter::find_encoded(std::span<const uint8_t> encoded) {
  const auto entry = find_entry(encoded, internal::hash_bytes(encoded));
  if (!entry) return std::nullopt;
  return own_.value(*entry);
}

uint32_t CellTable::PartWriter::find_leading(std::span<const uint8_t> bytes, size_t slot,
                                             size_t& size) {
  if (slot < kLeadingSlots) {
    const auto encoded_of = [this](uint32_t entry) { return own_.encoded(entry); };
    if (auto entry = last_found_[slot].match(bytes, encoded_of, size)) {
      return own_.value(*entry);
    }
  }
  const auto item = internal::tag_item_size(bytes);
  if (!item) return TagList::kNoTag;
  const auto encoded = bytes.first(*item);
  const auto entry = find_entry(encoded, internal::hash_bytes(encoded));
  if (!entry) return TagList::kNoTag;
  if (slot < kLeadingSlots) last_found_[slot].note(*entry);
  size = *item;
  return own_.value(*entry);
}

uint32_t CellTable::PartWriter::intern(const CapsuleTag& tag) {
  std::string encoded;
  encode_tag(tag, encoded);
  const auto bytes = as_bytes(encoded);
  const uint64_t hash = internal::hash_bytes(bytes);
  if (const uint32_t entry = own_.find(bytes, hash); entry != internal::EncodingIndex::kNone) {
    return own_.value(entry);
  }
  const auto id = met_->add(tag, encoded, hash);
  if (!id) {
    failed_ = true;
    return 0;
  }
  own_.add(bytes, hash, *id);
  return *id;
}

CellTable::PartWriter::PartWriter(CellTable& table, const Extent& at, const Extent& size, bool ends,
                                  std::shared_ptr<PartTags> met)
    : table_(&table),
      at_(at),
      size_(size),
      cell_(table.cells_.data() + at.cells),
      row_end_(table.row_end_.data() + at.rows),
      span_end_(ends ? table.span_end_.data() + at.cells : nullptr),
      span_(table.spans_.data() + at.spans),
      met_(std::move(met)) {}

void CellTable::release_rows_before(size_t end) {
  end = std::min(end, rows());
  if (end == 0) return;
  // Row end r is read by rows r and r + 1, a span end c by cells c and
  // c + 1: the last of each before `end` is still read by the first cell
  // and row from `end` on.
  const size_t cells = row_end_[end - 1];
  const auto discard = [](auto& v, size_t n) {
    base::discard_blocks(v.data(), std::min(n, v.size()) * sizeof(v[0]));
  };
  discard(row_end_, end - 1);
  discard(cells_, cells);
  if (cells == 0) return;
  discard(span_end_, cells - 1);
  discard(spans_, span_end(cells - 1));
  // Own bytes come in cell order: those of the cells before `cells` end
  // where the next cell's bytes begin.
  if (!shared_) discard(own_, cells < cells_.size() ? cells_[cells].at : own_.size());
}

void CellTable::pack_views(std::span<uint8_t> body, const Runner& runner) {
  constexpr size_t kPackMin = size_t{1} << 20;
  if (!shared_ || cells_.empty() || body.size() < kPackMin) return;
  if (body.data() < shared_data_ || body.size() > shared_size_ ||
      static_cast<uint64_t>(body.data() - shared_data_) > shared_size_ - body.size()) {
    return;
  }
  // Worth it when at least a quarter of the body lies outside the views.
  // They hold at most the cells' bytes: a body that those fill nearly all
  // of is left without a look at the cells.
  const auto worth_packing = [&](uint64_t viewed) {
    return body.size() - std::min<uint64_t>(viewed, body.size()) >= body.size() / 4;
  };
  if (!worth_packing(data_bytes_)) return;
  const uint64_t lo = static_cast<uint64_t>(body.data() - shared_data_);
  const uint64_t hi = lo + body.size();
  uint8_t* const data = body.data() - lo;  // the shared buffer, writable
  // Slices of a fixed number of cells, so that the cells land where they
  // do on any runner.
  constexpr size_t kSliceCells = 16384;
  const size_t n = cells_.size();
  const size_t slices = (n + kSliceCells - 1) / kSliceCells;
  const auto first_cell = [&](size_t i) { return std::min(n, i * kSliceCells); };
  // An empty cell's offset means nothing, and an own cell lies past the
  // shared buffer: neither moves.
  const auto moves = [&](const Cell& cell) { return cell.size != 0 && cell.at < shared_size_; };
  // Per slice: where its first view begins, where its last one ends, and
  // its views' bytes.
  constexpr uint64_t kNone = UINT64_MAX;
  struct Slice {
    uint64_t first = kNone, end = 0, bytes = 0;
    bool ordered = true;
  };
  std::vector<Slice> slice(slices);
  runner(slices, [&](size_t i) {
    Slice& s = slice[i];
    uint64_t end = lo;
    for (size_t c = first_cell(i), last = first_cell(i + 1); c < last; ++c) {
      const Cell& cell = cells_[c];
      if (!moves(cell)) continue;
      if (cell.at < end || cell.at >= hi || cell.size > hi - cell.at) {
        s.ordered = false;
        return;
      }
      if (s.first == kNone) s.first = cell.at;
      end = cell.at + cell.size;
      s.bytes += cell.size;
    }
    s.end = end;
  });
  // The bytes the views leave free up to the next slice's first view.
  std::vector<uint64_t> next(slices, hi);
  uint64_t viewed = 0, end = lo;
  for (size_t i = 0; i < slices; ++i) {
    if (!slice[i].ordered) return;
    if (slice[i].first == kNone) continue;
    if (slice[i].first < end) return;
    end = slice[i].end;
    viewed += slice[i].bytes;
  }
  for (size_t i = slices; i-- > 1;) {
    next[i - 1] = slice[i].first == kNone ? next[i] : slice[i].first;
  }
  if (!worth_packing(viewed)) return;
  runner(slices, [&](size_t i) {
    if (slice[i].first == kNone) return;
    uint64_t to = slice[i].first;
    for (size_t c = first_cell(i), last = first_cell(i + 1); c < last; ++c) {
      Cell& cell = cells_[c];
      if (!moves(cell)) continue;
      if (cell.at != to) std::memmove(data + to, data + cell.at, cell.size);
      cell.at = to;
      to += cell.size;
    }
    base::discard_pages(data + to, next[i] - to);
  });
}

void CellTable::discard_unviewed(size_t first, size_t end, std::span<uint8_t> stretch) const {
  if (stretch.empty()) return;
  if (shared_ == nullptr || stretch.data() < shared_data_ ||
      stretch.data() + stretch.size() > shared_data_ + shared_size_) {
    return;
  }
  const uint64_t lo = static_cast<uint64_t>(stretch.data() - shared_data_);
  const uint64_t hi = lo + stretch.size();
  // The shared buffer, writable as the caller's stretch of it is.
  uint8_t* const data = stretch.data() - lo;
  end = std::min(end, cells_.size());
  const auto viewed = [&](const Cell& c) {
    return c.size != 0 && c.at < shared_size_ && c.at < hi && c.at + c.size > lo;
  };
  uint64_t at = 0;
  for (size_t i = first; i < end; ++i) {
    const Cell& c = cells_[i];
    if (!viewed(c)) continue;
    if (c.at < at) return;
    at = c.at;
  }
  // The gaps between the views, each up to the next view's first byte.
  uint64_t gap = lo;
  for (size_t i = first; i < end; ++i) {
    const Cell& c = cells_[i];
    if (!viewed(c)) continue;
    if (c.at > gap) base::discard_pages(data + gap, c.at - gap);
    gap = std::max(gap, c.at + c.size);
  }
  if (hi > gap) base::discard_pages(data + gap, hi - gap);
}

CellTable CellTable::from_rows(const std::vector<std::vector<DataElement>>& rows) {
  CellTable t;
  size_t cells = 0, bytes = 0, spans = 0;
  for (const auto& row : rows) {
    cells += row.size();
    for (const auto& e : row) {
      bytes += e.data.size();
      spans += e.span_tags.size();
    }
  }
  t.reserve(rows.size(), cells, bytes, spans);
  for (const auto& row : rows) {
    t.begin_row();
    for (const auto& e : row) {
      t.add_cell(e.data);
      for (const auto& s : e.span_tags) t.add_span(s.tag, s.start, s.end);
    }
  }
  return t;
}

DataElement CellTable::element(size_t cell) const {
  DataElement e;
  const auto bytes = data(cell);
  e.data.assign(bytes.begin(), bytes.end());
  const auto spans = this->spans(cell);
  e.span_tags.reserve(spans.size());
  for (const CellSpan& s : spans) e.span_tags.push_back(SpanTag{tags_[s.tag], s.start, s.end});
  return e;
}

std::vector<std::vector<DataElement>> CellTable::to_rows() const {
  std::vector<std::vector<DataElement>> rows(this->rows());
  for (size_t r = 0; r < rows.size(); ++r) {
    rows[r].reserve(row_width(r));
    for (size_t c = row_begin(r); c < row_end(r); ++c) rows[r].push_back(element(c));
  }
  return rows;
}

// ---------------------------------------------------------------- records

CborResult<void> write_element(CborWriter& w, const CellTable& table, size_t cell) {
  const auto spans = table.spans(cell);
  VLX_TRY(w.write_element_head(table.data(cell), spans.size()));
  for (const CellSpan& s : spans) {
    VLX_TRY(w.write_span_record(table.tags().encoded(s.tag), s.start, s.end));
  }
  return {};
}

namespace {

// A span tag's tag: bytes equal to a known tag's encoding name that tag
// (an encoding is a complete item, so equal bytes are that item); anything
// else is read under the record rules and interned.
template <class Table>
CborResult<uint32_t> read_span_tag_tag(CborReader& r, Table& table) {
  if (auto rest = r.plain_rest()) {
    if (auto size = plain_item_size(*rest)) {
      if (auto id = table.tags().find_encoded(rest->first(*size))) {
        r.skip_plain(*size);
        return *id;
      }
    }
  }
  CapsuleTag tag;
  VLX_TRY(read_record(r, tag));
  return table.tags().intern(tag);
}

// The element that `in` (a part of the table's shared buffer) starts with,
// when it has the form this layer writes: a plain array of a definite byte
// string and a plain list of [tag, start, end] records whose tags the table
// already holds and whose positions are unsigned integers. Adds the cell and
// returns the element's length; anything else returns 0 and leaves the
// table as it was, for the record reader to take on. Whatever it accepts,
// the record reader reads alike.
template <class Table>
size_t read_plain_element(std::span<const uint8_t> in, Table& table) {
  size_t at = 0;
  PlainHead h;
  if (!read_plain_head(in, at, h) || h.major != 4 || h.arg != 2) return 0;
  if (!read_plain_head(in, at, h) || h.major != 2 || h.arg > in.size() - at) return 0;
  const size_t data_size = static_cast<size_t>(h.arg);
  // An empty cell views offset 0, as the record reader gives it: the table
  // is the same whichever reader took the element.
  const size_t data_at =
      data_size == 0 ? 0 : static_cast<size_t>(in.data() + at - table.shared_buffer()->data());
  at += data_size;
  if (!read_plain_head(in, at, h) || h.major != 4 || h.arg > in.size() - at) return 0;
  const uint64_t spans = h.arg;
  if (spans == 0) {
    table.add_cell_view(data_at, data_size);
    return at;
  }
  const CellTable::Mark mark = table.mark();
  table.add_cell_view(data_at, data_size);
  auto refuse = [&] {
    table.rollback(mark);
    return size_t{0};
  };
  for (uint64_t k = 0; k < spans; ++k) {
    if (!read_plain_head(in, at, h) || h.major != 4 || h.arg != 3) return refuse();
    size_t size = 0;
    const uint32_t id = table.tags().find_leading(in.subspan(at), static_cast<size_t>(k), size);
    if (id == TagList::kNoTag) return refuse();
    at += size;
    if (!read_plain_head(in, at, h) || h.major != 0) return refuse();
    const uint64_t start = h.arg;
    if (!read_plain_head(in, at, h) || h.major != 0) return refuse();
    table.add_span(id, start, h.arg);
  }
  return at;
}

// Whether the elements that `r` reads into `table` may be views of the
// table's buffer.
template <class Table>
bool reads_views(const CborReader& r, const Table& table) {
  const auto& shared = r.shared_buffer();
  return shared != nullptr && shared.get() == table.shared_buffer();
}

// The element under the record rules (after read_plain_element refused it,
// or for a reader or table that cannot take views).
template <class Table>
CborResult<void> read_element_record(CborReader& r, Table& table, bool views) {
  const auto& shared = r.shared_buffer();
  return r.read_record(2, kInner2, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner2));
    if (views) {
      VLX_ASSIGN_OR_RETURN(SharedBytes bytes, r.read_shared_bytes());
      const uint8_t* base = shared->data();
      if (bytes.size() == 0 || (bytes.data() >= base && bytes.data() < base + shared->size())) {
        table.add_cell_view(bytes.size() == 0 ? 0 : static_cast<size_t>(bytes.data() - base),
                            bytes.size());
      } else {
        table.add_cell(bytes.span());
      }
    } else {
      VLX_ASSIGN_OR_RETURN(Bytes bytes, r.read_bytes());
      table.add_cell(bytes);
    }
    VLX_TRY(r.next_field(head, 1, kInner2));
    return r.read_list(
        sizeof(CellSpan), [](size_t) {},
        [&]() -> CborResult<void> {
          return r.read_record(3, kInner3, [&](CborReader::ArrayHead& span) -> CborResult<void> {
            VLX_TRY(r.next_field(span, 0, kInner3));
            VLX_ASSIGN_OR_RETURN(const uint32_t tag, read_span_tag_tag(r, table));
            VLX_TRY(r.next_field(span, 1, kInner3));
            VLX_ASSIGN_OR_RETURN(const uint64_t start, r.read_uint(UINT64_MAX, "u64"));
            VLX_TRY(r.next_field(span, 2, kInner3));
            VLX_ASSIGN_OR_RETURN(const uint64_t end, r.read_uint(UINT64_MAX, "u64"));
            table.add_span(tag, start, end);
            return {};
          });
        });
  });
}

template <class Table>
CborResult<void> read_element_into(CborReader& r, Table& table) {
  const bool views = reads_views(r, table);
  if (views) {
    if (auto rest = r.plain_rest()) {
      if (const size_t n = read_plain_element(*rest, table); n != 0) {
        r.skip_plain(n);
        return {};
      }
    }
  }
  return read_element_record(r, table, views);
}

// `count` elements, as many read_element calls: the elements of this
// layer's own form are taken one after another from the bytes at hand,
// and the reader is moved past them once.
template <class Table>
CborResult<void> read_elements_into(CborReader& r, uint64_t count, Table& table) {
  const bool views = reads_views(r, table);
  uint64_t k = 0;
  if (views) {
    if (auto rest = r.plain_rest()) {
      size_t at = 0;
      for (; k < count; ++k) {
        const size_t n = read_plain_element(rest->subspan(at), table);
        if (n == 0) break;
        at += n;
      }
      r.skip_plain(at);
    }
  }
  for (; k < count; ++k) VLX_TRY(read_element_into(r, table));
  return {};
}

}  // namespace

CborResult<void> read_element(CborReader& r, CellTable& table) {
  return read_element_into(r, table);
}

CborResult<void> read_element(CborReader& r, CellTable::PartWriter& part) {
  return read_element_into(r, part);
}

size_t read_plain_row(std::span<const uint8_t> in, CellTable& table) {
  size_t at = 0;
  PlainHead h;
  if (!read_plain_head(in, at, h) || h.major != 4 || h.arg > in.size() - at) return 0;
  const uint64_t cells = h.arg;
  const CellTable::Mark mark = table.mark();
  table.begin_row();
  // The bytes a few rows on are asked for now: the decoder reads few bytes
  // of each cell, and waits on memory otherwise.
  __builtin_prefetch(in.data() + std::min<size_t>(in.size() - 1, at + 1024));
  for (uint64_t k = 0; k < cells; ++k) {
    const size_t n = read_plain_element(in.subspan(at), table);
    if (n == 0) {
      table.rollback(mark);
      return 0;
    }
    at += n;
  }
  return at;
}

CborResult<void> read_elements(CborReader& r, uint64_t count, CellTable& table) {
  return read_elements_into(r, count, table);
}

CborResult<void> read_elements(CborReader& r, uint64_t count, CellTable::PartWriter& part) {
  return read_elements_into(r, count, part);
}

}  // namespace virelantix::capsule
