#pragma once

// The parts of the CBOR layer that only this folder's codecs use: the
// writer, the sinks and sources they write to and read from, the plain-item
// fast paths, and the reader's templates. Inline where a codec's hot path
// calls them once per item or head.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/try.h"
#include "capsule/cbor.h"
#include "capsule/parallel.h"

namespace virelantix::capsule {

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

// Reads from / writes to a stdio stream it does not own. For a regular file
// the bytes left are known from its size, so declared lengths are checked
// against them before anything is allocated.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::FILE* f);
  tl::expected<size_t, std::string> read(uint8_t* dst, size_t n) override;
  std::optional<uint64_t> remaining() const override { return left_; }
  // Seeks past the bytes (a regular file only).
  bool skip(uint64_t n) override;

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
// layer's own form takes a few heads per element. Always: left out of line
// by the compiler, its calls stood out in profiles of the scan and decode of
// a body's rows.
__attribute__((always_inline)) inline bool read_plain_head(std::span<const uint8_t> bytes,
                                                           size_t& at, PlainHead& head) {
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
  // Room for `n` bytes that the caller writes itself and then takes with
  // advance(n), the bytes before them handed on first when they do not fit
  // after them; nullptr when `n` is more than the buffer holds.
  CborResult<uint8_t*> room(size_t n) {
    if (n > buf_.size()) return nullptr;
    if (buf_.size() - used_ < n) VLX_TRY(flush());
    return buf_.data() + used_;
  }
  void advance(size_t n) { used_ += n; }
  // The start of a cell's record [h'<bytes>', [<`spans` span records>]]:
  // the bytes of write_array(2), write_bytes(bytes), write_array(spans),
  // stored in one step when they fit in the buffer.
  CborResult<void> write_element_head(std::span<const uint8_t> bytes, uint64_t spans) {
    const size_t n = bytes.size();
    if (buf_.size() - used_ < n + 1 + 2 * kMostHead) {
      VLX_TRY(write_array(2));
      VLX_TRY(write_bytes(bytes));
      return write_array(spans);
    }
    buf_[used_++] = 0x82;
    store_head(2, n);
    if (n != 0) std::memcpy(buf_.data() + used_, bytes.data(), n);
    used_ += n;
    store_head(4, spans);
    return {};
  }
  // A span record [<tag>, start, end], `tag` the encoding of its tag: the
  // bytes of write_array(3), write_encoded(tag), write_uint(start),
  // write_uint(end), stored in one step when they fit in the buffer.
  CborResult<void> write_span_record(std::span<const uint8_t> tag, uint64_t start, uint64_t end) {
    const size_t n = tag.size();
    if (buf_.size() - used_ < n + 1 + 2 * kMostHead) {
      VLX_TRY(write_array(3));
      VLX_TRY(write_encoded(tag));
      VLX_TRY(write_uint(start));
      return write_uint(end);
    }
    buf_[used_++] = 0x83;
    if (n != 0) std::memcpy(buf_.data() + used_, tag.data(), n);
    used_ += n;
    store_head(0, start);
    store_head(0, end);
    return {};
  }

 private:
  // The head of major type `major` (0 to 7) with argument `v`, in its
  // shortest form (as RFC 8949's preferred serialisation): the argument
  // itself below 24, else 24 to 27 for 1, 2, 4 or 8 bytes of it, big-endian.
  // Stored byte by byte straight into the buffer: a head gathered on the
  // stack and copied as one word would wait on its own byte stores.
  CborResult<void> put_head(unsigned major, uint64_t v) {
    if (buf_.size() - used_ < kMostHead) return put_head_slow(major, v);
    store_head(major, v);
    return {};
  }
  // put_head with room for kMostHead bytes known.
  void store_head(unsigned major, uint64_t v) {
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

// ---------------------------------------------------------------- reader templates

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
