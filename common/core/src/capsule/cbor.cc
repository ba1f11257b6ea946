/*
 * Reads and writes CBOR for the capsule code. CborReader takes bytes either from an in-memory span
 * (optionally kept alive by a shared buffer or keeper) or from a ByteSource. It cuts them into
 * item heads that libcbor decodes one at a time, and leaves string payloads in the input until a
 * typed reader (integers, text, bytes, arrays, records, generic values) asks for them. The readers
 * share a peeked token, a byte position and a nesting depth, and array readers count elements in
 * an ArrayHead through begin_array, has_next and finish_record or end_array. Failures are
 * CborError values, and CborWriter gathers encoded bytes in its own buffer and hands them to a
 * sink such as VectorSink, SpanSink or FileSink when it flushes.
 */
#include "capsule/cbor.h"

#include <cbor.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/debug_str.h"
#include "base/number_text.h"
#include "base/try.h"
#include "base/utf8.h"
#include "capsule/record_io.h"

namespace virelantix::capsule {

namespace {

// Payloads arriving from a stream are read in chunks of this size, so a
// declared length only costs memory once the bytes are really there.
constexpr size_t kStreamChunk = 1 << 20;

// Renders an integer kept as a sign flag plus CBOR magnitude: magnitude 4 with the flag set prints
// "-5", and widening to 128 bits keeps the largest magnitude from wrapping to zero when 1 is
// added.
std::string int_text(bool negative, uint64_t magnitude) {
  if (!negative) return std::to_string(magnitude);
  // -1 - magnitude, which may be -2^64.
  return "-" + base::decimal_text(static_cast<unsigned __int128>(magnitude) + 1);
}

// The description is quoted the way a debug string is, matching the form that CborError::io gets
// from fill and from sink failures.
CborError unexpected_end() { return CborError::io("\"unexpected end of input\""); }

}  // namespace

// ---------------------------------------------------------------- errors

CborError CborError::io(std::string description) {
  return CborError(Kind::Io, std::move(description), std::nullopt);
}
// A syntax error carries no message, only the byte offset of the head that broke the rules.
CborError CborError::syntax(uint64_t offset) { return CborError(Kind::Syntax, "", offset); }
CborError CborError::semantic(std::optional<uint64_t> offset, std::string message) {
  return CborError(Kind::Semantic, std::move(message), offset);
}
// A recursion error carries neither a message nor an offset.
CborError CborError::recursion_limit() {
  return CborError(Kind::RecursionLimitExceeded, "", std::nullopt);
}
CborError CborError::value(std::string message) {
  return CborError(Kind::Value, std::move(message), std::nullopt);
}

// Renders each kind in a debug style: Io around the stored text, Syntax with the offset,
// Semantic(Some(12), "...") or Semantic(None, "...") when no offset is known, and Value with its
// message quoted.
std::string CborError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + message_ + ")";
    case Kind::Syntax:
      // Every syntax error gets an offset from its factory, so the 0 here is only a fallback.
      return "Syntax(" + std::to_string(offset_.value_or(0)) + ")";
    case Kind::Semantic: {
      std::string out = "Semantic(";
      out += offset_ ? "Some(" + std::to_string(*offset_) + ")" : std::string("None");
      out += ", ";
      base::append_debug_str(out, message_);
      out += ")";
      return out;
    }
    case Kind::RecursionLimitExceeded:
      return "RecursionLimitExceeded";
    case Kind::Value:
      return "Value(" + base::debug_str(message_) + ")";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return {};
}

// ---------------------------------------------------------------- shared bytes

SharedBytes::SharedBytes(Bytes owned) {
  // An empty vector leaves the object in its default state with no buffer, so empty results hold
  // no allocation.
  if (owned.empty()) return;
  buffer_ = std::make_shared<Bytes>(std::move(owned));
  data_ = buffer_->data();
  size_ = buffer_->size();
  // The fresh buffer belongs to this object alone, so the bytes may be written through.
  writable_ = true;
}

SharedBytes::SharedBytes(std::shared_ptr<Bytes> buffer, size_t offset, size_t size)
    : SharedBytes(std::shared_ptr<const Bytes>(std::move(buffer)), offset, size) {
  // The mutable-buffer form reuses the const constructor to set the range and only adds the
  // writable mark.
  writable_ = true;
}

SharedBytes::SharedBytes(std::shared_ptr<const Bytes> buffer, size_t offset, size_t size)
    : buffer_(std::move(buffer)) {
  // offset and size are taken as given; read_shared_bytes keeps them inside the buffer by
  // computing them from a view into it.
  data_ = buffer_->data() + offset;
  size_ = size;
}

// The bytes belong to whatever keeper holds alive rather than to a Bytes buffer, so buffer_ stays
// empty and writable_ is not set.
SharedBytes::SharedBytes(std::shared_ptr<const void> keeper, std::span<const uint8_t> bytes)
    : keeper_(std::move(keeper)), data_(bytes.data()), size_(bytes.size()) {}

// ---------------------------------------------------------------- streams

tl::expected<void, std::string> VectorSink::write(const uint8_t* src, size_t n) {
  // Appends the bytes and never fails.
  out_.insert(out_.end(), src, src + n);
  return {};
}

tl::expected<void, std::string> SpanSink::write(const uint8_t* src, size_t n) {
  // A write larger than the space left fails before anything is copied or the cursor moves.
  if (n > left_) return tl::make_unexpected(std::string("more bytes than the buffer holds"));
  // Bytes that are already where they go (a buffer that holds its own
  // tail, see CapsuleBundle::take_bytes) are left as they are.
  if (n != 0 && src != at_) {
    // With no runner, a one-wide runner or fewer than two pieces of data, a single memcpy does the
    // copy; otherwise the copy is split into kPiece-sized jobs.
    if (runner_ == nullptr || runner_->width <= 1 || n < 2 * kPiece) {
      std::memcpy(at_, src, n);
    } else {
      uint8_t* to = at_;
      (*runner_)((n + kPiece - 1) / kPiece, [&](size_t k) {
        const size_t from = k * kPiece;
        std::memcpy(to + from, src + from, std::min(kPiece, n - from));
      });
    }
  }
  // The cursor advances even when the copy was skipped because the bytes were already in place.
  at_ += n;
  left_ -= n;
  return {};
}

FileSource::FileSource(std::FILE* f) : f_(f) {
  struct stat st;
  long at = std::ftell(f);
  // The remaining size is known only for a regular file whose position can be read and lies within
  // its size. Pipes and other streams leave left_ empty, which turns off skip and the
  // remaining-size checks that rely on it.
  if (at >= 0 && ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= at) {
    left_ = static_cast<uint64_t>(st.st_size - at);
  }
}

tl::expected<size_t, std::string> FileSource::read(uint8_t* dst, size_t n) {
  size_t got = std::fread(dst, 1, n, f_);
  // A short count with no stream error means end of file and is returned as it is; the reader
  // treats a zero count as unexpected end.
  if (got < n && std::ferror(f_)) return tl::make_unexpected(std::string(std::strerror(errno)));
  // The count is clamped so that left_ cannot wrap if the file grew after the constructor measured
  // it.
  if (left_) *left_ -= std::min<uint64_t>(*left_, got);
  return got;
}

bool FileSource::skip(uint64_t n) {
  // A skip is refused when the remaining size is unknown, too small or larger than off_t can hold;
  // the caller then reads the bytes instead.
  if (!left_ || n > *left_ || n > static_cast<uint64_t>(INT64_MAX)) return false;
  if (::fseeko(f_, static_cast<off_t>(n), SEEK_CUR) != 0) return false;
  *left_ -= n;
  return true;
}

tl::expected<void, std::string> FileSink::write(const uint8_t* src, size_t n) {
  // Zero-length writes never reach fwrite, and a short write is reported with errno's text.
  if (n > 0 && std::fwrite(src, 1, n, f_) != n) {
    return tl::make_unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

// ---------------------------------------------------------------- tokenizer

// Collects what libcbor's callbacks report about one item head.
struct TokenBuilder {
  using Kind = CborReader::TokenKind;
  // Each callback overwrites kind and the one field it needs; next_token copies all four fields
  // after a single head, and fields left unset keep these zero defaults.
  Kind kind = Kind::Break;
  uint64_t value = 0;
  double real = 0;
  bool flag = false;

  static TokenBuilder& of(void* ctx) { return *static_cast<TokenBuilder*>(ctx); }
  static void uint(void* c, uint64_t v) { of(c).kind = Kind::Unsigned, of(c).value = v; }
  static void u8(void* c, uint8_t v) { uint(c, v); }
  static void u16(void* c, uint16_t v) { uint(c, v); }
  static void u32(void* c, uint32_t v) { uint(c, v); }
  static void neg(void* c, uint64_t v) { of(c).kind = Kind::Negative, of(c).value = v; }
  static void n8(void* c, uint8_t v) { neg(c, v); }
  static void n16(void* c, uint16_t v) { neg(c, v); }
  static void n32(void* c, uint32_t v) { neg(c, v); }
  // Since only the head is passed in, libcbor fires this just for an empty string; next_token
  // works out longer lengths from the NEDATA result.
  static void bytes_def(void* c, cbor_data, size_t n) {
    of(c).kind = Kind::BytesDef, of(c).value = n;
  }
  static void bytes_indef(void* c) { of(c).kind = Kind::BytesIndef; }
  static void text_def(void* c, cbor_data, size_t n) {
    of(c).kind = Kind::TextDef, of(c).value = n;
  }
  static void text_indef(void* c) { of(c).kind = Kind::TextIndef; }
  static void array_def(void* c, size_t n) { of(c).kind = Kind::ArrayDef, of(c).value = n; }
  static void array_indef(void* c) { of(c).kind = Kind::ArrayIndef; }
  static void map_def(void* c, size_t n) { of(c).kind = Kind::MapDef, of(c).value = n; }
  static void map_indef(void* c) { of(c).kind = Kind::MapIndef; }
  static void tag(void* c, uint64_t v) { of(c).kind = Kind::Tag, of(c).value = v; }
  // Half and single precision both arrive here, because float2 is mapped to f4 in the table, and
  // are widened to double.
  static void f4(void* c, float v) { of(c).kind = Kind::Float, of(c).real = v; }
  static void f8(void* c, double v) { of(c).kind = Kind::Float, of(c).real = v; }
  static void undef(void* c) { of(c).kind = Kind::Undefined; }
  static void null(void* c) { of(c).kind = Kind::Null; }
  static void boolean(void* c, bool v) { of(c).kind = Kind::Bool, of(c).flag = v; }
  static void brk(void* c) { of(c).kind = Kind::Break; }

  static const cbor_callbacks callbacks;
};

// C++ requires these designators to follow the order in which cbor_callbacks declares its fields,
// so a new entry must go in its declared place.
const cbor_callbacks TokenBuilder::callbacks = {
    .uint8 = &TokenBuilder::u8,
    .uint16 = &TokenBuilder::u16,
    .uint32 = &TokenBuilder::u32,
    .uint64 = &TokenBuilder::uint,
    .negint64 = &TokenBuilder::neg,
    .negint32 = &TokenBuilder::n32,
    .negint16 = &TokenBuilder::n16,
    .negint8 = &TokenBuilder::n8,
    .byte_string_start = &TokenBuilder::bytes_indef,
    .byte_string = &TokenBuilder::bytes_def,
    .string = &TokenBuilder::text_def,
    .string_start = &TokenBuilder::text_indef,
    .indef_array_start = &TokenBuilder::array_indef,
    .array_start = &TokenBuilder::array_def,
    .indef_map_start = &TokenBuilder::map_indef,
    .map_start = &TokenBuilder::map_def,
    .tag = &TokenBuilder::tag,
    .float2 = &TokenBuilder::f4,
    .float4 = &TokenBuilder::f4,
    .float8 = &TokenBuilder::f8,
    .undefined = &TokenBuilder::undef,
    .null = &TokenBuilder::null,
    .boolean = &TokenBuilder::boolean,
    .indef_break = &TokenBuilder::brk,
};

// A plain span reader owns nothing, so read_shared_bytes falls back to copying for it.
CborReader::CborReader(std::span<const uint8_t> bytes) : mem_(bytes) {}
// A null buffer gives an empty input, whose first read fails as unexpected end.
CborReader::CborReader(std::shared_ptr<const Bytes> buffer)
    : mem_(buffer ? std::span<const uint8_t>(*buffer) : std::span<const uint8_t>()),
      shared_(std::move(buffer)) {}
// part must lie inside *buffer, because read_shared_bytes measures slice offsets from the buffer's
// start.
CborReader::CborReader(std::shared_ptr<const Bytes> buffer, std::span<const uint8_t> part)
    : mem_(part), shared_(std::move(buffer)) {}
// Keeping the buffer mutable lets read_shared_bytes hand out writable slices of it.
CborReader::CborReader(std::shared_ptr<Bytes> buffer)
    : mem_(buffer ? std::span<const uint8_t>(*buffer) : std::span<const uint8_t>()),
      shared_(buffer),
      writable_(std::move(buffer)) {}
CborReader::CborReader(std::span<const uint8_t> bytes, std::shared_ptr<const void> keeper)
    : mem_(bytes), keeper_(std::move(keeper)) {}
// Only a pointer is kept, so the source must outlive the reader.
CborReader::CborReader(ByteSource& source) : source_(&source) {}

// Loops because a source may return fewer bytes than asked for; a zero count means the input ended
// inside an item. Every byte read advances pos_, so the offsets in errors stay absolute.
CborResult<void> CborReader::fill(uint8_t* dst, size_t n) {
  while (n > 0) {
    auto got = source_->read(dst, n);
    if (!got) return tl::make_unexpected(CborError::io(base::debug_str(got.error())));
    if (*got == 0) return tl::make_unexpected(unexpected_end());
    dst += *got;
    n -= *got;
    pos_ += *got;
  }
  return {};
}

// A peeked token is handed back first, so peek_token followed by next_token reads each head only
// once.
CborResult<CborReader::Token> CborReader::next_token() {
  if (peeked_) {
    Token t = *peeked_;
    peeked_.reset();
    return t;
  }
  // The head is the initial byte plus 0, 1, 2, 4 or 8 argument bytes. Only
  // the head is handed to libcbor, so a string's payload stays in the input
  // until the caller asks for it.
  uint8_t head[9];
  const uint8_t* p;
  const uint64_t offset = pos_;
  // The low five bits give the argument size: 24 to 27 add 1, 2, 4 or 8 bytes, so 0x19 means a
  // 3-byte head. Every other value, including the indefinite marker 31, means the initial byte
  // stands alone.
  auto head_size = [](uint8_t initial) {
    const uint8_t ai = initial & 0x1F;
    return ai >= 24 && ai <= 27 ? 1 + (size_t{1} << (ai - 24)) : size_t{1};
  };
  size_t head_len;
  if (source_ == nullptr) {
    // Memory path: the whole head must lie inside mem_, and p points straight into it.
    if (pos_ >= mem_.size()) return tl::make_unexpected(unexpected_end());
    p = mem_.data() + pos_;
    head_len = head_size(p[0]);
    if (mem_.size() - pos_ < head_len) return tl::make_unexpected(unexpected_end());
    pos_ += head_len;
  } else if (auto window = source_->window(); !window.empty()) {
    // Take the head from the bytes the source already holds; read whatever
    // part of it lies beyond them.
    // The window stays valid until the next read or window call.
    head_len = head_size(window[0]);
    size_t have = std::min(window.size(), head_len);
    if (have == head_len) {
      p = window.data();
    } else {
      std::memcpy(head, window.data(), have);
      p = head;
    }
    // When p points into the window, no read happens before the decode below; when part of the
    // head is missing, p is the local copy that fill then completes.
    source_->consume(have);
    pos_ += have;
    if (have < head_len) {
      VLX_TRY(fill(head + have, head_len - have));
    }
  } else {
    // The source has nothing buffered, so the initial byte is read first to learn how many
    // argument bytes follow.
    VLX_TRY(fill(head, 1));
    head_len = head_size(head[0]);
    VLX_TRY(fill(head + 1, head_len - 1));
    p = head;
  }
  const uint8_t ai = p[0] & 0x1F;

  TokenBuilder b;
  // libcbor sees only the head, so it either finishes the item or reports that more data is
  // needed.
  cbor_decoder_result res = cbor_stream_decode(p, head_len, &TokenBuilder::callbacks, &b);
  Token t{};
  t.offset = offset;
  // Every head libcbor accepts in full becomes a token from the builder, stamped with the offset
  // of its first byte.
  if (res.status == CBOR_DECODER_FINISHED) {
    t.kind = b.kind;
    t.value = b.value;
    t.real = b.real;
    t.flag = b.flag;
    return t;
  }
  const uint8_t major = p[0] >> 5;
  if (res.status == CBOR_DECODER_NEDATA && (major == 2 || major == 3)) {
    // A definite string with a non-empty payload: its length is the head's
    // big-endian argument.
    uint64_t len = 0;
    // For example, 0x59 0x01 0x00 has argument size 25, a 3-byte head and length 256, while 0x45
    // has no argument bytes and takes its length 5 from its low bits.
    for (size_t i = 1; i < head_len; ++i) len = (len << 8) | p[i];
    if (head_len == 1) len = ai;
    t.kind = major == 2 ? TokenKind::BytesDef : TokenKind::TextDef;
    t.value = len;
    return t;
  }
  if (major == 6 && ai < 24) {
    // libcbor refuses the one-byte heads of tags 6 to 20, which are valid
    // CBOR; they are skipped like any other tag.
    t.kind = TokenKind::Tag;
    t.value = ai;
    return t;
  }
  // Any other head that libcbor does not finish is a syntax error at the head's offset.
  return tl::make_unexpected(CborError::syntax(offset));
}

// The token stays cached until next_token or a reset of peeked_ consumes it; while it is cached,
// pos_ is already past it.
CborResult<CborReader::Token> CborReader::peek_token() {
  if (!peeked_) {
    VLX_ASSIGN_OR_RETURN(peeked_, next_token());
  }
  return *peeked_;
}

// Skips any number of tags and returns an error from next_token unchanged.
CborResult<CborReader::Token> CborReader::next_untagged() {
  for (;;) {
    auto t = next_token();
    if (!t || t->kind != TokenKind::Tag) return t;
  }
}

CborResult<std::span<const uint8_t>> CborReader::payload_view(uint64_t length) {
  // Written as a subtraction so that a huge declared length cannot overflow pos_ + length; this
  // path serves memory readers only.
  if (mem_.size() - pos_ < length) return tl::make_unexpected(unexpected_end());
  auto view = mem_.subspan(pos_, length);
  pos_ += length;
  return view;
}

template <class Buffer>
CborResult<void> CborReader::read_payload(uint64_t length, Buffer& out) {
  // Memory input takes one bounds-checked view, reserves room for it and appends it.
  if (source_ == nullptr) {
    VLX_ASSIGN_OR_RETURN(auto view, payload_view(length));
    internal::reserve_bytes(out, view.size());
    out.insert(out.end(), view.begin(), view.end());
    return {};
  }
  if (auto window = source_->window(); length > 0 && window.size() >= length) {
    // Small payloads are usually at hand already: one copy, no zero fill.
    out.insert(out.end(), window.data(), window.data() + length);
    source_->consume(length);
    pos_ += length;
    return {};
  }
  // When the remaining size is known, a length beyond it fails before any allocation and a length
  // that fits is reserved in full; otherwise nothing is reserved up front.
  if (auto left = source_->remaining()) {
    if (length > *left) return tl::make_unexpected(unexpected_end());
    internal::reserve_bytes(out, length);
  }
  // Each round grows out by one chunk and fills it in place: a 2.5 MiB payload takes rounds of 1,
  // 1 and 0.5 MiB, and a zero length takes none.
  while (length > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, kStreamChunk));
    size_t old = out.size();
    out.resize(old + chunk);
    // Buffer may be a std::string or Bytes, hence the cast to a byte pointer.
    VLX_TRY(fill(reinterpret_cast<uint8_t*>(out.data()) + old, chunk));
    length -= chunk;
  }
  return {};
}

// Builds the standard mismatch message; a negative token of magnitude 4 read as text gives
// "invalid type: integer `-5`, expected string".
CborError CborReader::type_error(const Token& found, std::string_view expected) {
  std::string what;
  switch (found.kind) {
    case TokenKind::Unsigned:
      what = "integer `" + int_text(false, found.value) + "`";
      break;
    case TokenKind::Negative:
      what = "integer `" + int_text(true, found.value) + "`";
      break;
    case TokenKind::BytesDef:
    case TokenKind::BytesIndef:
      what = "bytes";
      break;
    case TokenKind::TextDef:
    case TokenKind::TextIndef:
      what = "string";
      break;
    case TokenKind::ArrayDef:
    case TokenKind::ArrayIndef:
      what = "sequence";
      break;
    case TokenKind::MapDef:
    case TokenKind::MapIndef:
      what = "map";
      break;
    case TokenKind::Bool:
      what = found.flag ? "boolean `true`" : "boolean `false`";
      break;
    case TokenKind::Null:
      what = "null";
      break;
    case TokenKind::Undefined:
      what = "undefined";
      break;
    case TokenKind::Float:
      what = "floating point";
      break;
    case TokenKind::Tag:
      what = "tag";
      break;
    case TokenKind::Break:
      // A stray break is malformed input rather than a wrong type, so it becomes a syntax error.
      return CborError::syntax(found.offset);
  }
  return CborError::semantic(found.offset,
                             "invalid type: " + what + ", expected " + std::string(expected));
}

// Caps nesting at kMaxDepth before a container is entered; on success, each container reader in
// this file follows enter with end_array after its last element.
CborResult<void> CborReader::enter(uint64_t offset) {
  if (depth_ >= kMaxDepth) return tl::make_unexpected(CborError::recursion_limit());
  ++depth_;
  return {};
}

// Reads the body of a string whose head is `head`: a definite payload, or
// the definite chunks of an indefinite string up to its break.
template <class Buffer>
CborResult<void> CborReader::read_string_body(const Token& head, bool text, Buffer& out) {
  const TokenKind def = text ? TokenKind::TextDef : TokenKind::BytesDef;
  if (head.kind == def) return read_payload(head.value, out);
  // An indefinite string's chunks must each be a definite string of the same major type; a nested
  // indefinite chunk, a tag or an item of the other kind fails as a syntax error at that chunk.
  // Byte chunks of 2 and 3 bytes followed by a break yield 5 bytes.
  for (;;) {
    VLX_ASSIGN_OR_RETURN(auto chunk, next_token());
    if (chunk.kind == TokenKind::Break) return {};
    if (chunk.kind != def) return tl::make_unexpected(CborError::syntax(chunk.offset));
    VLX_TRY(read_payload(chunk.value, out));
  }
}

// ---------------------------------------------------------------- fields

CborResult<void> CborReader::read_integer_parts(bool& negative, uint64_t& magnitude,
                                                uint64_t& offset) {
  // Tags other than 2 and 3 are passed over, and offset ends as that of the last token read, which
  // for a bignum is its tag.
  for (;;) {
    VLX_ASSIGN_OR_RETURN(auto t, next_token());
    offset = t.offset;
    if (t.kind == TokenKind::Unsigned || t.kind == TokenKind::Negative) {
      negative = t.kind == TokenKind::Negative;
      magnitude = t.value;
      return {};
    }
    if (t.kind != TokenKind::Tag) return tl::make_unexpected(type_error(t, "integer"));
    if (t.value != 2 && t.value != 3) continue;  // other tags are skipped
    // Bignum: a byte string holding the big-endian magnitude.
    VLX_ASSIGN_OR_RETURN(auto body, next_untagged());
    if (body.kind != TokenKind::BytesDef && body.kind != TokenKind::BytesIndef) {
      return tl::make_unexpected(type_error(body, "bytes"));
    }
    uint64_t v = 0;
    bool too_large = false;
    auto take = [&](std::span<const uint8_t> bytes) {
      for (uint8_t byte : bytes) {
        // A nonzero top byte before a shift means a ninth significant byte would be lost. Leading
        // zeros are therefore accepted: 00 01 00 gives 256, while nine bytes starting with 01 are
        // too large.
        if (v >> 56) too_large = true;
        v = (v << 8) | byte;
      }
    };
    // A definite body in memory is read through a view without copying; streams and indefinite
    // bodies are gathered into a temporary buffer.
    if (source_ == nullptr && body.kind == TokenKind::BytesDef) {
      VLX_ASSIGN_OR_RETURN(auto view, payload_view(body.value));
      take(view);
    } else {
      Bytes raw;
      VLX_TRY(read_string_body(body, false, raw));
      take(raw);
    }
    if (too_large) {
      return tl::make_unexpected(CborError::semantic(offset, "integer too large"));
    }
    // Tag 3 holds n for the value -1 - n, the same rule as a plain negative token, so the
    // magnitude passes through unchanged.
    negative = t.value == 3;
    magnitude = v;
    return {};
  }
}

CborResult<uint64_t> CborReader::read_uint(uint64_t max, std::string_view type_name) {
  bool negative = false;
  uint64_t magnitude = 0, offset = 0;
  VLX_TRY(read_integer_parts(negative, magnitude, offset));
  // Any negative value fails, and so does a magnitude above max: 300 read with max 255 and "u8"
  // gives "invalid value: integer `300`, expected u8".
  if (negative || magnitude > max) {
    return tl::make_unexpected(
        CborError::semantic(offset, "invalid value: integer `" + int_text(negative, magnitude) +
                                        "`, expected " + std::string(type_name)));
  }
  return magnitude;
}

CborResult<int64_t> CborReader::read_int(int64_t min, int64_t max, std::string_view type_name) {
  bool negative = false;
  uint64_t magnitude = 0, offset = 0;
  VLX_TRY(read_integer_parts(negative, magnitude, offset));
  // 128-bit arithmetic holds -1 - magnitude for every magnitude down to -2^64, so the range test
  // cannot overflow; magnitude 0 with the negative flag is -1.
  __int128 v = negative ? -1 - static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  if (v < min || v > max) {
    return tl::make_unexpected(
        CborError::semantic(offset, "invalid value: integer `" + int_text(negative, magnitude) +
                                        "`, expected " + std::string(type_name)));
  }
  return static_cast<int64_t>(v);
}

CborResult<bool> CborReader::read_bool() {
  VLX_ASSIGN_OR_RETURN(auto t, next_untagged());
  // Tags before the value are skipped, and anything other than a boolean is a type error.
  if (t.kind != TokenKind::Bool) return tl::make_unexpected(type_error(t, "bool"));
  return t.flag;
}

CborResult<std::string> CborReader::read_text() {
  VLX_ASSIGN_OR_RETURN(auto t, next_untagged());
  if (t.kind != TokenKind::TextDef && t.kind != TokenKind::TextIndef) {
    return tl::make_unexpected(type_error(t, "string"));
  }
  std::string out;
  VLX_TRY(read_string_body(t, true, out));
  // Validity is checked only after all chunks are joined, so a character split across chunks
  // passes; a failure is a syntax error at the string's head.
  if (!base::utf8::is_valid(out)) {
    return tl::make_unexpected(CborError::syntax(t.offset));
  }
  return out;
}

CborResult<Bytes> CborReader::read_bytes() {
  VLX_ASSIGN_OR_RETURN(auto t, next_untagged());
  Bytes out;
  // Besides byte strings, an array of integers from 0 to 255 is accepted: [1, 2, 3] yields three
  // bytes, while an element of 256 or a negative one fails with read_uint's message.
  if (t.kind == TokenKind::BytesDef || t.kind == TokenKind::BytesIndef) {
    VLX_TRY(read_string_body(t, false, out));
    return out;
  }
  if (t.kind != TokenKind::ArrayDef && t.kind != TokenKind::ArrayIndef) {
    return tl::make_unexpected(type_error(t, "bytes"));
  }
  VLX_TRY(enter(t.offset));
  ArrayHead head;
  if (t.kind == TokenKind::ArrayDef) head.count = t.value;
  for (;;) {
    VLX_ASSIGN_OR_RETURN(bool more, has_next(head));
    if (!more) break;
    VLX_ASSIGN_OR_RETURN(uint64_t b, read_uint(255, "u8"));
    out.push_back(static_cast<uint8_t>(b));
  }
  end_array();
  return out;
}

CborResult<SharedBytes> CborReader::read_shared_bytes() {
  // Zero-copy is possible only for memory input tied to a shared buffer or keeper. The token is
  // peeked rather than taken, so any other kind is left for read_bytes to read or reject.
  if (shared_ != nullptr || keeper_ != nullptr) {
    VLX_ASSIGN_OR_RETURN(auto t, peek_token());
    // Tags in front are skipped as by read_bytes.
    while (t.kind == TokenKind::Tag) {
      // Dropping the cached tag and peeking again consumes one tag per pass.
      peeked_.reset();
      VLX_ASSIGN_OR_RETURN(t, peek_token());
    }
    if (t.kind == TokenKind::BytesDef) {
      peeked_.reset();
      VLX_ASSIGN_OR_RETURN(auto view, payload_view(t.value));
      // The keeper keeps the whole input alive, so the slice can point straight into it.
      if (keeper_ != nullptr) return SharedBytes(keeper_, view);
      // The view lies inside *shared_, so its distance from the buffer start is the slice's
      // offset; with the mutable buffer the slice stays writable.
      const auto offset = static_cast<size_t>(view.data() - shared_->data());
      if (writable_) return SharedBytes(writable_, offset, view.size());
      return SharedBytes(shared_, offset, view.size());
    }
  }
  // Indefinite strings, byte arrays and readers with no shared owner end up with a copy.
  VLX_ASSIGN_OR_RETURN(Bytes owned, read_bytes());
  return SharedBytes(std::move(owned));
}

CborResult<std::variant<SharedBytes, CborReader::SkippedBytes>> CborReader::read_or_skip_bytes() {
  // Only a source reader can skip; memory readers go straight to read_shared_bytes.
  if (source_ != nullptr) {
    VLX_ASSIGN_OR_RETURN(auto t, peek_token());
    while (t.kind == TokenKind::Tag) {
      peeked_.reset();
      VLX_ASSIGN_OR_RETURN(t, peek_token());
    }
    // Bytes the source holds already are read as they are.
    if (t.kind == TokenKind::BytesDef && source_->window().empty()) {
      peeked_.reset();
      // Cut short: the failure reading it gives.
      if (auto left = source_->remaining(); left && t.value > *left) {
        return tl::make_unexpected(unexpected_end());
      }
      // SkippedBytes records the payload's starting position, in the reader's absolute offsets,
      // and its length.
      const uint64_t at = pos_;
      // Skipping fails for sources that cannot seek or do not know their remaining size; the
      // payload is then read into a buffer of its own.
      if (source_->skip(t.value)) {
        pos_ += t.value;
        return SkippedBytes{at, t.value};
      }
      Bytes owned;
      VLX_TRY(read_payload(t.value, owned));
      return SharedBytes(std::move(owned));
    }
  }
  // Also reached when the window already holds bytes or the item is not a definite byte string;
  // source readers have neither shared_ nor keeper_, so this copies through read_bytes.
  VLX_ASSIGN_OR_RETURN(SharedBytes bytes, read_shared_bytes());
  return bytes;
}

CborResult<CborReader::ArrayHead> CborReader::begin_array() {
  // A definite head in memory, untagged (as the writer gives every array:
  // a row, a cell record, a list of span tags), is read here; anything
  // else goes through the tokenizer, which reads such a head alike.
  if (source_ == nullptr && !peeked_) {
    // Works on a copy of the position, so a head that is not an array leaves pos_ untouched for
    // the tokenizer below.
    size_t at = static_cast<size_t>(pos_);
    PlainHead h;
    if (read_plain_head(mem_, at, h) && h.major == 4) {
      const uint64_t offset = pos_;
      pos_ = at;
      VLX_TRY(enter(offset));
      // The head comes back with a known count and no elements seen yet.
      return ArrayHead{h.arg, 0};
    }
  }
  // An indefinite array leaves count empty, and has_next then watches for the break.
  VLX_ASSIGN_OR_RETURN(auto t, next_untagged());
  ArrayHead head;
  if (t.kind == TokenKind::ArrayDef) {
    head.count = t.value;
  } else if (t.kind != TokenKind::ArrayIndef) {
    return tl::make_unexpected(type_error(t, "array"));
  }
  VLX_TRY(enter(t.offset));
  return head;
}

// The next element's head stays peeked for the caller's reader, and seen counts the elements
// handed out so far.
CborResult<bool> CborReader::has_next_indefinite(ArrayHead& head) {
  VLX_ASSIGN_OR_RETURN(auto t, peek_token());
  if (t.kind == TokenKind::Break) {
    peeked_.reset();
    head.count = head.seen;  // closed: later calls keep answering false
    return false;
  }
  ++head.seen;
  return true;
}

CborResult<void> CborReader::next_field(ArrayHead& head, uint64_t index,
                                        std::string_view expectation) {
  // The message gives index as the length found: asking for field 2 of a two-element array reports
  // "invalid length 2, expected ..."; no offset is known here.
  VLX_ASSIGN_OR_RETURN(bool more, has_next(head));
  if (!more) {
    return tl::make_unexpected(CborError::semantic(
        std::nullopt,
        "invalid length " + std::to_string(index) + ", expected " + std::string(expectation)));
  }
  return {};
}

CborResult<void> CborReader::finish_record(ArrayHead& head, uint64_t fields,
                                           std::string_view expectation) {
  // A definite array passes only when every element was read; any unread element fails with the
  // declared count, so a 4-element array read as a 3-field record reports "invalid length 4".
  if (head.count && *head.count == head.seen) return {};
  if (!head.count) {
    VLX_ASSIGN_OR_RETURN(bool more, has_next(head));
    if (!more) return {};
    // Count the surplus elements of the indefinite array for the message.
    for (;;) {
      // Each surplus element is read and dropped while has_next counts it, so when the break
      // arrives, count holds the full length reported below.
      VLX_ASSIGN_OR_RETURN(auto t, next_token());
      VLX_TRY(skip_item(t));
      VLX_ASSIGN_OR_RETURN(more, has_next(head));
      if (!more) break;
    }
  }
  return tl::make_unexpected(CborError::semantic(
      std::nullopt,
      "invalid length " + std::to_string(*head.count) + ", expected " + std::string(expectation)));
}

// Skipping builds the whole value and drops it, so it costs the item's memory and is bound by the
// same depth limit and UTF-8 checks.
CborResult<void> CborReader::skip_item(const Token& head) {
  VLX_TRY(value_from(head));
  return {};
}

CborResult<CborValue> CborReader::value_from(const Token& first) {
  Token t = first;
  // All tags in front of an item are dropped, and their numbers are not kept in the value.
  while (t.kind == TokenKind::Tag) {
    VLX_ASSIGN_OR_RETURN(t, next_token());
  }
  CborValue v;
  switch (t.kind) {
    case TokenKind::Unsigned:
      v.kind = CborValue::Kind::Unsigned;
      v.number = t.value;
      return v;
    case TokenKind::Negative:
      v.kind = CborValue::Kind::Negative;
      v.number = t.value;
      return v;
    case TokenKind::BytesDef:
    case TokenKind::BytesIndef:
      v.kind = CborValue::Kind::Bytes;
      VLX_TRY(read_string_body(t, false, v.bytes));
      return v;
    case TokenKind::TextDef:
    case TokenKind::TextIndef: {
      v.kind = CborValue::Kind::Text;
      VLX_TRY(read_string_body(t, true, v.text));
      if (!base::utf8::is_valid(v.text)) {
        return tl::make_unexpected(CborError::syntax(t.offset));
      }
      return v;
    }
    case TokenKind::ArrayDef:
    case TokenKind::ArrayIndef:
    case TokenKind::MapDef:
    case TokenKind::MapIndef: {
      const bool is_map = t.kind == TokenKind::MapDef || t.kind == TokenKind::MapIndef;
      v.kind = is_map ? CborValue::Kind::Map : CborValue::Kind::Array;
      VLX_TRY(enter(t.offset));
      ArrayHead head;
      if (t.kind == TokenKind::ArrayDef) head.count = t.value;
      // A definite map of n entries is 2n items; an overflowing count can
      // never be satisfied by real input and fails at the end of the bytes.
      if (t.kind == TokenKind::MapDef) {
        // For example, a definite map of 3 entries expects 6 items.
        head.count = t.value > UINT64_MAX / 2 ? UINT64_MAX : t.value * 2;
      }
      for (;;) {
        VLX_ASSIGN_OR_RETURN(bool more, has_next(head));
        if (!more) break;
        VLX_ASSIGN_OR_RETURN(auto n, next_token());
        VLX_ASSIGN_OR_RETURN(auto item, value_from(n));
        v.items.push_back(std::move(item));
      }
      // Only an indefinite map can end after a key; the error points at pos_ - 1, the break byte
      // just consumed.
      if (is_map && v.items.size() % 2 != 0) {
        return tl::make_unexpected(CborError::syntax(pos_ - 1));
      }
      end_array();
      return v;
    }
    case TokenKind::Bool:
      v.kind = CborValue::Kind::Bool;
      v.flag = t.flag;
      return v;
    case TokenKind::Null:
      v.kind = CborValue::Kind::Null;
      return v;
    case TokenKind::Undefined:
      v.kind = CborValue::Kind::Undefined;
      return v;
    case TokenKind::Float:
      v.kind = CborValue::Kind::Float;
      v.real = t.real;
      return v;
    case TokenKind::Tag:
    case TokenKind::Break:
      break;
  }
  // Reached only by a break, because tags were stripped above; a break outside an indefinite
  // container is a syntax error.
  return tl::make_unexpected(CborError::syntax(t.offset));
}

CborResult<CborValue> CborReader::read_value() {
  // Reads one complete item, nested containers included, after skipping any leading tags.
  VLX_ASSIGN_OR_RETURN(auto t, next_token());
  return value_from(t);
}

// Keys must be text strings, and a repeated key keeps its last value; the map's entry count is
// used as is, so has_next is asked once per key-value pair.
CborResult<std::map<std::string, CborValue>> CborReader::read_text_map() {
  VLX_ASSIGN_OR_RETURN(auto t, next_untagged());
  if (t.kind != TokenKind::MapDef && t.kind != TokenKind::MapIndef) {
    return tl::make_unexpected(type_error(t, "map"));
  }
  VLX_TRY(enter(t.offset));
  ArrayHead head;
  if (t.kind == TokenKind::MapDef) head.count = t.value;
  std::map<std::string, CborValue> out;
  for (;;) {
    VLX_ASSIGN_OR_RETURN(bool more, has_next(head));
    if (!more) break;
    VLX_ASSIGN_OR_RETURN(auto key, read_text());
    VLX_ASSIGN_OR_RETURN(auto value, read_value());
    out.insert_or_assign(std::move(key), std::move(value));
  }
  end_array();
  return out;
}

// ---------------------------------------------------------------- writer

CborResult<void> CborWriter::sink_write(const uint8_t* p, size_t n) {
  // A sink failure becomes an Io error that carries the sink's message, debug-quoted.
  auto r = sink_.write(p, n);
  if (!r) return tl::make_unexpected(CborError::io(base::debug_str(r.error())));
  return {};
}

CborResult<void> CborWriter::flush() {
  size_t n = used_;
  // used_ is cleared before the write, so after a failed write the buffered bytes are dropped
  // rather than sent again by a later flush.
  used_ = 0;
  return n == 0 ? CborResult<void>{} : sink_write(buf_.data(), n);
}

CborResult<void> CborWriter::put_slow(const uint8_t* p, size_t n) {
  VLX_TRY(flush());
  // With a 1024-byte buffer, a payload of 512 bytes or more goes straight to the sink after the
  // flush, while a smaller one is copied into the now empty buffer, where it always fits.
  if (n >= buf_.size() / 2) return sink_write(p, n);  // large payloads go straight through
  std::memcpy(buf_.data(), p, n);
  used_ = n;
  return {};
}

CborResult<void> CborWriter::put_head_slow(unsigned major, uint64_t v) {
  VLX_TRY(flush());
  return put_head(major, v);  // the buffer is empty now
}

CborResult<void> CborWriter::write_int(int64_t v) {
  if (v >= 0) return write_uint(static_cast<uint64_t>(v));
  // A negative v is written with major type 1 as -1 - v: -1 becomes 0, -500 becomes 499, and
  // INT64_MIN maps to INT64_MAX without overflow.
  return put_head(1, static_cast<uint64_t>(-1 - v));
}

CborResult<void> CborWriter::write_bool(bool v) {
  // 0xF4 and 0xF5 are the CBOR simple values false and true, each a complete one-byte item.
  const uint8_t simple = v ? 0xF5 : 0xF4;
  return put(&simple, 1);
}

}  // namespace virelantix::capsule
