#include "capsule/cells.h"

#include <algorithm>
#include <cstring>

#include "base/try.h"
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

}  // namespace

uint32_t TagList::intern(const CapsuleTag& tag) {
  scratch_.clear();
  StringSink sink(scratch_);
  CborWriter w(sink);
  // Writing a tag into memory cannot fail: its fields have no limits the
  // writer checks, and the sink takes everything.
  (void)write_record(w, tag);
  (void)w.flush();
  if (auto found = ids_.find(std::string_view(scratch_)); found != ids_.end()) {
    return found->second;
  }
  const auto id = static_cast<uint32_t>(tags_.size());
  tags_.push_back(tag);
  encodings_.push_back(scratch_);
  ids_.emplace(scratch_, id);
  return id;
}

std::optional<uint32_t> TagList::find_encoded(std::span<const uint8_t> encoded) const {
  if (auto found = ids_.find(as_view(encoded)); found != ids_.end()) return found->second;
  return std::nullopt;
}

// ---------------------------------------------------------------- CellTable

CellTable::CellTable(std::shared_ptr<const Bytes> shared) : shared_(std::move(shared)) {
  if (shared_) {
    shared_data_ = shared_->data();
    shared_size_ = shared_->size();
  }
}

void CellTable::reserve(size_t rows, size_t cells, size_t bytes, size_t spans) {
  row_end_.reserve(row_end_.size() + rows);
  cells_.reserve(cells_.size() + cells);
  span_end_.reserve(span_end_.size() + cells);
  internal::reserve_bytes(own_, bytes);
  spans_.reserve(spans_.size() + spans);
}

void CellTable::add_cell(std::span<const uint8_t> bytes) {
  internal::reserve_bytes(own_, bytes.size());
  cells_.push_back(Cell{shared_size_ + own_.size(), bytes.size()});
  own_.insert(own_.end(), bytes.begin(), bytes.end());
  span_end_.push_back(span_end_.empty() ? 0 : span_end_.back());
  row_end_.back() = cells_.size();
}

void CellTable::add_cell_view(size_t offset, size_t size) {
  cells_.push_back(Cell{offset, size});
  span_end_.push_back(span_end_.empty() ? 0 : span_end_.back());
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
        add_span(CellSpan{id, s.start, s.end});
      }
    }
  }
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

uint64_t encoded_element_size(const CellTable& table, size_t cell) {
  const auto spans = table.spans(cell);
  uint64_t n = 1 + cbor_string_size(table.data(cell).size()) + cbor_head_size(spans.size());
  for (const CellSpan& s : spans) {
    n += 1 + table.tags().encoded(s.tag).size() + cbor_head_size(s.start) + cbor_head_size(s.end);
  }
  return n;
}

CborResult<void> write_element(CborWriter& w, const CellTable& table, size_t cell) {
  const auto spans = table.spans(cell);
  VLX_TRY(w.write_array(2));
  VLX_TRY(w.write_bytes(table.data(cell)));
  VLX_TRY(w.write_array(spans.size()));
  for (const CellSpan& s : spans) {
    VLX_TRY(w.write_array(3));
    VLX_TRY(w.write_encoded(table.tags().encoded(s.tag)));
    VLX_TRY(w.write_uint(s.start));
    VLX_TRY(w.write_uint(s.end));
  }
  return {};
}

namespace {

// A span tag's tag: bytes equal to a known tag's encoding name that tag
// (an encoding is a complete item, so equal bytes are that item); anything
// else is read under the record rules and interned.
CborResult<uint32_t> read_span_tag_tag(CborReader& r, TagList& tags) {
  if (auto item = r.peek_plain_item()) {
    if (auto id = tags.find_encoded(*item)) {
      r.skip_plain_item(item->size());
      return *id;
    }
  }
  CapsuleTag tag;
  VLX_TRY(read_record(r, tag));
  return tags.intern(tag);
}

}  // namespace

CborResult<void> read_element(CborReader& r, CellTable& table) {
  return r.read_record(2, kInner2, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner2));
    const auto& shared = r.shared_buffer();
    if (shared != nullptr && shared.get() == table.shared_buffer()) {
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
            CellSpan s;
            VLX_TRY(r.next_field(span, 0, kInner3));
            VLX_ASSIGN_OR_RETURN(s.tag, read_span_tag_tag(r, table.tags()));
            VLX_TRY(r.next_field(span, 1, kInner3));
            VLX_ASSIGN_OR_RETURN(s.start, r.read_uint(UINT64_MAX, "u64"));
            VLX_TRY(r.next_field(span, 2, kInner3));
            VLX_ASSIGN_OR_RETURN(s.end, r.read_uint(UINT64_MAX, "u64"));
            table.add_span(s);
            return {};
          });
        });
  });
}

}  // namespace virelantix::capsule
