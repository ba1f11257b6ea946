#pragma once

// Typed CBOR (RFC 8949) layer for the stored records of the capsule model.
//
// libcbor's streaming decoder tokenizes item heads; this layer turns tokens
// into typed fields with the record rules and messages of this subsystem.
// Reading is lenient: tags in front of an item are skipped (bignum tags 2 and
// 3 are honoured on integer fields), arrays, maps and strings may have
// indefinite length, and byte-string fields also accept arrays of integers
// 0..255. A reader never consumes bytes past the item it was asked for, never
// allocates from a declared length beyond the bytes actually present, and
// fails with RecursionLimitExceeded when arrays and maps nest deeper than
// kMaxDepth. Writing produces definite lengths and shortest-form integers only.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/result.h"
#include "base/try.h"
#include "capsule/parallel.h"

namespace virelantix::capsule {

using Bytes = std::vector<uint8_t>;

// Read-only bytes that either own their buffer or view a slice of a buffer
// shared with other views (the byte string a bundle was imported from), so
// that a large imported field needs no copy of its own. The buffer lives as
// long as any view of it; it is never written through a view.
class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes over `owned`; implicit so that a freshly built byte vector can be
  // stored where a shared one is expected.
  SharedBytes(Bytes owned);  // NOLINT(google-explicit-constructor)
  // The `size` bytes of `buffer` from `offset`, which must lie within it.
  SharedBytes(std::shared_ptr<const Bytes> buffer, size_t offset, size_t size);
  // The same over a buffer whose holders agree that it may be written (see
  // writable).
  SharedBytes(std::shared_ptr<Bytes> buffer, size_t offset, size_t size);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT
  // An independent, writable copy.
  Bytes to_bytes() const { return Bytes(begin(), end()); }
  // The buffer viewed, which keeps the bytes alive.
  const std::shared_ptr<const Bytes>& buffer() const { return buffer_; }
  // Whether the bytes may be written in place: they were handed over whole
  // (a byte vector taken over, or a view of a buffer a reader was given as
  // writable), so no one outside the views of that buffer sees them. A
  // writer must know that no other view will read them again.
  bool writable() const { return writable_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SharedBytes& a, const Bytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::shared_ptr<const Bytes> buffer_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool writable_ = false;
};

// A failure of the CBOR reader or writer. Its text form is the kind's name
// followed by the fields in parentheses:
//   Io(<description>)  Syntax(<offset>)  Semantic(None|Some(<offset>), "<msg>")
//   RecursionLimitExceeded  Value("<msg>")
class CborError {
 public:
  enum class Kind { Io, Syntax, Semantic, RecursionLimitExceeded, Value };

  static CborError io(std::string description);
  static CborError syntax(uint64_t offset);
  static CborError semantic(std::optional<uint64_t> offset, std::string message);
  static CborError recursion_limit();
  static CborError value(std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::optional<uint64_t> offset() const { return offset_; }
  std::string to_string() const;

 private:
  CborError(Kind kind, std::string message, std::optional<uint64_t> offset)
      : kind_(kind), message_(std::move(message)), offset_(offset) {}
  Kind kind_;
  std::string message_;
  std::optional<uint64_t> offset_;
};

template <class T>
using CborResult = base::Result<T, CborError>;

// Where a reader takes its bytes from when they are not all in memory.
// `read` fills up to `n` bytes and returns how many it got; 0 means the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual tl::expected<size_t, std::string> read(uint8_t* dst, size_t n) = 0;
  // How many bytes are left, when the source knows; lets a reader size a
  // string at once instead of growing it chunk by chunk.
  virtual std::optional<uint64_t> remaining() const { return std::nullopt; }
  // Bytes already at hand that the next `read` would return (possibly none).
  // A reader may take a prefix of them and then `consume` it instead of
  // calling `read`; this saves a call per item head.
  virtual std::span<const uint8_t> window() { return {}; }
  virtual void consume(size_t n) {}
};

// Where a writer puts its bytes; `write` takes all `n` bytes or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual tl::expected<void, std::string> write(const uint8_t* src, size_t n) = 0;
};

// Counts the bytes written and keeps none.
class CountingSink final : public ByteSink {
 public:
  tl::expected<void, std::string> write(const uint8_t*, size_t n) override {
    count_ += n;
    return {};
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// Appends to a byte vector.
class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(Bytes& out) : out_(out) {}
  tl::expected<void, std::string> write(const uint8_t* src, size_t n) override;

 private:
  Bytes& out_;
};

// Writes into a fixed span, front to back; more bytes than it holds are
// refused rather than written past its end. Given a Runner (which must
// outlive the sink), a long write is copied in pieces over its threads: the
// kernel zeroes a fresh page at its first touch, one fault at a time on the
// touching thread, so the faults and the copy of a fresh buffer (a
// capsule's ciphertext) are spread over them.
class SpanSink final : public ByteSink {
 public:
  explicit SpanSink(std::span<uint8_t> out) : at_(out.data()), left_(out.size()) {}
  SpanSink(std::span<uint8_t> out, const Runner& runner) : SpanSink(out) { runner_ = &runner; }
  tl::expected<void, std::string> write(const uint8_t* src, size_t n) override;
  // Room not yet written.
  size_t left() const { return left_; }

 private:
  // The pieces of a write copied over a Runner.
  static constexpr size_t kPiece = size_t{2} << 20;
  uint8_t* at_;
  size_t left_;
  const Runner* runner_ = nullptr;
};

// Buffers of this size and more are advised to the kernel for huge pages.
inline constexpr size_t kHugePageAdviceMin = size_t{2} << 20;

// Asks the kernel to back the whole pages inside [p, p + n) with huge pages
// (madvise MADV_HUGEPAGE) when n is at least kHugePageAdviceMin. Advice
// only: best called before the pages are first touched, and a refusal is
// ignored.
void advise_huge_pages(const void* p, size_t n);

// Faults in for writing the whole pages inside [p, p + n) (madvise
// MADV_POPULATE_WRITE), so that the page faults of a fresh buffer are taken
// by the caller, ahead of its first writes. Advice only: a kernel that does
// not know it refuses, and the pages are faulted in when first written.
void populate_pages(const void* p, size_t n);

// Hands back to the kernel the whole aligned blocks of kHugePageAdviceMin
// bytes inside [p, p + n) (madvise MADV_DONTNEED), so that a block that is a
// huge page is freed whole instead of split. The memory stays mapped and
// reads as zeros afterwards: only for private memory whose contents no one
// reads again. A refusal is ignored.
void discard_blocks(void* p, size_t n);

// The same for the whole pages inside [p, p + n), for memory where few
// whole blocks lie: a huge page it meets is split.
void discard_pages(void* p, size_t n);

// Hands the pages that the allocator holds free back to the kernel
// (malloc_trim). Called after the tables of a parallel join are freed: they
// were allocated on the workers' own heaps, which keep freed pages
// resident.
void release_free_pages();

// Reads from / writes to a stdio stream it does not own. For a regular file
// the bytes left are known from its size, so declared lengths are checked
// against them before anything is allocated.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::FILE* f);
  tl::expected<size_t, std::string> read(uint8_t* dst, size_t n) override;
  std::optional<uint64_t> remaining() const override { return left_; }

 private:
  std::FILE* f_;
  std::optional<uint64_t> left_;
};

class FileSink final : public ByteSink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  tl::expected<void, std::string> write(const uint8_t* src, size_t n) override;

 private:
  std::FILE* f_;
};

// Any CBOR item, for fields that keep arbitrary values (key-object
// attributes). Tags are dropped; map entries keep their order, key first.
struct CborValue {
  enum class Kind { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Null, Undefined, Float };
  Kind kind = Kind::Null;
  // Unsigned: the value; Negative: the value is -1 - number.
  uint64_t number = 0;
  bool flag = false;
  double real = 0;
  Bytes bytes;
  std::string text;
  // Array: the elements; Map: key, value, key, value, ...
  std::vector<CborValue> items;

  friend bool operator==(const CborValue&, const CborValue&) = default;
};

inline constexpr int kMaxDepth = 256;

class CborReader {
 public:
  // Reads from bytes in memory (not copied; they must outlive the reader).
  explicit CborReader(std::span<const uint8_t> bytes);
  // Reads from a buffer that the reader shares: `read_shared_bytes` then
  // hands out views into it instead of copies.
  explicit CborReader(std::shared_ptr<const Bytes> buffer);
  // The same over `part` of `buffer` only (it must lie within it).
  CborReader(std::shared_ptr<const Bytes> buffer, std::span<const uint8_t> part);
  // The same over a buffer handed over whole: its views are writable.
  explicit CborReader(std::shared_ptr<Bytes> buffer);
  // Reads from a stream, pulling exactly the bytes of the items read.
  explicit CborReader(ByteSource& source);

  // Head of an array: its element count, or none for indefinite length.
  struct ArrayHead {
    std::optional<uint64_t> count;
    uint64_t seen = 0;
  };

  // Field readers. Each skips tags in front of the item.
  CborResult<uint64_t> read_uint(uint64_t max, std::string_view type_name);
  CborResult<int64_t> read_int(int64_t min, int64_t max, std::string_view type_name);
  CborResult<bool> read_bool();
  CborResult<std::string> read_text();
  // A byte string (definite or chunked) or an array of integers 0..255.
  CborResult<Bytes> read_bytes();
  // As `read_bytes`; a definite byte string of a shared buffer comes back as
  // a view of that buffer, any other form as a copy.
  CborResult<SharedBytes> read_shared_bytes();
  CborResult<CborValue> read_value();
  // Map with text keys; a repeated key keeps the later value.
  CborResult<std::map<std::string, CborValue>> read_text_map();

  // Arrays. `begin_array` enters one level of nesting; `has_next` says
  // whether another element follows (consuming the closing break of an
  // indefinite array); `end_array` leaves the level.
  CborResult<ArrayHead> begin_array();
  CborResult<bool> has_next(ArrayHead& head);
  void end_array() { --depth_; }

  // Reads a record: an array of exactly `fields` elements. `read_fields` is
  // called once the head is read and must read the `fields` elements through
  // `next_field`; `expectation` names the record in failure messages.
  template <class F>
  CborResult<void> read_record(size_t fields, std::string_view expectation, F&& read_fields);
  // Before reading field `index` of a record: fails with the invalid-length
  // message when the array has ended.
  CborResult<void> next_field(ArrayHead& head, uint64_t index, std::string_view expectation);
  // After the last field: refuses further elements.
  CborResult<void> finish_record(ArrayHead& head, uint64_t fields, std::string_view expectation);

  // Reads the elements of a list, calling `read_one` for each. `reserve` is
  // first told how many elements of `element_size` bytes may be allocated up
  // front: the declared count, but never more than the bytes that remain.
  template <class R, class F>
  CborResult<void> read_list(size_t element_size, R&& reserve, F&& read_one);

  // Bytes consumed so far.
  uint64_t position() const { return pos_; }

  // The buffer of a reader built over a shared one, else null.
  const std::shared_ptr<const Bytes>& shared_buffer() const { return shared_; }
  // For a reader of bytes in memory with no item head read ahead: the bytes
  // not yet read, for a caller that recognises a plain item (below) among
  // them; nothing otherwise.
  std::optional<std::span<const uint8_t>> plain_rest() const;
  // Consumes `n` of the bytes that plain_rest returned.
  void skip_plain(size_t n) { pos_ += n; }

 private:
  enum class TokenKind {
    Unsigned,
    Negative,
    BytesDef,
    BytesIndef,
    TextDef,
    TextIndef,
    ArrayDef,
    ArrayIndef,
    MapDef,
    MapIndef,
    Tag,
    Bool,
    Null,
    Undefined,
    Float,
    Break
  };
  struct Token {
    TokenKind kind;
    uint64_t value = 0;  // integer, length, count or tag number
    double real = 0;
    bool flag = false;
    uint64_t offset = 0;  // where the item's head starts
  };

  friend struct TokenBuilder;

  CborResult<Token> next_token();
  CborResult<Token> peek_token();
  CborResult<Token> next_untagged();
  // Append to `out`, a byte vector or a string (defined in cbor.cc only).
  template <class Buffer>
  CborResult<void> read_payload(uint64_t length, Buffer& out);
  CborResult<std::span<const uint8_t>> payload_view(uint64_t length);
  template <class Buffer>
  CborResult<void> read_string_body(const Token& head, bool text, Buffer& out);
  CborResult<void> fill(uint8_t* dst, size_t n);
  CborResult<void> read_integer_parts(bool& negative, uint64_t& magnitude, uint64_t& offset);
  CborResult<void> skip_item(const Token& head);
  CborResult<CborValue> value_from(const Token& head);
  CborResult<void> enter(uint64_t offset);
  static CborError type_error(const Token& found, std::string_view expected);

  std::span<const uint8_t> mem_;
  std::shared_ptr<const Bytes> shared_;  // owner of `mem_`, when shared
  std::shared_ptr<Bytes> writable_;      // the same, when handed over whole
  ByteSource* source_ = nullptr;
  uint64_t pos_ = 0;
  int depth_ = 0;
  std::optional<Token> peeked_;
};

// Plain items: made of definite-length heads only (no tags, no indefinite
// lengths), as this layer's writer produces them. Recognising one says
// nothing about its meaning: a caller compares its bytes with an encoding it
// already trusts, or reads fields whose type the head alone decides.
struct PlainHead {
  uint8_t major = 0;
  uint64_t arg = 0;  // the value, length or count
};
// Reads the head at bytes[at] and advances `at` past it; false when it is
// indefinite, reserved or cut off. Inline, as both are: a read of this
// layer's own form takes a few heads per element.
inline bool read_plain_head(std::span<const uint8_t> bytes, size_t& at, PlainHead& head) {
  if (at >= bytes.size()) return false;
  const uint8_t initial = bytes[at];
  const uint8_t ai = initial & 0x1F;
  head.major = initial >> 5;
  if (ai < 24) {
    head.arg = ai;
    ++at;
    return true;
  }
  if (ai > 27) return false;  // indefinite length or reserved
  const size_t len = size_t{1} << (ai - 24);
  if (bytes.size() - at - 1 < len) return false;
  uint64_t arg = 0;
  for (size_t i = 1; i <= len; ++i) arg = (arg << 8) | bytes[at + i];
  head.arg = arg;
  at += 1 + len;
  return true;
}

// The length of the plain item that `bytes` starts with, or nothing. Linear
// in the item's length.
inline std::optional<size_t> plain_item_size(std::span<const uint8_t> bytes) {
  const uint64_t size = bytes.size();
  size_t at = 0;
  uint64_t pending = 1;  // items still to pass
  PlainHead h;
  while (pending > 0) {
    if (!read_plain_head(bytes, at, h)) return std::nullopt;
    --pending;
    switch (h.major) {
      case 2:
      case 3:
        if (size - at < h.arg) return std::nullopt;
        at += h.arg;
        break;
      case 4:
      case 5: {
        // Every element takes a byte at least: a count beyond the bytes
        // left cannot be met.
        const uint64_t items = h.major == 5 ? (h.arg > (size - at) / 2 ? size : h.arg * 2) : h.arg;
        if (items > size - at) return std::nullopt;
        pending += items;
        break;
      }
      case 6:
        return std::nullopt;
      default:
        break;
    }
  }
  return at;
}

// Number of bytes of the shortest-form head for `v`.
constexpr uint64_t cbor_head_size(uint64_t v) {
  return v < 24 ? 1 : v <= 0xFF ? 2 : v <= 0xFFFF ? 3 : v <= 0xFFFFFFFFull ? 5 : 9;
}
// Number of bytes `write_bytes`/`write_text` use for a string of `n` bytes.
constexpr uint64_t cbor_string_size(uint64_t n) { return cbor_head_size(n) + n; }

// Small items are gathered in a buffer and handed to the sink in batches:
// call `flush` once the item is complete (failures of the sink may surface
// there).
class CborWriter {
 public:
  explicit CborWriter(ByteSink& sink) : sink_(sink) {}
  CborWriter(const CborWriter&) = delete;
  CborWriter& operator=(const CborWriter&) = delete;

  CborResult<void> flush();

  CborResult<void> write_uint(uint64_t v) { return put_head(0, v); }
  CborResult<void> write_int(int64_t v);
  CborResult<void> write_bool(bool v);
  CborResult<void> write_text(std::string_view v) {
    VLX_TRY(put_head(3, v.size()));
    return put(reinterpret_cast<const uint8_t*>(v.data()), v.size());
  }
  CborResult<void> write_bytes(std::span<const uint8_t> v) {
    VLX_TRY(put_head(2, v.size()));
    return put(v.data(), v.size());
  }
  CborResult<void> write_array(uint64_t count) { return put_head(4, count); }
  // Bytes that are already the encoding of one complete item.
  CborResult<void> write_encoded(std::span<const uint8_t> item) {
    return put(item.data(), item.size());
  }

 private:
  // The head of major type `major` (0 to 7) with argument `v`, in its
  // shortest form (as RFC 8949's preferred serialisation): the argument
  // itself below 24, else 24 to 27 for 1, 2, 4 or 8 bytes of it, big-endian.
  // Stored byte by byte straight into the buffer: a head gathered on the
  // stack and copied as one word would wait on its own byte stores.
  CborResult<void> put_head(unsigned major, uint64_t v) {
    if (buf_.size() - used_ < kMostHead) return put_head_slow(major, v);
    uint8_t* out = buf_.data() + used_;
    const auto type = static_cast<uint8_t>(major << 5);
    if (v < 24) {
      out[0] = static_cast<uint8_t>(type | v);
      used_ += 1;
    } else if (v <= 0xFF) {
      out[0] = type | 24;
      out[1] = static_cast<uint8_t>(v);
      used_ += 2;
    } else if (v <= 0xFFFF) {
      out[0] = type | 25;
      store_big_endian<2>(out + 1, v);
      used_ += 3;
    } else if (v <= 0xFFFFFFFFull) {
      out[0] = type | 26;
      store_big_endian<4>(out + 1, v);
      used_ += 5;
    } else {
      out[0] = type | 27;
      store_big_endian<8>(out + 1, v);
      used_ += 9;
    }
    return {};
  }
  template <size_t N>
  static void store_big_endian(uint8_t* out, uint64_t v) {
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (N - 1 - i)));
  }
  static constexpr size_t kMostHead = 9;
  // A head near the buffer's end: the buffer is handed on first.
  CborResult<void> put_head_slow(unsigned major, uint64_t v);
  CborResult<void> put(const uint8_t* p, size_t n) {
    if (n <= buf_.size() - used_) {
      // An empty payload may come with a null pointer, which memcpy must
      // not be given.
      if (n != 0) std::memcpy(buf_.data() + used_, p, n);
      used_ += n;
      return {};
    }
    return put_slow(p, n);
  }
  CborResult<void> put_slow(const uint8_t* p, size_t n);
  CborResult<void> sink_write(const uint8_t* p, size_t n);
  ByteSink& sink_;
  std::array<uint8_t, 4096> buf_;
  size_t used_ = 0;
};

// --- templates ---

template <class F>
CborResult<void> CborReader::read_record(size_t fields, std::string_view expectation,
                                         F&& read_fields) {
  VLX_ASSIGN_OR_RETURN(ArrayHead head, begin_array());
  VLX_TRY(read_fields(head));
  VLX_TRY(finish_record(head, fields, expectation));
  end_array();
  return {};
}

template <class R, class F>
CborResult<void> CborReader::read_list(size_t element_size, R&& reserve, F&& read_one) {
  VLX_ASSIGN_OR_RETURN(ArrayHead head, begin_array());
  if (head.count) {
    uint64_t left = source_ == nullptr ? mem_.size() - pos_ : source_->remaining().value_or(0);
    reserve(static_cast<size_t>(std::min<uint64_t>(*head.count, left / element_size)));
  }
  for (;;) {
    VLX_ASSIGN_OR_RETURN(bool more, has_next(head));
    if (!more) break;
    VLX_TRY(read_one());
  }
  end_array();
  return {};
}

}  // namespace virelantix::capsule
