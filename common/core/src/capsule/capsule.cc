#include "capsule/capsule.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/debug_str.h"
#include "base/pages.h"
#include "base/try.h"
#include "capsule/aead.h"
#include "capsule/cells_internal.h"
#include "capsule/compress.h"
#include "capsule/evp_gcm.h"
#include "capsule/record_io.h"

namespace virelantix::capsule {

using internal::CipherCtx;
using internal::kInner2;
using internal::kInner4;

namespace {

// The one text for every failure of the cipher; it must not reveal which
// check failed.
constexpr std::string_view kCipherFailure = "AEAD cipher failure";
constexpr std::string_view kKeyLength = "Invalid key length for AES-256 GCM";
constexpr std::string_view kSizeMismatch = "encoded size mismatch";

// What sealing and unsealing need besides their input and output, kept per
// thread and reused from capsule to capsule: the cipher context. A scratch
// is leased for one seal or unseal and wiped when it is handed back (the
// context reset, which cleanses its key schedule), so nothing of one
// capsule outlives its call. A lease taken while the thread's scratch is
// out gets a scratch of its own.
struct Scratch {
  CipherCtx ctx;
  bool leased = false;
};

class ScratchLease {
 public:
  ScratchLease() {
    if (thread_scratch_.leased) {
      own_ = std::make_unique<Scratch>();
      scratch_ = own_.get();
    }
    scratch_->leased = true;
    if (!scratch_->ctx) scratch_->ctx.reset(EVP_CIPHER_CTX_new());
  }
  ~ScratchLease() {
    if (scratch_->ctx) EVP_CIPHER_CTX_reset(scratch_->ctx.get());
    scratch_->leased = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  EVP_CIPHER_CTX* ctx() const { return scratch_->ctx.get(); }

 private:
  static thread_local Scratch thread_scratch_;
  Scratch* scratch_ = &thread_scratch_;
  std::unique_ptr<Scratch> own_;
};

thread_local Scratch ScratchLease::thread_scratch_;

// AES-256-GCM fed chunk by chunk, in either direction; the subclasses add
// the tag step. The key schedule lives only in the context, which OpenSSL
// cleanses when the lease resets it.
class GcmCipher {
 public:
  // `in` and `out` may be the same buffer.
  bool update(const uint8_t* in, size_t n, uint8_t* out) {
    return internal::cipher_update(ctx_, in, n, out);
  }

 protected:
  // The context comes from the lease, which outlives the cipher.
  explicit GcmCipher(const ScratchLease& lease) : ctx_(lease.ctx()) {}

  bool start(std::span<const uint8_t> key, const uint8_t* nonce, bool encrypt) {
    return ctx_ != nullptr && internal::gcm_init(ctx_, key, nonce, encrypt);
  }

  EVP_CIPHER_CTX* ctx_;
};

// `finish` writes the tag.
class GcmEncryptor : public GcmCipher {
 public:
  explicit GcmEncryptor(const ScratchLease& lease) : GcmCipher(lease) {}
  bool init(std::span<const uint8_t> key, const uint8_t* nonce) { return start(key, nonce, true); }
  bool finish(uint8_t* tag) { return internal::gcm_get_tag(ctx_, tag); }
};

// Where a seal writes: a byte vector reserved at the sealed size and sized
// as the seal goes (each step's zero fill just before the cipher writes
// it, while it is in cache), or the caller's memory of exactly the
// sealed size, which the seal fills in the same order.
class SealBuffer {
 public:
  explicit SealBuffer(std::shared_ptr<Bytes> vector) : vector_(std::move(vector)) {}
  explicit SealBuffer(std::span<uint8_t> memory) : memory_(memory) {}

  uint8_t* data() { return vector_ ? vector_->data() : memory_.data(); }
  size_t size() const { return vector_ ? vector_->size() : size_; }
  // Moves the end of what is written to `n`, within the reservation.
  void resize(size_t n) {
    if (vector_) {
      vector_->resize(n);
    } else {
      size_ = n;
    }
  }
  // The sealed capsule of what was written: `room` bytes kept free before
  // the nonce, then the nonce, `n` bytes of body and the tag. The caller's
  // memory is viewed, not copied.
  SealedCapsule sealed(size_t room, uint64_t n, const CapsuleHeader& header) {
    SealedCapsule out;
    const size_t length = kNonceSize + n + kTagSize;
    if (vector_) {
      out.ciphertext = SharedBytes(std::move(vector_), room, length);
    } else {
      out.ciphertext = SharedBytes(nullptr, std::span<const uint8_t>(memory_.data(), length));
    }
    out.header = header;
    return out;
  }

 private:
  std::shared_ptr<Bytes> vector_;
  std::span<uint8_t> memory_;
  size_t size_ = 0;
};

// Encrypts what the CBOR writer produces straight into the sealed buffer,
// so the body's encoding never exists in clear and each cell's bytes are
// read once, by the cipher. The buffer was reserved for the exact encoded
// size; the sink refuses to grow it further (the size computation and the
// writer disagree), which would otherwise reallocate it.
class EncryptingSink final : public ByteSink {
 public:
  EncryptingSink(GcmEncryptor& cipher, SealBuffer& out, size_t limit)
      : cipher_(cipher), out_(out), limit_(limit) {}

  tl::expected<void, std::string> write(const uint8_t* src, size_t n) override {
    if (cipher_failed_) return tl::make_unexpected(std::string(kCipherFailure));
    if (n > limit_ - out_.size()) return tl::make_unexpected(std::string(kSizeMismatch));
    // The buffer grows step by step so that the zero fill of a step is
    // still in cache when the cipher overwrites it.
    while (n > 0) {
      const size_t k = std::min(n, kStep);
      const size_t at = out_.size();
      out_.resize(at + k);
      if (!cipher_.update(src, k, out_.data() + at)) {
        cipher_failed_ = true;
        return tl::make_unexpected(std::string(kCipherFailure));
      }
      src += k;
      n -= k;
    }
    return {};
  }

  bool cipher_failed() const { return cipher_failed_; }

 private:
  static constexpr size_t kStep = 256 * 1024;
  GcmEncryptor& cipher_;
  SealBuffer& out_;
  size_t limit_;
  bool cipher_failed_ = false;
};

// `finish` checks the tag.
class GcmDecryptor : public GcmCipher {
 public:
  explicit GcmDecryptor(const ScratchLease& lease) : GcmCipher(lease) {}
  bool init(std::span<const uint8_t> key, const uint8_t* nonce) { return start(key, nonce, false); }
  bool finish(const uint8_t* tag) {
    uint8_t tag_copy[kTagSize];
    uint8_t none[kTagSize];
    int out_len = 0;
    std::memcpy(tag_copy, tag, kTagSize);
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy) == 1 &&
           EVP_DecryptFinal_ex(ctx_, none, &out_len) == 1;
  }
};

// The checks before encrypting `n` plaintext bytes, in the order their
// failures are reported.
CapsuleResult<void> check_encrypt(uint64_t n, std::span<const uint8_t> key) {
  if (n >= MAX_PLAINTEXT_LEN) {
    return tl::make_unexpected(CapsuleError(CapsuleError::Kind::EncryptionError,
                                            "Plaintext exceeds maximum encryption size"));
  }
  if (key.size() != kKeySize) {
    return tl::make_unexpected(
        CapsuleError(CapsuleError::Kind::EncryptionError, std::string(kKeyLength)));
  }
  return {};
}

tl::unexpected<CapsuleError> encrypt_failure() {
  return tl::make_unexpected(CapsuleError(CapsuleError::Kind::EncryptionError,
                                          "failed to encrypt: " + std::string(kCipherFailure)));
}

tl::unexpected<CapsuleError> size_mismatch() {
  return tl::make_unexpected(
      CapsuleError(CapsuleError::Kind::CBOREncodeError,
                   CborError::io(base::debug_str(kSizeMismatch)).to_string()));
}

SealedCapsule sealed_from(Bytes buf, size_t room, uint64_t n, const CapsuleHeader& header) {
  return SealBuffer(std::make_shared<Bytes>(std::move(buf))).sealed(room, n, header);
}

// Sealed capsules smaller than this take a buffer of their own size
// rather than a kept one (at least 1 MiB): many of them may be held at
// once (the capsules of a per-row write), and their pages cost little.
constexpr uint64_t kKeptSealMin = uint64_t{1} << 20;

// The buffer a seal writes into, for `room` free bytes, the nonce, `n`
// bytes of body and the tag, holding the first two: the caller's memory
// `into` when given (no room then), which must be of that size exactly;
// else, for a capsule of kKeptSealMin or more, a kept buffer
// (kept_buffer), whose pages are resident when the capsule before it was
// let go of since.
CapsuleResult<SealBuffer> sealed_buffer(size_t room, const Nonce& nonce, uint64_t n,
                                        std::span<uint8_t> into) {
  const uint64_t size = room + kNonceSize + n + kTagSize;
  if (!into.empty()) {
    if (room != 0 || into.size() != size) return size_mismatch();
    SealBuffer buf(into);
    std::copy(nonce.begin(), nonce.end(), buf.data());
    buf.resize(kNonceSize);
    return buf;
  }
  std::shared_ptr<Bytes> held = size < kKeptSealMin ? std::make_shared<Bytes>() : kept_buffer(size);
  held->clear();
  internal::reserve_bytes(*held, size);
  held->resize(room);
  held->insert(held->end(), nonce.begin(), nonce.end());
  return SealBuffer(std::move(held));
}

// The checks before decrypting a sealed buffer of `n` bytes (nonce, body,
// tag), in the order their failures are reported.
tl::expected<void, std::string> check_decrypt(size_t n, std::span<const uint8_t> key) {
  if (n < kNonceSize) return tl::make_unexpected(std::string(kCipherFailure));
  if (key.size() != kKeySize) return tl::make_unexpected(std::string(kKeyLength));
  if (n < kNonceSize + kTagSize) return tl::make_unexpected(std::string(kCipherFailure));
  return {};
}

void clamp_spans(CellTable& cells, size_t cell) {
  const uint64_t len = cells.data(cell).size();
  for (auto& span : cells.spans(cell)) {
    if (len == 0) {
      span.start = 0;
      span.end = 0;
      continue;
    }
    // CellSpan is packed: its members are read into values here, never
    // bound to the references std::min and std::max take (a misaligned
    // reference is undefined behaviour).
    const uint64_t start = span.start;
    const uint64_t end = span.end;
    span.start = std::min(start, len - 1);
    span.end = std::max(std::min(end, len), std::min(start, len - 1));
  }
}

// Tables of this many cells and more are clamped in slices on a runner.
constexpr size_t kClampSliceMin = size_t{1} << 16;

// ---- sealing and opening in stretches (capsule/aead.h)

// Bodies from this size on are sealed and opened in stretches when the
// runner is wider than one thread; smaller ones are not worth the set-up.
constexpr uint64_t kStretchedMin = uint64_t{1} << 20;
// A stretch is at least this long, and a runner of width w gets up to 4w
// stretches, so that a thread that starts late still finds work.
constexpr uint64_t kStretchMin = uint64_t{256} << 10;

bool stretched(const Runner& runner, uint64_t n) {
  return runner.width > 1 && runner.run && n >= kStretchedMin;
}

size_t stretch_count(const Runner& runner, uint64_t n) {
  return static_cast<size_t>(std::clamp<uint64_t>(n / kStretchMin, 1, uint64_t{runner.width} * 4));
}

// A seal's stretches are also at most about this long: the sealed buffer
// grows with the stretches under way, and the rows a consuming seal
// hands back end at the first one that has not ended.
constexpr uint64_t kSealStretchMax = uint64_t{1} << 20;

size_t seal_stretch_count(const Runner& runner, uint64_t n) {
  return std::max(stretch_count(runner, n), static_cast<size_t>(n / kSealStretchMax));
}


uint64_t row_size(const CellTable& cells, size_t r) {
  uint64_t n = cbor_head_size(cells.row_width(r));
  for (size_t c = cells.row_begin(r); c < cells.row_end(r); ++c) {
    n += encoded_element_size(cells, c);
  }
  return n;
}

// Writes row r: row_size(cells, r) bytes.
CborResult<void> write_row(CborWriter& w, const CellTable& cells, size_t r) {
  VLX_TRY(w.write_array(cells.row_width(r)));
  for (size_t c = cells.row_begin(r); c < cells.row_end(r); ++c) {
    VLX_TRY(write_element(w, cells, c));
  }
  return {};
}

size_t body_rows(const CapsuleBody& v) { return v.source ? v.source->rows() : v.cells.rows(); }

// The encoding of a source's row: that of write_row for the table the same
// cells make (write_element's records).
uint64_t source_row_size(const TagList& tags, const SourceRow& row) {
  uint64_t n = cbor_head_size(row.cells.size());
  for (const SourceRow::Cell& cell : row.cells) {
    n += 1 + cbor_string_size(cell.data.size()) + cbor_head_size(cell.spans.size());
    for (const CellSpan& s : cell.spans) {
      n += 1 + tags.encoded(s.tag).size() + cbor_head_size(s.start) + cbor_head_size(s.end);
    }
  }
  return n;
}

CborResult<void> write_source_row(CborWriter& w, const TagList& tags, const SourceRow& row) {
  VLX_TRY(w.write_array(row.cells.size()));
  for (const SourceRow::Cell& cell : row.cells) {
    VLX_TRY(w.write_element_head(cell.data, cell.spans.size()));
    for (const CellSpan& s : cell.spans) {
      VLX_TRY(w.write_span_record(tags.encoded(s.tag), s.start, s.end));
    }
  }
  return {};
}

// The rows of a body as one pass over them reads them: from its table, or
// from its source, whose row is fetched once for its size and its writing
// (one cursor per thread).
class BodyRows {
 public:
  explicit BodyRows(const CapsuleBody& body)
      : body_(body), sizes_(body.source ? body.source->row_sizes() : std::span<const uint64_t>()) {}
  size_t rows() const { return body_rows(body_); }
  uint64_t size(size_t r) {
    if (!body_.source) return row_size(body_.cells, r);
    if (!sizes_.empty()) return sizes_[r];
    load(r);
    return source_row_size(body_.source->tags(), row_);
  }
  CborResult<void> write(CborWriter& w, size_t r) {
    if (!body_.source) return write_row(w, body_.cells, r);
    if (!sizes_.empty() && loaded_ != r) {
      VLX_ASSIGN_OR_RETURN(uint8_t* const out, w.room(sizes_[r]));
      if (out != nullptr && body_.source->encode_row(r, out, row_)) {
        w.advance(sizes_[r]);
        return {};
      }
    }
    load(r);
    return write_source_row(w, body_.source->tags(), row_);
  }

 private:
  void load(size_t r) {
    if (loaded_ == r) return;
    body_.source->row(r, row_);
    loaded_ = r;
  }
  const CapsuleBody& body_;
  std::span<const uint64_t> sizes_;
  SourceRow row_;
  size_t loaded_ = SIZE_MAX;
};

// A body's encoding up to its first row: the array head, capsule tags,
// columns and the rows list's head; body_head_size(v) bytes.
CborResult<void> write_body_head(CborWriter& w, const CapsuleBody& v) {
  VLX_TRY(w.write_array(4));
  VLX_TRY(internal::write_record_list(w, v.capsule_tags));
  VLX_TRY(internal::write_record_list(w, v.columns));
  return w.write_array(body_rows(v));
}

uint64_t body_head_size(const CapsuleBody& v) {
  return 1 + internal::list_size(v.capsule_tags) + internal::list_size(v.columns) +
         cbor_head_size(body_rows(v));
}

}  // namespace

// Where the parts of a body's encoding lie, known before any is written:
//   [0, head)                 array head, capsule tags, columns, rows' head
//   [group_at[g], group_at[g+1])  rows [group_row[g], group_row[g+1])
//   [group_at.back(), size)   hooks
struct BodyLayout {
  uint64_t head = 0;
  std::vector<size_t> group_row;
  std::vector<uint64_t> group_at;
  uint64_t size = 0;
};

// The sizes size_for_seal found for a body, and the body's counts then: a
// seal uses them only while the body still has those counts and is sealed
// the same way (in stretches or in one pass).
struct Capsule::Sizing {
  // What tells a body's rows apart: their counts, and where they are held
  // (the source, or the table's first cell's bytes), which moving the
  // capsule keeps.
  struct Rows {
    size_t rows = 0;
    uint64_t cells = 0, data_bytes = 0, spans = 0;
    const void* held = nullptr;
    bool operator==(const Rows&) const = default;
  };
  static Rows rows_of(const CapsuleBody& body) {
    if (body.source) {
      return {body.source->rows(), body.source->cells(), body.source->data_bytes(), 0,
              body.source.get()};
    }
    const CellTable& t = body.cells;
    return {t.rows(), t.cells(), t.data_bytes(), t.all_spans().size(),
            t.cells() == 0 ? nullptr : static_cast<const void*>(t.data(0).data())};
  }

  Rows rows;
  bool stretched = false;
  uint64_t size = 0;  // the body's encoding
  BodyLayout layout;  // when stretched
};

namespace {

// The rows' sizes are summed in groups on the runner.
BodyLayout body_layout(const CapsuleBody& body, const Runner& runner) {
  const size_t rows = body_rows(body);
  BodyLayout layout;
  layout.head = body_head_size(body);
  const size_t groups = std::min<size_t>(rows, runner.width * 16);
  layout.group_row.resize(groups + 1);
  for (size_t g = 1; g <= groups; ++g) layout.group_row[g] = rows * g / groups;
  std::vector<uint64_t> sizes(groups);
  runner(groups, [&](size_t g) {
    BodyRows cursor(body);
    uint64_t n = 0;
    for (size_t r = layout.group_row[g]; r < layout.group_row[g + 1]; ++r) n += cursor.size(r);
    sizes[g] = n;
  });
  layout.group_at.resize(groups + 1);
  uint64_t at = layout.head;
  for (size_t g = 0; g < groups; ++g) {
    layout.group_at[g] = at;
    at += sizes[g];
  }
  layout.group_at[groups] = at;
  layout.size = at + internal::list_size(body.hooks);
  return layout;
}

// Takes the encoding of a body from some item boundary on and keeps only
// the bytes of the stretch [lo, hi), writing them in place and sealing them
// as they are completed, a few pieces at a time while they are in cache.
class StretchSink final : public ByteSink {
 public:
  StretchSink(uint8_t* body, uint64_t lo, uint64_t hi, GcmStretch& stretch)
      : body_(body), lo_(lo), hi_(hi), sealed_(lo), stretch_(stretch) {}

  // The encoding's offset of the first byte this sink will be given.
  void begin(uint64_t at) { pos_ = at; }

  tl::expected<void, std::string> write(const uint8_t* src, size_t n) override {
    if (failed_) return tl::make_unexpected(std::string(kCipherFailure));
    const uint64_t a = std::max(pos_, lo_);
    const uint64_t b = std::min(pos_ + n, hi_);
    if (a < b) std::memcpy(body_ + a, src + (a - pos_), static_cast<size_t>(b - a));
    pos_ += n;
    const uint64_t done = std::min(pos_, hi_);
    if (done > sealed_ && done - sealed_ >= kSealStep) {
      const uint64_t m = (done - sealed_) & ~uint64_t{15};
      if (!seal_to(sealed_ + m)) return tl::make_unexpected(std::string(kCipherFailure));
    }
    return {};
  }

  // The offset of the next byte expected.
  uint64_t pos() const { return pos_; }
  // Seals what is left; false when the cipher failed.
  bool finish() { return !failed_ && seal_to(hi_); }
  bool cipher_failed() const { return failed_; }

 private:
  static constexpr uint64_t kSealStep = 128 * 1024;

  bool seal_to(uint64_t end) {
    uint8_t* p = body_ + sealed_;
    if (!stretch_.seal(p, p, static_cast<size_t>(end - sealed_))) {
      failed_ = true;
      return false;
    }
    sealed_ = end;
    return true;
  }

  uint8_t* body_;
  uint64_t lo_, hi_;
  uint64_t pos_ = 0;
  uint64_t sealed_;
  GcmStretch& stretch_;
  bool failed_ = false;
};

// How one stretch of a seal ended.
struct StretchOutcome {
  enum class Kind { Ok, Cipher, Encode, SizeMismatch } kind = Kind::Ok;
  std::string encode_error;
};

// Where the encoding of a stretch that begins at byte `lo` of a body
// starts: at the body's start when `lo` lies in its head, else at the row
// that holds `lo` (the rows' end when `lo` lies in the hooks), whose first
// byte is at `pos`.
struct StretchStart {
  bool head = false;
  size_t row = 0;
  uint64_t pos = 0;
};

StretchStart stretch_start(const CapsuleBody& body, const BodyLayout& layout, uint64_t lo) {
  BodyRows cursor(body);
  if (lo < layout.head) return {true, 0, 0};
  const size_t groups = layout.group_row.size() - 1;
  if (lo >= layout.group_at[groups]) return {false, cursor.rows(), layout.group_at[groups]};
  // The last group that starts at or before lo, then its rows up to the one
  // that holds lo.
  const auto after =
      std::upper_bound(layout.group_at.begin(), layout.group_at.begin() + groups, lo);
  const size_t g = static_cast<size_t>(after - layout.group_at.begin()) - 1;
  size_t r = layout.group_row[g];
  uint64_t pos = layout.group_at[g];
  for (uint64_t size; pos + (size = cursor.size(r)) <= lo; ++r) pos += size;
  return {false, r, pos};
}

// Encodes the stretch [lo, hi) of `body` (laid out as `layout`) into
// `out` (the body's first byte) and seals it with `stretch`, started at
// `lo`. Allocates nothing unless encoding fails. Encoding starts at the item
// boundary `start` before `lo`, and reads no row before it.
StretchOutcome seal_stretch(const CapsuleBody& body, const BodyLayout& layout,
                            const StretchStart& start, GcmStretch& stretch, uint8_t* out,
                            uint64_t lo, uint64_t hi, GcmPartial& partial) {
  using Kind = StretchOutcome::Kind;
  BodyRows cursor(body);
  const size_t rows = cursor.rows();
  StretchSink sink(out, lo, hi, stretch);
  CborWriter w(sink);
  uint64_t pos = 0;
  auto encode = [&]() -> CborResult<void> {
    size_t r = start.row;
    sink.begin(start.pos);
    pos = start.pos;
    if (start.head) {
      VLX_TRY(write_body_head(w, body));
      pos = layout.head;
    }
    for (; r < rows && pos < hi; ++r) {
      VLX_TRY(cursor.write(w, r));
      pos += cursor.size(r);
    }
    if (r == rows && pos < hi) {
      VLX_TRY(internal::write_record_list(w, body.hooks));
      pos = layout.size;
    }
    return w.flush();
  };
  if (auto r = encode(); !r) {
    if (sink.cipher_failed()) return {Kind::Cipher, {}};
    return {Kind::Encode, r.error().to_string()};
  }
  // The writer and the sizes agree on every byte up to the stretch's end.
  if (sink.pos() != pos || pos < hi) return {Kind::SizeMismatch, {}};
  if (!sink.finish() || !stretch.finish(partial)) return {Kind::Cipher, {}};
  return {};
}

// Writes a body record, calling after_row(r) once row r is written (its
// bytes handed to the writer, which copies them).
template <class AfterRow>
CborResult<void> write_body(CborWriter& w, const CapsuleBody& v, AfterRow&& after_row) {
  VLX_TRY(write_body_head(w, v));
  BodyRows cursor(v);
  for (size_t r = 0, rows = cursor.rows(); r < rows; ++r) {
    VLX_TRY(cursor.write(w, r));
    after_row(r);
  }
  return internal::write_record_list(w, v.hooks);
}

// A consuming seal hands the memory of the rows it has encoded back every
// time this many more sealed bytes are written (the table's memory goes
// back in aligned blocks of this size, see CellTable::release_rows_before).
constexpr uint64_t kReleaseStep = base::kHugePageSize;

}  // namespace

// ---------------------------------------------------------------- cipher

CapsuleResult<Bytes> encrypt_aes_gcm_256(std::span<const uint8_t> key, const Nonce& nonce,
                                         std::span<const uint8_t> plaintext) {
  VLX_TRY(check_encrypt(plaintext.size(), key));
  // The cipher reads the plaintext where it is and writes the sealed bytes
  // once, into a buffer of their final size.
  const size_t n = plaintext.size();
  Bytes out(kNonceSize + n + kTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  ScratchLease lease;
  GcmEncryptor cipher(lease);
  if (!cipher.init(key, nonce.data()) ||
      !cipher.update(plaintext.data(), n, out.data() + kNonceSize) ||
      !cipher.finish(out.data() + kNonceSize + n)) {
    return encrypt_failure();
  }
  return out;
}

tl::expected<Bytes, std::string> decrypt_aes_gcm_256(std::span<const uint8_t> key,
                                                     std::span<const uint8_t> sealed) {
  VLX_TRY(check_decrypt(sealed.size(), key));
  const size_t n = sealed.size() - kNonceSize - kTagSize;
  Bytes plain(n);
  ScratchLease lease;
  GcmDecryptor cipher(lease);
  if (!cipher.init(key, sealed.data()) ||
      !cipher.update(sealed.data() + kNonceSize, n, plain.data()) ||
      !cipher.finish(sealed.data() + kNonceSize + n)) {
    OPENSSL_cleanse(plain.data(), plain.size());  // unauthenticated
    return tl::make_unexpected(std::string(kCipherFailure));
  }
  return plain;
}

// ---------------------------------------------------------------- capsules

Capsule Capsule::create(Bytes encrypted_dek, uint64_t kek_id, std::string domain_id,
                        std::string capsule_id, std::vector<Column> columns, CellTable cells,
                        std::vector<HookInfo> hooks, const Runner& runner) {
  // Each cell's spans are its own: slices of cells are clamped side by side.
  const size_t n = cells.cells();
  const size_t slices = n >= kClampSliceMin ? runner.width * 4 : 1;
  runner(slices, [&](size_t k) {
    for (size_t i = n * k / slices; i < n * (k + 1) / slices; ++i) clamp_spans(cells, i);
  });
  Capsule c;
  c.header =
      CapsuleHeader{std::move(encrypted_dek), kek_id, std::move(domain_id), std::move(capsule_id)};
  c.body.columns = std::move(columns);
  c.body.cells = std::move(cells);
  c.body.hooks = std::move(hooks);
  return c;
}

Capsule Capsule::create(Bytes encrypted_dek, uint64_t kek_id, std::string domain_id,
                        std::string capsule_id, std::vector<Column> columns,
                        const std::vector<std::vector<DataElement>>& rows,
                        std::vector<HookInfo> hooks) {
  return create(std::move(encrypted_dek), kek_id, std::move(domain_id), std::move(capsule_id),
                std::move(columns), CellTable::from_rows(rows), std::move(hooks));
}

Capsule Capsule::create(Bytes encrypted_dek, uint64_t kek_id, std::string domain_id,
                        std::string capsule_id, std::vector<Column> columns,
                        std::shared_ptr<const RowSource> source, std::vector<HookInfo> hooks) {
  Capsule c;
  c.header =
      CapsuleHeader{std::move(encrypted_dek), kek_id, std::move(domain_id), std::move(capsule_id)};
  c.body.columns = std::move(columns);
  c.body.source = std::move(source);
  c.body.hooks = std::move(hooks);
  return c;
}

CellTable table_of(const RowSource& source) {
  CellTable out;
  // Source ids to this table's, interned at first use.
  std::vector<uint32_t> ids(source.tags().size(), UINT32_MAX);
  SourceRow row;
  for (size_t r = 0; r < source.rows(); ++r) {
    source.row(r, row);
    out.begin_row();
    for (const SourceRow::Cell& cell : row.cells) {
      out.add_cell(cell.data);
      for (const CellSpan& s : cell.spans) {
        if (ids[s.tag] == UINT32_MAX) ids[s.tag] = out.tags().intern(source.tags()[s.tag]);
        out.add_span(ids[s.tag], s.start, s.end);
      }
    }
  }
  return out;
}

bool Capsule::sealed_in_stretches(const Runner& runner) const {
  // Each cell's encoding takes at least 3 bytes besides its data.
  if (body.source) return stretched(runner, body.source->data_bytes() + 3 * body.source->cells());
  return stretched(runner, body.cells.data_bytes() + 3 * body.cells.cells());
}

uint64_t Capsule::sealed_size(const Runner& runner) const {
  const uint64_t n =
      sealed_in_stretches(runner) ? body_layout(body, runner).size : encoded_size(body);
  return kNonceSize + n + kTagSize;
}

uint64_t Capsule::size_for_seal(const Runner& runner) {
  auto sizing = std::make_shared<Sizing>();
  sizing->rows = Sizing::rows_of(body);
  sizing->stretched = sealed_in_stretches(runner);
  if (sizing->stretched) {
    sizing->layout = body_layout(body, runner);
    sizing->size = sizing->layout.size;
  } else {
    sizing->size = encoded_size(body);
  }
  sizing_ = sizing;
  return kNonceSize + sizing->size + kTagSize;
}

const Capsule::Sizing* Capsule::sizing_for(bool stretched) const {
  if (sizing_ == nullptr || sizing_->stretched != stretched ||
      !(sizing_->rows == Sizing::rows_of(body))) {
    return nullptr;
  }
  return sizing_.get();
}

CapsuleResult<SealedCapsule> Capsule::seal(std::span<const uint8_t> key, const Nonce& nonce,
                                           size_t room, const Runner& runner,
                                           Compression compression) const {
  return seal_rows(key, nonce, room, runner, nullptr, compression, {});
}

CapsuleResult<SealedCapsule> Capsule::seal_consuming(std::span<const uint8_t> key,
                                                     const Nonce& nonce, size_t room,
                                                     const Runner& runner, Compression compression,
                                                     std::span<uint8_t> into) {
  // A table that is sealed whole is held twice at the seal's end otherwise:
  // once in clear (the capsule) and once sealed. Its rows are read once, in
  // order (the one pass) or in stretches of rows that each read only their
  // own rows from where they start (found before any stretch runs), and
  // nothing reads them once they are encoded: the writer copies each cell's
  // bytes as it is written. So the memory of the rows before the first
  // that is still to be encoded goes back to the kernel as the seal
  // advances, and the peak is the sealed bytes plus what is not yet
  // encoded. Only this table's own arrays go back, never a buffer its cells
  // view (others may hold it).
  // A source's rows are its owner's: they are let go whole afterwards.
  auto sealed =
      seal_rows(key, nonce, room, runner, body.source ? nullptr : &body.cells, compression, into);
  body.cells = CellTable();
  body.source.reset();
  sizing_.reset();
  return sealed;
}

CapsuleResult<SealedCapsule> Capsule::seal_rows(std::span<const uint8_t> key, const Nonce& nonce,
                                                size_t room, const Runner& runner,
                                                CellTable* release, Compression compression,
                                                std::span<uint8_t> into) const {
  if (compression == Compression::Zstd) {
    if (!into.empty()) return size_mismatch();  // its length is known only once it is sealed
    return seal_compressed(key, nonce, room, runner, release);
  }
  if (sealed_in_stretches(runner)) return seal_stretched(key, nonce, room, runner, release, into);
  // The body is encoded and encrypted in one pass straight into the buffer
  // that becomes the ciphertext (nonce || body || tag), reserved once at its
  // final size: a large body exists once in clear (the capsule) and once
  // sealed, never more.
  const Sizing* sized = sizing_for(false);
  const uint64_t n = sized != nullptr ? sized->size : encoded_size(body);
  VLX_TRY(check_encrypt(n, key));
  VLX_ASSIGN_OR_RETURN(SealBuffer buf, sealed_buffer(room, nonce, n, into));
  ScratchLease lease;
  GcmEncryptor cipher(lease);
  if (!cipher.init(key, nonce.data())) return encrypt_failure();
  EncryptingSink sink(cipher, buf, room + kNonceSize + n);
  CborWriter w(sink);
  size_t released_at = buf.size();
  auto after_row = [&](size_t r) {
    if (release != nullptr && buf.size() - released_at >= kReleaseStep) {
      release->release_rows_before(r + 1);
      released_at = buf.size();
    }
  };
  if (auto r = write_body(w, body, after_row).and_then([&] { return w.flush(); }); !r) {
    if (sink.cipher_failed()) return encrypt_failure();
    return tl::make_unexpected(
        CapsuleError(CapsuleError::Kind::CBOREncodeError, r.error().to_string()));
  }
  if (buf.size() != room + kNonceSize + n) {
    return size_mismatch();
  }
  buf.resize(room + kNonceSize + n + kTagSize);  // the tag, within the reservation
  if (!cipher.finish(buf.data() + room + kNonceSize + n)) return encrypt_failure();
  return buf.sealed(room, n, header);
}

CapsuleResult<SealedCapsule> Capsule::seal_stretched(std::span<const uint8_t> key,
                                                     const Nonce& nonce, size_t room,
                                                     const Runner& runner, CellTable* release,
                                                     std::span<uint8_t> into) const {
  // The same buffer and bytes as the one-pass seal. The rows' encoded sizes
  // place every row before anything is written, and the row where each
  // stretch starts is found; then each stretch encodes its own part of the
  // body into place and seals it while it is in cache, and the stretches'
  // partial tags give the tag.
  const Sizing* sized = sizing_for(true);
  const BodyLayout computed = sized != nullptr ? BodyLayout() : body_layout(body, runner);
  const BodyLayout& layout = sized != nullptr ? sized->layout : computed;
  const uint64_t n = layout.size;
  VLX_TRY(check_encrypt(n, key));
  const std::vector<uint64_t> bounds = gcm_stretch_bounds(n, seal_stretch_count(runner, n));
  const size_t count = bounds.size() - 1;
  std::vector<StretchStart> starts(count);
  runner(count, [&](size_t i) { starts[i] = stretch_start(body, layout, bounds[i]); });
  VLX_ASSIGN_OR_RETURN(SealBuffer buf, sealed_buffer(room, nonce, n, into));
  uint8_t* out = buf.data() + room + kNonceSize;
  std::vector<GcmPartial> partials(count);
  std::vector<StretchOutcome> outcomes(count);
  // The stretches' key schedules are set up here: the threads that run them
  // allocate nothing.
  std::unique_ptr<GcmStretch[]> stretches(new GcmStretch[count]);
  for (size_t i = 0; i < count; ++i) {
    if (!stretches[i].start(key, nonce.data(), bounds[i])) return encrypt_failure();
  }
  // The buffer grows with the stretches taken, not ahead of them: a stretch
  // faults in the pages of its own part on its thread (where pages are
  // costly, several threads fault faster than one), then the buffer's size
  // is moved over it, in order and under the lock (the vector zero fills
  // what it grows by: resident memory by then, as a rule). No stretch
  // writes before its part is within the size, and growing within the
  // reservation moves nothing.
  // A consuming seal hands back the rows before the first stretch that has
  // not ended (stretches are taken in order, so that one is near): under
  // the lock, as each call reads the table where the last one stopped.
  std::mutex mutex;
  std::vector<char> ended(count, 0);
  size_t first_open = 0;
  runner(count, [&](size_t i) {
    const uint64_t lo = bounds[i], hi = bounds[i + 1];
    base::populate_pages(out + lo, static_cast<size_t>(hi - lo));
    {
      std::lock_guard lock(mutex);
      const size_t to = static_cast<size_t>(room + kNonceSize + hi);
      if (buf.size() < to) buf.resize(to);
    }
    outcomes[i] = seal_stretch(body, layout, starts[i], stretches[i], out, lo, hi, partials[i]);
    if (release == nullptr) return;
    std::lock_guard lock(mutex);
    ended[i] = 1;
    const size_t before = first_open;
    while (first_open < count && ended[first_open]) ++first_open;
    if (first_open != before) {
      release->release_rows_before(first_open < count ? starts[first_open].row : body.cells.rows());
    }
  });
  buf.resize(room + kNonceSize + n + kTagSize);
  // The first stretch that failed speaks, as the one pass would.
  for (const StretchOutcome& o : outcomes) {
    switch (o.kind) {
      case StretchOutcome::Kind::Ok:
        continue;
      case StretchOutcome::Kind::Cipher:
        return encrypt_failure();
      case StretchOutcome::Kind::Encode:
        return tl::make_unexpected(
            CapsuleError(CapsuleError::Kind::CBOREncodeError, o.encode_error));
      case StretchOutcome::Kind::SizeMismatch:
        return size_mismatch();
    }
  }
  if (!gcm_tag(key, nonce.data(), {}, partials, out + n)) return encrypt_failure();
  return buf.sealed(room, n, header);
}

CapsuleResult<SealedCapsule> Capsule::seal_compressed(std::span<const uint8_t> key,
                                                      const Nonce& nonce, size_t room,
                                                      const Runner& runner,
                                                      CellTable* release) const {
  // The body is encoded whole (its rows handed back as they are encoded),
  // compressed in frames side by side, and the compressed form is then
  // encrypted where it lies. The clear encoding is dropped once compressed.
  const uint64_t n = encoded_size(body);
  VLX_TRY(check_encrypt(n, key));
  Bytes encoding;
  internal::reserve_bytes(encoding, n);
  {
    VectorSink sink(encoding);
    CborWriter w(sink);
    size_t released_at = 0;
    auto after_row = [&](size_t r) {
      if (release != nullptr && encoding.size() - released_at >= kReleaseStep) {
        release->release_rows_before(r + 1);
        released_at = encoding.size();
      }
    };
    if (auto r = write_body(w, body, after_row).and_then([&] { return w.flush(); }); !r) {
      return tl::make_unexpected(
          CapsuleError(CapsuleError::Kind::CBOREncodeError, r.error().to_string()));
    }
  }
  if (encoding.size() != n) return size_mismatch();
  auto compressed = compress_body(encoding, room + kNonceSize, runner);
  Bytes().swap(encoding);
  if (!compressed) {
    return tl::make_unexpected(
        CapsuleError(CapsuleError::Kind::EncryptionError, std::move(compressed.error())));
  }
  Bytes buf = std::move(*compressed);
  const uint64_t m = buf.size() - room - kNonceSize;
  VLX_TRY(check_encrypt(m, key));
  std::copy(nonce.begin(), nonce.end(), buf.begin() + static_cast<std::ptrdiff_t>(room));
  uint8_t* plain = buf.data() + room + kNonceSize;
  ScratchLease lease;
  GcmEncryptor cipher(lease);
  if (!cipher.init(key, nonce.data()) || !cipher.update(plain, m, plain)) {
    return encrypt_failure();
  }
  buf.resize(room + kNonceSize + m + kTagSize);
  if (!cipher.finish(buf.data() + room + kNonceSize + m)) return encrypt_failure();
  return sealed_from(std::move(buf), room, m, header);
}

CapsuleResult<Capsule> SealedCapsule::unseal(std::span<const uint8_t> key, std::string open_token,
                                             bool disable_read_logging,
                                             const Runner& runner) const {
  return open(key, std::move(open_token), disable_read_logging, false, runner);
}

CapsuleResult<Capsule> SealedCapsule::unseal_in_place(std::span<const uint8_t> key,
                                                      std::string open_token,
                                                      bool disable_read_logging,
                                                      const Runner& runner) {
  return open(key, std::move(open_token), disable_read_logging, ciphertext.writable(), runner);
}

namespace {

// A decrypted body: the bytes the cells of the opened capsule view, and
// what keeps them alive.
struct OpenedBody {
  std::shared_ptr<const Bytes> owner;
  std::span<uint8_t> bytes;  // writable: in place, given up by its holder
};

tl::unexpected<CapsuleError> cipher_failure() {
  return tl::make_unexpected(
      CapsuleError(CapsuleError::Kind::DecryptionError, std::string(kCipherFailure)));
}

// A large body, decrypted in stretches on the runner, each checked into the
// one tag before any byte is decoded. None when the tag does not hold; the
// stretches written are zeroed then.
std::optional<OpenedBody> decrypt_in_stretches(const SharedBytes& ciphertext,
                                               std::span<const uint8_t> key, size_t n,
                                               bool in_place, const Runner& runner) {
  const uint8_t* sealed = ciphertext.data() + kNonceSize;
  OpenedBody opened;
  uint8_t* out;
  if (in_place) {
    out = const_cast<uint8_t*>(sealed);  // writable (SharedBytes::writable)
    opened.owner = ciphertext.buffer();
  } else {
    auto plain = std::make_shared<Bytes>();
    size_for_stretches(*plain, n, runner);
    out = plain->data();
    opened.owner = std::move(plain);
  }
  // A failed open leaves `out` zeroed.
  if (!gcm_open(key, ciphertext.data(), {}, std::span(sealed, n + kTagSize), std::span(out, n),
                runner, stretch_count(runner, n))) {
    return std::nullopt;
  }
  opened.bytes = std::span<uint8_t>(out, n);
  return opened;
}

// A body decrypted on this thread. In place, the body takes the
// ciphertext's own bytes; otherwise a new buffer grows step by step, so
// that the zero fill of a step is still in cache when the cipher
// overwrites it. None when the cipher fails or the tag does not hold.
std::optional<OpenedBody> decrypt_whole(const SharedBytes& ciphertext, std::span<const uint8_t> key,
                                        size_t n, bool in_place) {
  // Counter mode decrypts whether or not the tag then holds: when it does
  // not (or the cipher fails midway), what was written is unauthenticated
  // plaintext, wiped before the failure is returned. In place that is the
  // bundle's own buffer, which its holder keeps.
  uint8_t* written = nullptr;
  size_t written_size = 0;
  auto refuse = [&]() -> std::optional<OpenedBody> {
    if (written != nullptr) OPENSSL_cleanse(written, written_size);
    return std::nullopt;
  };
  const uint8_t* sealed = ciphertext.data() + kNonceSize;
  ScratchLease lease;
  GcmDecryptor cipher(lease);
  if (!cipher.init(key, ciphertext.data())) return std::nullopt;
  OpenedBody opened;
  if (in_place) {
    // The ciphertext's buffer is writable (SharedBytes::writable): its one
    // holder gave it up for this.
    auto* out = const_cast<uint8_t*>(sealed);
    written = out;
    written_size = n;
    if (!cipher.update(sealed, n, out)) return refuse();
    opened.owner = ciphertext.buffer();
    opened.bytes = std::span<uint8_t>(out, n);
  } else {
    auto plain = std::make_shared<Bytes>();
    internal::reserve_bytes(*plain, n);
    constexpr size_t kStep = 256 * 1024;
    for (size_t done = 0; done < n;) {
      const size_t k = std::min(n - done, kStep);
      plain->resize(done + k);
      written = plain->data();
      written_size = plain->size();
      if (!cipher.update(sealed + done, k, plain->data() + done)) return refuse();
      done += k;
    }
    opened.bytes = *plain;
    opened.owner = std::move(plain);
  }
  if (!cipher.finish(sealed + n)) return refuse();
  return opened;
}

// Decrypts the body of `ciphertext` (n bytes) into `out`, in stretches on
// the runner when it is wide enough, checking the tag; false when the
// cipher fails or the tag does not hold, with whatever was written wiped.
bool decrypt_to(std::span<const uint8_t> ciphertext, std::span<const uint8_t> key, size_t n,
                uint8_t* out, const Runner& runner) {
  const uint8_t* sealed = ciphertext.data() + kNonceSize;
  if (stretched(runner, n)) {
    // A failed open leaves `out` zeroed.
    return gcm_open(key, ciphertext.data(), {}, std::span(sealed, n + kTagSize),
                    std::span(out, n), runner, stretch_count(runner, n))
        .has_value();
  }
  ScratchLease lease;
  GcmDecryptor cipher(lease);
  if (!cipher.init(key, ciphertext.data())) return false;
  if (!cipher.update(sealed, n, out) || !cipher.finish(sealed + n)) {
    OPENSSL_cleanse(out, n);
    return false;
  }
  return true;
}

// A compressed body is replaced by its decompressed bytes.
CapsuleResult<void> decompress_opened(OpenedBody& opened, const Runner& runner) {
  if (!is_compressed_body(opened.bytes)) return {};
  auto plain = decompress_body(opened.bytes, runner);
  if (!plain) {
    return tl::make_unexpected(
        CapsuleError(CapsuleError::Kind::CBORDecodeError, "compressed body: " + plain.error()));
  }
  opened.bytes = std::span<uint8_t>(plain.value()->data(), plain.value()->size());
  opened.owner = std::move(*plain);
  return {};
}

}  // namespace

CapsuleResult<Capsule> SealedCapsule::open(std::span<const uint8_t> key, std::string open_token,
                                           bool disable_read_logging, bool in_place,
                                           const Runner& runner) const {
  if (auto ok = check_decrypt(ciphertext.size(), key); !ok) {
    return tl::make_unexpected(CapsuleError(CapsuleError::Kind::DecryptionError, ok.error()));
  }
  const size_t n = ciphertext.size() - kNonceSize - kTagSize;
  // The body is decrypted once, into the buffer that the cells of the
  // opened capsule then view, and decoded only after the tag has been
  // checked: damaged input always reads as a decryption failure, and no
  // unauthenticated byte is ever parsed.
  std::optional<OpenedBody> opened =
      stretched(runner, n) ? decrypt_in_stretches(ciphertext, key, n, in_place, runner)
                           : decrypt_whole(ciphertext, key, n, in_place);
  if (!opened) return cipher_failure();
  VLX_TRY(decompress_opened(*opened, runner));
  const std::span<uint8_t> body = opened->bytes;
  CborReader r(std::move(opened->owner), body);
  Capsule c;
  if (auto read = read_record(r, c.body, runner); !read) {
    return tl::make_unexpected(
        CapsuleError(CapsuleError::Kind::CBORDecodeError, read.error().to_string()));
  }
  // The stored form around the cells (their heads and span-tag records)
  // is not read again: the cells' bytes are packed and the rest of the
  // body is handed back.
  c.body.cells.pack_views(body, runner);
  c.body.open_token = std::move(open_token);
  c.body.disable_read_logging = disable_read_logging;
  c.header = header;
  return c;
}

namespace {
// The decrypted body decompressed when it is, and decoded.
CapsuleResult<CapsuleBody> decode_opened(OpenedBody opened, const Runner& runner, bool pack);
}  // namespace

CapsuleResult<CapsuleBody> unseal_into(std::span<const uint8_t> ciphertext,
                                       std::span<const uint8_t> key,
                                       const std::shared_ptr<Bytes>& plain,
                                       const Runner& runner, bool pack) {
  VLX_ASSIGN_OR_RETURN(PlainBody body, decrypt_into(ciphertext, key, plain, runner));
  return decode_opened(OpenedBody{std::move(body.owner), body.bytes}, runner, pack);
}

void size_for_stretches(Bytes& buf, size_t n, const Runner& runner) {
  internal::reserve_bytes(buf, n);
  const size_t slices = runner.width * 4;
  runner(slices, [&](size_t i) {
    const size_t lo = n * i / slices;
    base::populate_pages(buf.data() + lo, n * (i + 1) / slices - lo);
  });
  buf.resize(n);
}

void ready_plain_buffer(uint64_t sealed_size, Bytes& plain, const Runner& runner) {
  if (sealed_size < kNonceSize + kTagSize) return;
  const uint64_t n = sealed_size - kNonceSize - kTagSize;
  if (plain.size() < n && stretched(runner, n)) {
    plain.clear();
    size_for_stretches(plain, static_cast<size_t>(n), runner);
  }
}

CapsuleResult<PlainBody> decrypt_into(std::span<const uint8_t> ciphertext,
                                      std::span<const uint8_t> key,
                                      const std::shared_ptr<Bytes>& plain,
                                      const Runner& runner) {
  auto done = [&](OpenedBody opened) -> CapsuleResult<PlainBody> {
    VLX_TRY(decompress_opened(opened, runner));
    return PlainBody{std::move(opened.owner), opened.bytes};
  };
  if (auto ok = check_decrypt(ciphertext.size(), key); !ok) {
    return tl::make_unexpected(CapsuleError(CapsuleError::Kind::DecryptionError, ok.error()));
  }
  const size_t n = ciphertext.size() - kNonceSize - kTagSize;
  // A ciphertext read into `plain` itself is decrypted where it lies.
  if (ciphertext.data() == plain->data()) {
    uint8_t* body = plain->data() + kNonceSize;
    if (!decrypt_to(ciphertext, key, n, body, runner)) return cipher_failure();
    return done(OpenedBody{plain, std::span<uint8_t>(body, n)});
  }
  // Grown only: the pages a buffer already holds are reused as they are.
  if (plain->size() < n && stretched(runner, n)) {
    plain->clear();
    size_for_stretches(*plain, n, runner);
  }
  if (plain->size() < n) {
    // Grown step by step as it is decrypted, so that the zero fill of a
    // step is still in cache when the cipher overwrites it.
    internal::reserve_bytes(*plain, n - plain->size());
    const uint8_t* sealed = ciphertext.data() + kNonceSize;
    ScratchLease lease;
    GcmDecryptor cipher(lease);
    bool ok = cipher.init(key, ciphertext.data());
    constexpr size_t kStep = 256 * 1024;
    for (size_t done = 0; ok && done < n;) {
      const size_t k = std::min(n - done, kStep);
      if (plain->size() < done + k) plain->resize(done + k);
      ok = cipher.update(sealed + done, k, plain->data() + done);
      done += k;
    }
    if (!ok || !cipher.finish(sealed + n)) {
      OPENSSL_cleanse(plain->data(), std::min(n, plain->size()));
      return cipher_failure();
    }
  } else if (!decrypt_to(ciphertext, key, n, plain->data(), runner)) {
    return cipher_failure();
  }
  return done(OpenedBody{plain, std::span<uint8_t>(plain->data(), n)});
}

CapsuleResult<PlainBody> decrypt_filled(uint64_t sealed_size, const SealedFill& fill,
                                        std::span<const uint8_t> key,
                                        const std::shared_ptr<Bytes>& plain, const Runner& runner) {
  if (auto ok = check_decrypt(sealed_size, key); !ok) {
    return tl::make_unexpected(CapsuleError(CapsuleError::Kind::DecryptionError, ok.error()));
  }
  const size_t n = sealed_size - kNonceSize - kTagSize;
  // The failure of the piece nearest the start, as a read from the start
  // would meet it.
  std::mutex mutex;
  uint64_t failed_at = UINT64_MAX;
  std::optional<CapsuleError> failure;
  auto read = [&](uint8_t* to, uint64_t lo, uint64_t hi) {
    auto got = fill(to, lo, hi);
    if (got) return true;
    std::lock_guard lock(mutex);
    if (lo < failed_at) {
      failed_at = lo;
      failure = std::move(got.error());
    }
    return false;
  };
  Bytes& buffer = *plain;
  auto refused = [&]() -> tl::unexpected<CapsuleError> {
    if (failure) return tl::make_unexpected(std::move(*failure));
    return cipher_failure();
  };
  // A failure outside the cipher's own open leaves no plaintext behind
  // either, not even one the buffer held before.
  auto refused_wiped = [&]() {
    OPENSSL_cleanse(buffer.data(), std::min(n, buffer.size()));
    return refused();
  };
  uint8_t nonce[kNonceSize];
  if (!read(nonce, 0, kNonceSize)) return refused_wiped();
  // The tag is read before the stretches of a stretched open, and after
  // the body on one thread.
  const size_t whole = n + kTagSize;
  const uint64_t tag_at = kNonceSize + n;
  if (stretched(runner, n)) {
    if (buffer.size() < whole) {
      buffer.clear();
      size_for_stretches(buffer, whole, runner);
    }
    uint8_t* const out = buffer.data();
    if (!read(out + n, tag_at, sealed_size)) return refused_wiped();
    const GcmFill pieces = [&](uint64_t at, size_t len) {
      return read(out + at, kNonceSize + at, kNonceSize + at + len);
    };
    // A failed open leaves the body's bytes zeroed.
    if (!gcm_open(key, nonce, {}, std::span<const uint8_t>(out, whole), std::span(out, n), runner,
                  stretch_count(runner, n), pieces)) {
      return refused();
    }
  } else {
    // Grown a piece at a time when it must grow, so that the zero fill of
    // a piece is still in cache when the piece is read over it.
    if (buffer.size() < whole) internal::reserve_bytes(buffer, whole - buffer.size());
    ScratchLease lease;
    GcmDecryptor cipher(lease);
    bool ok = cipher.init(key, nonce);
    for (size_t done = 0; ok && done < n;) {
      const size_t k = std::min(n - done, kGcmFillPiece);
      if (buffer.size() < done + k) buffer.resize(done + k);
      ok = read(buffer.data() + done, kNonceSize + done, kNonceSize + done + k) &&
           cipher.update(buffer.data() + done, k, buffer.data() + done);
      done += k;
    }
    if (ok) {
      if (buffer.size() < whole) buffer.resize(whole);
      ok = read(buffer.data() + n, tag_at, sealed_size) && cipher.finish(buffer.data() + n);
    }
    if (!ok) return refused_wiped();
  }
  OpenedBody opened{plain, std::span<uint8_t>(buffer.data(), n)};
  VLX_TRY(decompress_opened(opened, runner));
  return PlainBody{std::move(opened.owner), opened.bytes};
}

namespace {

CapsuleResult<CapsuleBody> decode_opened(OpenedBody opened, const Runner& runner, bool pack) {
  VLX_TRY(decompress_opened(opened, runner));
  const std::span<uint8_t> body = opened.bytes;
  CborReader r(std::move(opened.owner), body);
  CapsuleBody out;
  if (auto read = read_record(r, out, runner); !read) {
    return tl::make_unexpected(
        CapsuleError(CapsuleError::Kind::CBORDecodeError, read.error().to_string()));
  }
  if (pack) out.cells.pack_views(body, runner);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- codecs

CborResult<void> write_record(CborWriter& w, const HookInfo& v) {
  VLX_TRY(w.write_array(2));
  VLX_TRY(w.write_text(v.hook));
  return w.write_text(v.version);
}

uint64_t encoded_size(const HookInfo& v) {
  return 1 + cbor_string_size(v.hook.size()) + cbor_string_size(v.version.size());
}

CborResult<void> read_record(CborReader& r, HookInfo& v) {
  return r.read_record(2, kInner2, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner2));
    VLX_ASSIGN_OR_RETURN(v.hook, r.read_text());
    VLX_TRY(r.next_field(head, 1, kInner2));
    VLX_ASSIGN_OR_RETURN(v.version, r.read_text());
    return {};
  });
}

CborResult<void> write_record(CborWriter& w, const CapsuleHeader& v) {
  VLX_TRY(w.write_array(4));
  VLX_TRY(w.write_bytes(v.encrypted_dek));
  VLX_TRY(w.write_uint(v.kek_id));
  VLX_TRY(serialize_domain_id(v.domain_id, w));
  return serialize_capsule_id(v.capsule_id, w);
}

CborResult<void> read_record(CborReader& r, CapsuleHeader& v) {
  return r.read_record(4, kInner4, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner4));
    VLX_ASSIGN_OR_RETURN(v.encrypted_dek, r.read_bytes());
    VLX_TRY(r.next_field(head, 1, kInner4));
    VLX_ASSIGN_OR_RETURN(v.kek_id, r.read_uint(UINT64_MAX, "u64"));
    VLX_TRY(r.next_field(head, 2, kInner4));
    VLX_ASSIGN_OR_RETURN(v.domain_id, deserialize_domain_id(r));
    VLX_TRY(r.next_field(head, 3, kInner4));
    VLX_ASSIGN_OR_RETURN(v.capsule_id, deserialize_capsule_id(r));
    return {};
  });
}

CborResult<void> write_record(CborWriter& w, const CapsuleBody& v) {
  return write_body(w, v, [](size_t) {});
}

uint64_t encoded_size(const CapsuleBody& v) {
  uint64_t n = body_head_size(v) + internal::list_size(v.hooks);
  BodyRows cursor(v);
  for (size_t r = 0, rows = cursor.rows(); r < rows; ++r) n += cursor.size(r);
  return n;
}

namespace {

// A run of whole rows of a body's rows list, decoded on its own: its bytes
// [begin, end) within the list's bytes and its numbers of rows, cells and
// span tags (for reserving).
struct RowChunk {
  size_t begin = 0, end = 0;
  size_t rows = 0, cells = 0, spans = 0;
};

// Cuts a rows list into chunks of whole rows of about `target` bytes, one
// chunk per call, by a scan of item heads only: a cell's byte string is
// skipped by its length, and a span tag's tag that repeats one of the last
// few at the same place in a cell is passed by a comparison of bytes. Every
// row and cell must be a plain item (definite lengths, no tags); anything
// else ends the scan as failed, and the one-pass reader takes the list (and
// says what is wrong with it). Each step consumes a byte at least, so no
// declared count makes the scan longer than the bytes.
class RowSplitter {
 public:
  RowSplitter(std::span<const uint8_t> rows, size_t target) : rows_(rows), target_(target) {}

  // Reads the list's head; false when it is not a plain array.
  bool start() {
    PlainHead h;
    if (!read_plain_head(rows_, at_, h) || h.major != 4) return false;
    left_ = h.arg;
    return true;
  }
  // The next chunk; nothing once the list has ended or the scan failed.
  std::optional<RowChunk> next() {
    if (failed_ || left_ == 0) return std::nullopt;
    RowChunk chunk{at_, at_};
    while (left_ > 0) {
      if (!scan_row(chunk)) return fail();
      --left_;
      if (chunk.end - chunk.begin >= target_) break;
    }
    return chunk;
  }

  // The rows from `begin` (a row's first byte) up to `end`, which must be
  // where one of them ends (or `begin` itself); false otherwise. Rows from
  // an item boundary end only at item boundaries: a region that ends
  // exactly at `end` proves `end` a row boundary.
  bool scan_to(size_t begin, size_t end, RowChunk& chunk) {
    at_ = begin;
    chunk = RowChunk{begin, begin};
    while (at_ < end) {
      if (!scan_row(chunk)) return false;
    }
    return at_ == end;
  }
  // `rows` rows from `begin`; false when they are not there.
  bool scan_count(size_t begin, uint64_t rows, RowChunk& chunk) {
    at_ = begin;
    chunk = RowChunk{begin, begin};
    for (uint64_t k = 0; k < rows; ++k) {
      if (!scan_row(chunk)) return false;
    }
    return true;
  }

  // The first offset in [from, limit) where a few rows in the form the
  // writer gives follow one another, the first of them not empty: most
  // likely a row's first byte. A guess only; scan_to proves it. Nothing when
  // there is none, or when the search reads more heads than its budget.
  std::optional<size_t> find_row_start(size_t from, size_t limit) {
    strict_ = true;
    budget_ = kSearchBudget;
    std::optional<size_t> found;
    for (size_t p = from; p < limit && budget_ > 0; ++p) {
      at_ = p;
      RowChunk chunk{p, p};
      bool ok = true;
      for (int k = 0; k < kSearchRows && ok; ++k) {
        ok = scan_row(chunk) && (k > 0 || chunk.cells > 0);
      }
      if (ok) {
        found = p;
        break;
      }
    }
    strict_ = false;
    return found;
  }

  // Places the scan at `at` (a row's first byte), then scans the rows
  // there one by one into `chunk`; false when there is none.
  void seek(size_t at) { at_ = at; }
  bool next_row(RowChunk& chunk) { return scan_row(chunk); }

  bool failed() const { return failed_; }
  bool finished() const { return !failed_ && left_ == 0; }
  // The rows the list declares, once started.
  uint64_t declared() const { return left_; }
  // The list's length, once finished.
  size_t size() const { return at_; }

 private:
  std::optional<RowChunk> fail() {
    failed_ = true;
    return std::nullopt;
  }
  static constexpr int kSearchRows = 4;
  static constexpr size_t kSearchBudget = size_t{1} << 20;
  // The largest span tag a search passes (a guess may start anywhere).
  static constexpr size_t kSearchTagMax = 4096;

  // Reads the row at at_ into `chunk`; false when there is none.
  bool scan_row(RowChunk& chunk) {
    PlainHead h;
    if (!read_plain_head(rows_, at_, h) || h.major != 4) return false;
    if (strict_ && h.arg > budget_) return false;
    for (uint64_t c = 0; c < h.arg; ++c) {
      size_t spans = 0;
      const size_t size = cell_size(at_, spans);
      if (size == 0) return false;
      at_ += size;
      chunk.spans += spans;
    }
    chunk.end = at_;
    ++chunk.rows;
    chunk.cells += static_cast<size_t>(h.arg);
    return true;
  }

  // The length of the cell record at `at` ([data, [[tag, start, end], ...]]
  // in the form written, else any plain item), 0 when there is none; its
  // span tags in `spans` (0 for another form). A search takes only the form
  // written, and each cell and span tag spends its budget.
  size_t cell_size(size_t at, size_t& spans) {
    size_t p = at;
    PlainHead h;
    if (strict_) {
      if (budget_ == 0) return 0;
      --budget_;
    }
    const auto any_item = [&]() -> size_t {
      spans = 0;
      if (strict_) return 0;
      const auto size = plain_item_size(rows_.subspan(at));
      return size ? *size : 0;
    };
    if (!read_plain_head(rows_, p, h) || h.major != 4 || h.arg != 2) return any_item();
    if (!read_plain_head(rows_, p, h) || h.major != 2 || h.arg > rows_.size() - p) {
      return any_item();
    }
    p += static_cast<size_t>(h.arg);
    if (!read_plain_head(rows_, p, h) || h.major != 4 || h.arg > rows_.size() - p) {
      return any_item();
    }
    const uint64_t n = h.arg;
    if (strict_ && n > budget_) return 0;
    for (uint64_t k = 0; k < n; ++k) {
      if (strict_) --budget_;
      if (!read_plain_head(rows_, p, h) || h.major != 4 || h.arg != 3) return any_item();
      size_t known = 0;
      if (k < last_tags_.size()) {
        for (const auto& tag : last_tags_[k]) {
          if (!tag.empty() && tag.size() <= rows_.size() - p &&
              internal::same_bytes(tag.data(), rows_.data() + p, tag.size())) {
            known = tag.size();
            break;
          }
        }
      }
      if (known == 0) {
        const auto size = internal::tag_item_size(
            strict_ ? rows_.subspan(p, std::min(rows_.size() - p, kSearchTagMax))
                    : rows_.subspan(p));
        if (!size) return 0;
        known = *size;
        if (k < last_tags_.size()) {
          auto& ways = last_tags_[k];
          std::copy_backward(ways.begin(), ways.end() - 1, ways.end());
          ways[0] = rows_.subspan(p, known);
        }
      }
      p += known;
      if (!read_plain_head(rows_, p, h) || h.major != 0) return any_item();
      if (!read_plain_head(rows_, p, h) || h.major != 0) return any_item();
    }
    spans = static_cast<size_t>(n);
    return p - at;
  }

  std::span<const uint8_t> rows_;
  size_t target_;
  size_t at_ = 0;
  uint64_t left_ = 0;
  bool failed_ = false;
  bool strict_ = false;  // in find_row_start
  size_t budget_ = 0;
  // Per place in a cell, the last few tags passed there, the latest first.
  std::array<std::array<std::span<const uint8_t>, 4>, 16> last_tags_{};
};

// The cells of the row record `r` is at into the row last begun in `table`,
// as reading the record as a list of elements does: a definite list's
// elements are read in one call.
template <class Table>
CborResult<void> read_row_cells(CborReader& r, Table& table) {
  VLX_ASSIGN_OR_RETURN(CborReader::ArrayHead head, r.begin_array());
  if (head.count) {
    head.seen = *head.count;
    VLX_TRY(read_elements(r, *head.count, table));
  } else {
    for (;;) {
      VLX_ASSIGN_OR_RETURN(const bool more, r.has_next(head));
      if (!more) break;
      VLX_TRY(read_element(r, table));
    }
  }
  r.end_array();
  return {};
}

// Decodes `chunk` of the rows list `rows` (bytes of the shared buffer) into
// a table of its own or a part of one (CellTable::PartWriter), as the
// one-pass reader decodes those rows; false when anything fails or the
// rows do not end where the scan found their end.
template <class Table>
bool read_row_chunk(const std::shared_ptr<const Bytes>& shared, std::span<const uint8_t> rows,
                    const RowChunk& chunk, Table& table) {
  CborReader r(shared, rows.subspan(chunk.begin, chunk.end - chunk.begin));
  if constexpr (std::is_same_v<Table, CellTable>) {
    table.reserve(chunk.rows, chunk.cells, 0, chunk.spans, CellTable::Pages::Plain);
  }
  for (size_t row = 0; row < chunk.rows; ++row) {
    table.begin_row();
    if (!read_row_cells(r, table)) return false;
  }
  if constexpr (std::is_same_v<Table, CellTable::PartWriter>) table.finish();
  return r.position() == chunk.end - chunk.begin;
}

// The row record at `r` as a new row of `table`. A row of the form written
// is taken straight from the bytes when the table views the reader's buffer
// (the rows lie two arrays deep, far from the nesting limit); any other row
// goes through the record reader.
CborResult<void> read_one_row(CborReader& r, CellTable& table) {
  const auto& shared = r.shared_buffer();
  if (shared != nullptr && shared.get() == table.shared_buffer()) {
    if (const auto rest = r.plain_rest()) {
      if (const size_t n = read_plain_row(*rest, table); n != 0) {
        r.skip_plain(n);
        return {};
      }
    }
  }
  table.begin_row();
  return read_row_cells(r, table);
}

// The table's arrays sized once for a list read in one pass, from its first
// row: growing them step by step holds the old and the new block together
// at every step, and the last steps of a large table cost more than the
// table. Rows come from the list's declared count, cells from the first
// row's width, span tags from its span tags per cell. No array is reserved
// larger than the bytes left in the body (an entry takes 8 bytes for a
// row, 16 for a cell, 20 for a span tag; their records take fewer), so a
// hostile count reserves a few times the body's size of address space at
// most: a reservation that is never written costs no memory (the arrays
// are not zero-filled). Tables of smaller records, or rows wider than the
// first, grow the arrays as before.
void reserve_after_first_row(const CborReader& r, uint64_t declared, CellTable& table) {
  const auto rest = r.plain_rest();
  if (!rest || declared <= 1) return;
  const uint64_t left = rest->size();
  const uint64_t rows = std::min<uint64_t>(declared - 1, left / 8);
  const uint64_t width = table.cells();
  const uint64_t per_row = table.span_count();
  const uint64_t cells = width == 0 ? 0 : std::min<uint64_t>(rows, left / 16 / width) * width;
  const uint64_t spans =
      width == 0 || per_row == 0
          ? 0
          : std::min<uint64_t>(cells / width, left / sizeof(CellSpan) / per_row) * per_row;
  table.reserve(static_cast<size_t>(rows), static_cast<size_t>(cells), 0,
                static_cast<size_t>(spans));
}

// A list is cut into regions only when it declares this many rows per
// region at least.
constexpr uint64_t kRegionRowsMin = 16;

// The rows list `rest` cut at rows found near even cuts of its bytes, on
// `runner` (see read_rows_in_regions): the first row of each region, in
// order, the list's declared rows in `declared`. Nothing when the list is
// not a plain array or declares too few rows. The starts but the first are
// guesses: a region read from a row's start that ends exactly where the
// next one starts proves that start.
std::optional<std::vector<size_t>> find_row_starts(std::span<const uint8_t> rest, size_t first,
                                                   uint64_t declared, const Runner& runner,
                                                   size_t regions);
std::optional<std::vector<size_t>> find_row_starts(std::span<const uint8_t> rest, size_t first,
                                                   uint64_t declared, const Runner& runner) {
  return find_row_starts(rest, first, declared, runner, runner.width * 4);
}

std::optional<std::vector<size_t>> find_regions(std::span<const uint8_t> rest, const Runner& runner,
                                                uint64_t& declared) {
  RowSplitter head(rest, 0);
  if (!head.start()) return std::nullopt;
  declared = head.declared();
  return find_row_starts(rest, head.size(), declared, runner);
}

// The same for rows from `first` on (the list's head read), `declared` of
// them left.
std::optional<std::vector<size_t>> find_row_starts(std::span<const uint8_t> rest, size_t first,
                                                   uint64_t declared, const Runner& runner,
                                                   size_t regions) {
  if (regions < 2) return std::nullopt;
  // A list of few rows (large ones) is scanned fast: its rows are cut by
  // the serial scan, with no search through their cells' bytes.
  if (declared < regions * kRegionRowsMin) return std::nullopt;
  // Cut i at i/(regions - 3/4) of the bytes: the last region a quarter of
  // the others.
  const uint64_t bytes = rest.size() - first;
  const uint64_t quarters = 4 * regions - 3;
  std::vector<size_t> cuts(regions + 1);
  for (size_t i = 0; i < regions; ++i)
    cuts[i] = first + static_cast<size_t>(bytes * 4 * i / quarters);
  cuts[regions] = rest.size();
  std::vector<std::optional<size_t>> found(regions);
  found[0] = first;
  // A row is searched for within a few rows' length of the cut (the
  // average row's length from the declared count); a cut without one is
  // dropped, and its region joins the one before.
  const size_t window = static_cast<size_t>(bytes / declared) * 4 + 4096;
  runner(regions - 1, [&](size_t i) {
    RowSplitter search(rest, 0);
    found[i + 1] = search.find_row_start(cuts[i + 1], std::min(cuts[i + 2], cuts[i + 1] + window));
  });
  std::vector<size_t> starts;
  for (const auto& f : found) {
    if (f) starts.push_back(*f);
  }
  if (starts.size() < 2) return std::nullopt;
  return starts;
}

// The rows list `rest` cut into regions with no serial scan: each region
// but the first starts at a row found near an even cut of the bytes
// (RowSplitter::find_row_start, searched for on the runner), and each
// region is then scanned by one thread, which counts its rows, cells and
// span tags. A region that does not end exactly where the next one starts
// (a guess that was not a row's start) fails the whole attempt, and the
// caller scans serially instead. The last region holds the rows the list
// declares less the others': it is scanned after them, on the calling
// thread, and is cut shorter to keep that tail small. The table is then
// sized once for all regions and each is decoded straight into its part
// of it (CellTable::open_parts), so no cell is copied and no second table
// is held. Fills the empty table `cells` and the list's length; on false,
// `cells` is left unusable.
bool read_rows_in_regions(const std::shared_ptr<const Bytes>& shared, std::span<const uint8_t> rest,
                          const Runner& runner, CellTable& cells, size_t& list_size) {
  uint64_t declared = 0;
  const auto found = find_regions(rest, runner, declared);
  if (!found) return false;
  const std::vector<size_t>& starts = *found;
  const size_t last = starts.size() - 1;
  std::vector<RowChunk> chunks(starts.size());
  std::vector<char> ok(starts.size(), 0);
  runner(last, [&](size_t j) {
    RowSplitter scan(rest, 0);
    ok[j] = scan.scan_to(starts[j], starts[j + 1], chunks[j]);
  });
  uint64_t rows = 0;
  for (size_t j = 0; j < last; ++j) {
    if (!ok[j]) return false;
    rows += chunks[j].rows;
  }
  if (rows > declared) return false;
  RowSplitter tail(rest, 0);
  if (!tail.scan_count(starts[last], declared - rows, chunks[last])) return false;
  std::vector<CellTable::Extent> extents;
  extents.reserve(chunks.size());
  for (const RowChunk& c : chunks) extents.push_back({c.rows, c.cells, c.spans});
  std::vector<CellTable::PartWriter> parts = cells.open_parts(extents);
  runner(parts.size(),
         [&](size_t j) { ok[j] = read_row_chunk(shared, rest, chunks[j], parts[j]); });
  if (!std::all_of(ok.begin(), ok.end(), [](char k) { return k != 0; }) ||
      !cells.close_parts(parts, runner)) {
    return false;
  }
  list_size = chunks[last].end;
  return true;
}

// The rows list in chunks side by side, when the body is large, the runner
// wider than one thread and the list plain (see RowSplitter); false (and
// nothing read) otherwise, also when a chunk fails: the one-pass reader
// then reads the list again from its start and fails as it always does,
// with its message and offsets. The list is first cut into regions with no
// serial scan (read_rows_in_regions); where that fails, a serial scan on
// the calling thread cuts it, a window of chunks ahead of the decoding.
bool read_rows_in_chunks(CborReader& r, CellTable& cells, const Runner& runner) {
  if (runner.width <= 1 || r.shared_buffer() == nullptr) return false;
  const auto rest = r.plain_rest();
  if (!rest || rest->size() < kParallelBodyMin) return false;
  const std::shared_ptr<const Bytes>& shared = r.shared_buffer();
  if (size_t list_size = 0; read_rows_in_regions(shared, *rest, runner, cells, list_size)) {
    r.skip_plain(list_size);
    return true;
  }
  cells = CellTable(shared);
  const size_t target = std::max<size_t>(256 * 1024, rest->size() / (runner.width * 8));
  RowSplitter split(*rest, target);
  if (!split.start()) return false;
  // The chunks are decoded side by side and kept in order; the scan ends
  // the run by failing the chunk after the last one.
  const size_t most = rest->size() / target + 1;  // all but the last hold `target` bytes
  const size_t window = 4 * runner.width;
  std::vector<RowChunk> chunks(most + 1);
  std::vector<CellTable> decoded(most + 1);
  size_t scanned = SIZE_MAX;  // the chunks the scan gave
  OrderedSteps steps;
  steps.window = window;
  steps.begin = [&](size_t k) {
    const auto chunk = split.next();
    if (chunk) chunks[k] = *chunk;
    if (!chunk) scanned = k;
    return chunk.has_value();
  };
  steps.make = [&](const OrderedChunk& c) {
    CellTable& table = decoded[c.index()];
    table = CellTable(shared);
    return read_row_chunk(shared, *rest, chunks[c.index()], table);
  };
  steps.take = [](size_t) { return true; };
  const OrderedEnd end = runner.ordered(most + 1, steps);
  // Every chunk decoded, and the scan ended at the list's end.
  if (end.why != OrderedEnd::Why::Failed || end.taken != scanned || !split.finished()) return false;
  std::span<CellTable> tables(decoded.data(), scanned);
  cells.append_tables(tables, runner);
  // Before the caller builds anything else.
  base::release_free_pages();
  r.skip_plain(split.size());
  return true;
}

}  // namespace

namespace {

// Rows decoded at a time when a body is checked: a bounded table, reused
// from run to run, of about this many cells.
constexpr size_t kCheckRunCells = 16 * 1024;

// A table that a body's rows are decoded into a run at a time, whose
// shape and distinct tags are added up run after run.
struct ShapeTable {
  CellTable table;
  size_t tags_noted = 0;  // of the table's tags, those already added
  explicit ShapeTable(std::shared_ptr<const Bytes> owner) : table(std::move(owner)) {}

  // Adds the rows held and the tags met since the last call, and empties
  // the rows (the tags stay).
  void note(BodyShape& shape, TagList& distinct) {
    shape.rows += table.rows();
    shape.cells += table.cells();
    shape.data_bytes += table.data_bytes();
    shape.spans += table.span_count();
    const TagList& tags = table.tags();
    for (; tags_noted < tags.size(); ++tags_noted) {
      const auto id = static_cast<uint32_t>(tags_noted);
      distinct.intern_encoded(tags[id], tags.encoded(id));
    }
    table.clear_rows();
  }
};

// The rows list at `r`, decoded in one pass as read_record decodes it.
CborResult<void> check_rows_here(CborReader& r, BodyShape& shape, TagList& distinct) {
  ShapeTable run(r.shared_buffer());
  VLX_TRY(r.read_list(
      1, [](size_t) {},
      [&]() -> CborResult<void> {
        run.table.begin_row();
        VLX_TRY(r.read_list(
            1, [](size_t) {}, [&]() -> CborResult<void> { return read_element(r, run.table); }));
        if (run.table.cells() >= kCheckRunCells) run.note(shape, distinct);
        return {};
      }));
  run.note(shape, distinct);
  return {};
}

// The rows list at `r` in regions side by side (find_regions), each region
// decoded by one thread a run at a time; the last region, the rows the
// list declares less the others', on the calling thread. False, with
// nothing consumed or added, when the body is small, the runner one thread
// wide, or a region does not decode or end where the next one starts: the
// one pass then reads the list and gives any failure its text.
bool check_rows_in_regions(CborReader& r, const Runner& runner, BodyShape& shape,
                           TagList& distinct) {
  if (runner.width <= 1 || r.shared_buffer() == nullptr) return false;
  const auto rest = r.plain_rest();
  if (!rest || rest->size() < kParallelBodyMin) return false;
  uint64_t declared = 0;
  const auto found = find_regions(*rest, runner, declared);
  if (!found) return false;
  const std::vector<size_t>& starts = *found;
  const size_t last = starts.size() - 1;
  const std::shared_ptr<const Bytes>& shared = r.shared_buffer();
  struct Region {
    BodyShape shape;
    TagList tags;
    size_t end = 0;
    bool ok = false;
  };
  std::vector<Region> regions(starts.size());
  // Region j: its rows from starts[j] up to `end`, or `rows` of them.
  const auto check_region = [&](size_t j, size_t end, std::optional<uint64_t> rows) {
    Region& region = regions[j];
    CborReader part(shared, rest->subspan(starts[j], end - starts[j]));
    ShapeTable run(shared);
    for (uint64_t seen = 0; rows ? seen < *rows : part.position() < end - starts[j]; ++seen) {
      run.table.begin_row();
      auto row = part.read_list(
          1, [](size_t) {}, [&]() -> CborResult<void> { return read_element(part, run.table); });
      if (!row) return;
      if (run.table.cells() >= kCheckRunCells) run.note(region.shape, region.tags);
    }
    run.note(region.shape, region.tags);
    region.end = starts[j] + static_cast<size_t>(part.position());
    region.ok = rows || region.end == end;
  };
  runner(last, [&](size_t j) { check_region(j, starts[j + 1], std::nullopt); });
  uint64_t rows = 0;
  for (size_t j = 0; j < last; ++j) {
    if (!regions[j].ok) return false;
    rows += regions[j].shape.rows;
  }
  if (rows > declared) return false;
  check_region(last, rest->size(), declared - rows);
  if (!regions[last].ok) return false;
  for (const Region& region : regions) {
    shape.rows += region.shape.rows;
    shape.cells += region.shape.cells;
    shape.data_bytes += region.shape.data_bytes;
    shape.spans += region.shape.spans;
    for (uint32_t id = 0; id < region.tags.size(); ++id) {
      distinct.intern_encoded(region.tags[id], region.tags.encoded(id));
    }
  }
  r.skip_plain(regions[last].end);
  return true;
}

}  // namespace

CapsuleResult<BodyShape> check_body(const PlainBody& body, const Runner& runner) {
  CborReader r(body.owner, body.bytes);
  BodyShape shape;
  TagList distinct;
  std::vector<HookInfo> hooks;
  // The record's fields as read_record reads them, with the same failures.
  auto read = r.read_record(4, kInner4, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner4));
    VLX_TRY(internal::read_record_list(r, shape.capsule_tags));
    VLX_TRY(r.next_field(head, 1, kInner4));
    VLX_TRY(internal::read_record_list(r, shape.columns));
    VLX_TRY(r.next_field(head, 2, kInner4));
    if (!check_rows_in_regions(r, runner, shape, distinct)) {
      VLX_TRY(check_rows_here(r, shape, distinct));
    }
    VLX_TRY(r.next_field(head, 3, kInner4));
    return internal::read_record_list(r, hooks);
  });
  if (!read) {
    return tl::make_unexpected(
        CapsuleError(CapsuleError::Kind::CBORDecodeError, read.error().to_string()));
  }
  shape.tags = distinct.size();
  return shape;
}

CborResult<void> read_record(CborReader& r, CapsuleBody& v) { return read_record(r, v, Runner{}); }

CborResult<void> read_record(CborReader& r, CapsuleBody& v, const Runner& runner) {
  return r.read_record(4, kInner4, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner4));
    VLX_TRY(internal::read_record_list(r, v.capsule_tags));
    VLX_TRY(r.next_field(head, 1, kInner4));
    VLX_TRY(internal::read_record_list(r, v.columns));
    VLX_TRY(r.next_field(head, 2, kInner4));
    // Cells view the reader's buffer when it has one.
    v.cells = CellTable(r.shared_buffer());
    if (!read_rows_in_chunks(r, v.cells, runner)) {
      v.cells = CellTable(r.shared_buffer());
      uint64_t declared = 0;
      VLX_TRY(r.read_list(
          1, [&](size_t n) { declared = n; },
          [&]() -> CborResult<void> {
            v.cells.begin_row();
            VLX_TRY(r.read_list(
                1, [](size_t) {}, [&]() -> CborResult<void> { return read_element(r, v.cells); }));
            if (v.cells.rows() == 1) reserve_after_first_row(r, declared, v.cells);
            return {};
          }));
    }
    VLX_TRY(r.next_field(head, 3, kInner4));
    return internal::read_record_list(r, v.hooks);
  });
}

struct RowRuns::State {
  std::shared_ptr<const Bytes> owner;
  std::span<const uint8_t> bytes;
  CborReader reader;
  CborReader::ArrayHead body_head, rows_head;

  State(std::shared_ptr<const Bytes> o, std::span<const uint8_t> b)
      : owner(o), bytes(b), reader(std::move(o), b) {}
};

RowRuns::RowRuns() = default;
RowRuns::RowRuns(RowRuns&&) noexcept = default;
RowRuns& RowRuns::operator=(RowRuns&&) noexcept = default;
RowRuns::~RowRuns() = default;

const std::shared_ptr<const Bytes>& RowRuns::owner() const { return state_->owner; }

size_t RowRuns::position() const { return static_cast<size_t>(state_->reader.position()); }

CborResult<RowRuns> RowRuns::start(const PlainBody& body) {
  RowRuns rows;
  rows.state_ = std::make_unique<State>(body.owner, body.bytes);
  State& s = *rows.state_;
  CborReader& r = s.reader;
  VLX_ASSIGN_OR_RETURN(s.body_head, r.begin_array());
  std::vector<CapsuleTag> capsule_tags;
  std::vector<Column> columns;
  VLX_TRY(r.next_field(s.body_head, 0, kInner4));
  VLX_TRY(internal::read_record_list(r, capsule_tags));
  VLX_TRY(r.next_field(s.body_head, 1, kInner4));
  VLX_TRY(internal::read_record_list(r, columns));
  VLX_TRY(r.next_field(s.body_head, 2, kInner4));
  VLX_ASSIGN_OR_RETURN(s.rows_head, r.begin_array());
  return rows;
}

std::vector<RowRuns::Run> RowRuns::cut_all(size_t rows, uint64_t most, const Runner& runner) {
  State& s = *state_;
  std::vector<Run> runs;
  const auto rest = s.reader.plain_rest();
  if (runner.width <= 1 || !rest || !s.rows_head.count || rows == 0) return runs;
  const uint64_t n = std::min<uint64_t>(most, *s.rows_head.count - s.rows_head.seen);
  if (n == 0) return runs;
  const auto found = find_row_starts(*rest, 0, n, runner);
  if (!found) return runs;
  const std::vector<size_t>& starts = *found;
  const size_t last = starts.size() - 1;
  // Each region is scanned once on its own thread, which marks where every
  // `step`-th of its rows begins; the runs' bounds are then found from the
  // marks, each by a short scan of its own.
  const size_t step = std::max<size_t>(1, rows / 8);
  struct Mark {
    size_t at;
    uint64_t cells, spans;  // before it, from the region's start
  };
  struct Region {
    RowChunk chunk;
    std::vector<Mark> marks;
    bool ok = false;
    uint64_t first_row = 0, cells_before = 0, spans_before = 0;
  };
  std::vector<Region> regions(starts.size());
  const auto scan_region = [&](size_t j, size_t end, std::optional<uint64_t> count) {
    Region& g = regions[j];
    RowSplitter scan(*rest, 0);
    scan.seek(starts[j]);
    g.chunk = RowChunk{starts[j], starts[j]};
    for (uint64_t r = 0;; ++r) {
      if (r % step == 0) g.marks.push_back(Mark{g.chunk.end, g.chunk.cells, g.chunk.spans});
      if (count ? r == *count : g.chunk.end >= end) break;
      if (!scan.next_row(g.chunk)) return;
    }
    g.ok = count || g.chunk.end == end;
  };
  runner(last, [&](size_t j) { scan_region(j, starts[j + 1], std::nullopt); });
  uint64_t seen = 0, cells = 0, spans = 0;
  for (size_t j = 0; j < last; ++j) {
    if (!regions[j].ok) return runs;
    regions[j].first_row = seen;
    regions[j].cells_before = cells;
    regions[j].spans_before = spans;
    seen += regions[j].chunk.rows;
    cells += regions[j].chunk.cells;
    spans += regions[j].chunk.spans;
  }
  if (seen > n) return runs;
  scan_region(last, rest->size(), n - seen);
  if (!regions[last].ok) return runs;
  regions[last].first_row = seen;
  regions[last].cells_before = cells;
  regions[last].spans_before = spans;
  // Bound k: where row k * rows begins, with the cells and span tags
  // before it; the last one the list's end.
  struct Bound {
    size_t at = 0;
    uint64_t cells = 0, spans = 0;
    bool ok = false;
  };
  const size_t count = static_cast<size_t>((n + rows - 1) / rows);
  std::vector<Bound> bounds(count + 1);
  const Region& end_region = regions[last];
  bounds[count] = Bound{end_region.chunk.end, end_region.cells_before + end_region.chunk.cells,
                        end_region.spans_before + end_region.chunk.spans, true};
  runner(count, [&](size_t k) {
    const uint64_t row = uint64_t{k} * rows;
    // The last region with rows that begins at or before the row.
    size_t j = 0;
    for (size_t i = 0; i < regions.size(); ++i) {
      if (regions[i].first_row <= row && regions[i].chunk.rows > 0) j = i;
    }
    const Region& g = regions[j];
    const uint64_t local = row - g.first_row;
    const Mark& mark = g.marks[static_cast<size_t>(local / step)];
    RowSplitter scan(*rest, 0);
    scan.seek(mark.at);
    RowChunk chunk{mark.at, mark.at};
    for (uint64_t r = local / step * step; r < local; ++r) {
      if (!scan.next_row(chunk)) return;
    }
    bounds[k] = Bound{chunk.end, g.cells_before + mark.cells + chunk.cells,
                      g.spans_before + mark.spans + chunk.spans, true};
  });
  const size_t base = static_cast<size_t>(rest->data() - s.bytes.data());
  runs.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    const Bound& a = bounds[k];
    const Bound& b = bounds[k + 1];
    if (!a.ok || !b.ok || b.at < a.at) {
      runs.clear();
      return runs;
    }
    const uint64_t first = uint64_t{k} * rows;
    runs.push_back(
        Run{base + a.at, base + b.at, static_cast<size_t>(std::min(n, first + rows) - first),
            static_cast<size_t>(b.cells - a.cells), static_cast<size_t>(b.spans - a.spans)});
  }
  s.reader.skip_plain(end_region.chunk.end);
  s.rows_head.seen += n;
  return runs;
}

std::optional<RowRuns::Run> RowRuns::cut(size_t rows) {
  State& s = *state_;
  const auto rest = s.reader.plain_rest();
  if (!rest || !s.rows_head.count || rows == 0) return std::nullopt;
  const uint64_t n = std::min<uint64_t>(rows, *s.rows_head.count - s.rows_head.seen);
  if (n == 0) return std::nullopt;
  RowChunk chunk;
  RowSplitter splitter(*rest, 0);
  if (!splitter.scan_count(0, n, chunk)) return std::nullopt;
  s.reader.skip_plain(chunk.end);
  s.rows_head.seen += n;
  const auto at = static_cast<size_t>(rest->data() - s.bytes.data());
  return Run{at + chunk.begin, at + chunk.end, chunk.rows, chunk.cells, chunk.spans};
}

std::optional<std::vector<size_t>> RowRuns::region_starts(size_t regions,
                                                          const Runner& runner) const {
  const State& s = *state_;
  const auto rest = s.reader.plain_rest();
  if (runner.width <= 1 || !rest || !s.rows_head.count) return std::nullopt;
  const uint64_t n = *s.rows_head.count - s.rows_head.seen;
  auto found = find_row_starts(*rest, 0, n, runner, regions);
  if (!found) return std::nullopt;
  const auto base = static_cast<size_t>(rest->data() - s.bytes.data());
  for (size_t& at : *found) at += base;
  return found;
}

std::optional<RowRuns::Decoded> RowRuns::decode_until(size_t begin, size_t end,
                                                      CellTable& table) const {
  const State& s = *state_;
  if (begin >= end || end > s.bytes.size()) return std::nullopt;
  CborReader r(s.owner, s.bytes.subspan(begin));
  const uint64_t until = end - begin;
  size_t rows = 0;
  while (r.position() < until) {
    if (!read_one_row(r, table)) return std::nullopt;
    ++rows;
  }
  return Decoded{begin + static_cast<size_t>(r.position()), rows};
}

void RowRuns::consume_to(size_t end, size_t rows) {
  State& s = *state_;
  s.reader.skip_plain(end - static_cast<size_t>(s.reader.position()));
  s.rows_head.seen += rows;
}

bool RowRuns::decode(const Run& run, CellTable& table) const {
  const State& s = *state_;
  if (run.begin > run.end || run.end > s.bytes.size()) return false;
  RowChunk chunk{0, run.end - run.begin, run.rows, run.cells, run.spans};
  return read_row_chunk(s.owner, s.bytes.subspan(run.begin, run.end - run.begin), chunk, table);
}

CborResult<size_t> RowRuns::read(size_t rows, CellTable& table) {
  State& s = *state_;
  CborReader& r = s.reader;
  size_t done = 0;
  while (done < rows) {
    VLX_ASSIGN_OR_RETURN(const bool more, r.has_next(s.rows_head));
    if (!more) break;
    VLX_TRY(read_one_row(r, table));
    ++done;
  }
  return done;
}

CborResult<void> RowRuns::finish() {
  State& s = *state_;
  CborReader& r = s.reader;
  VLX_ASSIGN_OR_RETURN(const bool more, r.has_next(s.rows_head));
  if (more) return tl::make_unexpected(CborError::semantic(r.position(), "rows left unread"));
  r.end_array();
  std::vector<HookInfo> hooks;
  VLX_TRY(r.next_field(s.body_head, 3, kInner4));
  VLX_TRY(internal::read_record_list(r, hooks));
  VLX_TRY(r.finish_record(s.body_head, 4, kInner4));
  r.end_array();
  return {};
}

CborResult<void> write_record(CborWriter& w, const SealedCapsule& v) {
  VLX_TRY(w.write_array(2));
  VLX_TRY(write_record(w, v.header));
  return w.write_bytes(v.ciphertext);
}

CborResult<void> read_record(CborReader& r, SealedCapsule& v) {
  return r.read_record(2, kInner2, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner2));
    VLX_TRY(read_record(r, v.header));
    VLX_TRY(r.next_field(head, 1, kInner2));
    VLX_ASSIGN_OR_RETURN(v.ciphertext, r.read_shared_bytes());
    return {};
  });
}

}  // namespace virelantix::capsule
