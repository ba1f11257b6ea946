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
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "base/nesting.h"
#include "base/result.h"

namespace virelantix::capsule {

using Bytes = std::vector<uint8_t>;

// Read-only bytes that either own their buffer or view a slice of a buffer
// shared with other views (the byte string a bundle was imported from), so
// that a large imported field needs no copy of its own. The buffer lives as
// long as any view of it; it is never written through a view. A view may
// also be of memory that is not a byte vector (an immutable buffer of the
// caller's), kept alive by a keeper that every view of it holds.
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
  // `bytes`, which `keeper` keeps alive and no one writes while it does;
  // never writable, and buffer() is null.
  SharedBytes(std::shared_ptr<const void> keeper, std::span<const uint8_t> bytes);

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
  std::shared_ptr<const void> keeper_;  // of a view of memory that is not a byte vector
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
  // Passes over the next `n` bytes without reading them, when the source
  // can (it knows that they are there: remaining() is at least `n`);
  // false when it cannot, having consumed nothing.
  virtual bool skip(uint64_t n) { return false; }
};

// Where a writer puts its bytes; `write` takes all `n` bytes or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual tl::expected<void, std::string> write(const uint8_t* src, size_t n) = 0;
};

// Writes items into a ByteSink: definite lengths and shortest-form
// integers only. Defined in cbor_internal.h, for this folder's codecs.
class CborWriter;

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

inline constexpr int kMaxDepth = base::nesting::kStoredRecord;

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
  // Reads from immutable bytes in memory that `keeper` keeps alive:
  // `read_shared_bytes` hands out read-only views that hold the keeper.
  CborReader(std::span<const uint8_t> bytes, std::shared_ptr<const void> keeper);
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
  // Where a byte string's payload lies in a source: `size` bytes from
  // `offset` (a position as position() counts it).
  struct SkippedBytes {
    uint64_t offset = 0;
    uint64_t size = 0;
  };
  // As `read_shared_bytes`, except that a definite byte string of a source
  // that can skip it (ByteSource::skip) is passed over and its place
  // returned, never read; the failures are those of reading it.
  CborResult<std::variant<SharedBytes, SkippedBytes>> read_or_skip_bytes();
  CborResult<CborValue> read_value();
  // Map with text keys; a repeated key keeps the later value.
  CborResult<std::map<std::string, CborValue>> read_text_map();

  // Arrays. `begin_array` enters one level of nesting; `has_next` says
  // whether another element follows (consuming the closing break of an
  // indefinite array); `end_array` leaves the level.
  CborResult<ArrayHead> begin_array();
  // Inline for a definite array (the form the writer gives), whose
  // elements are counted off; an indefinite one peeks for its break.
  CborResult<bool> has_next(ArrayHead& head) {
    if (head.count) {
      if (head.seen >= *head.count) return false;
      ++head.seen;
      return true;
    }
    return has_next_indefinite(head);
  }
  void end_array() { --depth_; }

  // Reads a record: an array of exactly `fields` elements. `read_fields` is
  // called once the head is read and must read the `fields` elements through
  // `next_field`; `expectation` names the record in failure messages. (This
  // and read_list are defined in cbor_internal.h.)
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
  // not yet read, for a caller that recognises a plain item (cbor_internal.h)
  // among them; nothing otherwise.
  std::optional<std::span<const uint8_t>> plain_rest() const {
    if (source_ != nullptr || peeked_) return std::nullopt;
    return mem_.subspan(pos_);
  }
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
  CborResult<bool> has_next_indefinite(ArrayHead& head);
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
  std::shared_ptr<const void> keeper_;   // of `mem_`, when kept by a caller's keeper
  ByteSource* source_ = nullptr;
  uint64_t pos_ = 0;
  int depth_ = 0;
  std::optional<Token> peeked_;
};

}  // namespace virelantix::capsule
