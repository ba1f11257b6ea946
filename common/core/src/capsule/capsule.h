#pragma once

// Capsules: a clear header and a body that is stored only sealed with
// AES-256-GCM under the capsule's data key.
//
// Stored forms (arrays of the fields in order):
//   HookInfo      = [hook, version]
//   CapsuleHeader = [encrypted_dek, kek_id, packed domain_id, packed capsule_id]
//   CapsuleBody   = [capsule_tags, columns, rows, hooks]   (open_token and
//                   disable_read_logging are never stored)
//   SealedCapsule = [header, ciphertext]
// ciphertext = 12-byte nonce || AES-256-GCM(body encoding) || 16-byte tag,
// with no associated data: the header is not bound to the ciphertext.
//
// Every record is written in its shortest form already (definite lengths,
// shortest heads, no field a record could leave out), so what remains of a
// body beside its cells' bytes is about four bytes per cell: the element's
// array head, its byte string's head and its empty span-tag list.
//
// Compressed bodies (only when a write asks for them): the sealed plaintext
// is then not the body record but
//   A1 64 "zstd" <byte string of zstd frames>
// a CBOR map of one entry, whose frames hold the body record's encoding
// (compress.h gives the frame rules and the limits a reader applies). A
// reader that knows only the body record meets a map where the record's
// array must be and fails ("invalid type: map, expected array") before it
// reads any cell: compressed bytes can never come back as data. The marker
// is in the body, not in the bundle's header or version: a sealed capsule
// holds all that opening it needs and may be carried into another bundle,
// and the marker goes with it; under the cipher, it is authenticated with
// the body.
// A body whose plaintext starts otherwise is read as the record, as before.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "capsule/aead.h"
#include "capsule/cbor.h"
#include "capsule/cells.h"
#include "capsule/common.h"
#include "capsule/parallel.h"

namespace virelantix::capsule {

// A body encoding of this many bytes or more is refused (64 GiB - 256).
inline constexpr uint64_t MAX_PLAINTEXT_LEN = 68719476480ull;

// How a seal stores the body: as its record (the default), or compressed
// with zstd under the marker described at the top of this header.
enum class Compression { None, Zstd };

using Nonce = std::array<uint8_t, kNonceSize>;

struct HookInfo {
  std::string hook;
  std::string version;
};

struct CapsuleHeader {
  Bytes encrypted_dek;
  uint64_t kek_id = 0;
  std::string domain_id;   // "dm-" + 11 base58 characters
  std::string capsule_id;  // "ca-" + 22 base58 characters
};

// One row of a RowSource, filled by RowSource::row and reused from row to
// row: its cells in order, each its bytes and its span tags (ids into the
// source's tags). The bytes and spans stay valid until the next call on
// the same SourceRow; `scratch` is the source's own (texts it makes).
struct SourceRow {
  struct Cell {
    std::span<const uint8_t> data;
    std::span<const CellSpan> spans;
  };
  std::vector<Cell> cells;
  std::vector<uint8_t> scratch;
  size_t hint = 0;  // the source's own (where it found the last row)
};

// Rows that a seal encodes from where their owner holds them, instead of
// from a CellTable copied out of them first. A row's encoding is that of
// the CellTable row the same cells and span tags make (the same element
// records, tags as the encodings of `tags()`), so a body sealed from a
// source has the bytes of one sealed from that table. Rows may be read
// from several threads at once, each with its own SourceRow. Invariant the
// source keeps: every span tag lies within its cell as Capsule::create
// would clamp it (nothing is clamped).
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual size_t rows() const = 0;
  // Cells and cell bytes in all, or more (they choose whether a seal runs
  // in stretches, which does not change its bytes).
  virtual uint64_t cells() const = 0;
  virtual uint64_t data_bytes() const = 0;
  virtual const TagList& tags() const = 0;
  // The span tags' ids in order of first occurrence (in row order), each
  // with its number of span tags.
  virtual std::vector<std::pair<uint32_t, uint64_t>> span_tag_counts() const = 0;
  virtual void row(size_t r, SourceRow& out) const = 0;
  // The byte length of each row's encoding (its row record), when the
  // source knows them all (it sized its rows as it took them): a seal then
  // reads a row only to write it. Empty otherwise.
  virtual std::span<const uint64_t> row_sizes() const { return {}; }
  // Writes row r's encoding, its row_sizes() bytes, to `out` straight from
  // where the source holds it, without the cells being gathered in a
  // SourceRow first (`scratch` is the thread's own, as for row()). False,
  // whatever was written to `out`, when the source does not write this row
  // so: the row is then taken through row(). Only asked of a source that
  // knows its rows' sizes.
  virtual bool encode_row(size_t /*r*/, uint8_t* /*out*/, SourceRow& /*scratch*/) const {
    return false;
  }
};

// The rows of `source` as a table (for the steps that need one, such as a
// write's hooks): span tags interned in order of first occurrence, as a
// table built cell by cell interns them.
CellTable table_of(const RowSource& source);

// In memory the rows are a CellTable: the cells' bytes in one buffer (after
// unsealing, views of the decrypted body), span tags as ids into the table's
// list of distinct tags. A body made to be sealed may take its rows from a
// RowSource instead; `cells` is empty then.
struct CapsuleBody {
  std::vector<CapsuleTag> capsule_tags;
  std::vector<Column> columns;
  CellTable cells;
  std::vector<HookInfo> hooks;
  std::string open_token;
  bool disable_read_logging = false;
  // The rows instead of `cells` (a body made to be sealed; never stored).
  std::shared_ptr<const RowSource> source = nullptr;
};

struct SealedCapsule;

struct Capsule {
  CapsuleHeader header;
  CapsuleBody body;

  // Builds a capsule with an empty capsule-tag list, clamping every span tag
  // to its data element: for a non-empty element of L bytes,
  // start = min(start, L-1) and end = max(min(end, L), start); for an empty
  // element both become 0. A large table is clamped in slices on `runner`.
  static Capsule create(Bytes encrypted_dek, uint64_t kek_id, std::string domain_id,
                        std::string capsule_id, std::vector<Column> columns, CellTable cells,
                        std::vector<HookInfo> hooks, const Runner& runner = {});
  // The same with the rows of `source` (see RowSource: nothing to clamp).
  static Capsule create(Bytes encrypted_dek, uint64_t kek_id, std::string domain_id,
                        std::string capsule_id, std::vector<Column> columns,
                        std::shared_ptr<const RowSource> source, std::vector<HookInfo> hooks);
  // The same from rows of elements (converted once).
  static Capsule create(Bytes encrypted_dek, uint64_t kek_id, std::string domain_id,
                        std::string capsule_id, std::vector<Column> columns,
                        const std::vector<std::vector<DataElement>>& rows,
                        std::vector<HookInfo> hooks);

  // Encodes the body and encrypts it; the key must be 32 bytes. A nonce must
  // never be used twice with one key. With `room` the ciphertext is the
  // tail of a writable buffer that holds `room` bytes before it (the rest of
  // a bundle, see CapsuleBundle::room_before_next). A large body is
  // encoded and encrypted in stretches on `runner` when it is wider than one
  // thread; the bytes are the same either way.
  // With Compression::Zstd the body is encoded, compressed on `runner` and
  // then encrypted: the ciphertext's length is known only afterwards
  // (sealed_size does not give it), so `room` is best 0 then.
  CapsuleResult<SealedCapsule> seal(std::span<const uint8_t> key, const Nonce& nonce,
                                    size_t room = 0, const Runner& runner = {},
                                    Compression compression = Compression::None) const;
  // The same for a capsule that is not used after it is sealed: the memory
  // of its rows goes back to the kernel as they are encoded
  // (CellTable::release_rows_before), so that the table and its sealed
  // form are not held whole at once. The same bytes as seal; afterwards,
  // also on failure, the body holds no cells (its header, capsule tags,
  // columns and hooks stay). With `into` (no room, no compression) the
  // ciphertext is written into that memory of the caller's, which must be
  // exactly as long as it (sealed_size), and the sealed capsule views it:
  // it must not outlive the memory, nor the memory move while it lives.
  CapsuleResult<SealedCapsule> seal_consuming(std::span<const uint8_t> key, const Nonce& nonce,
                                              size_t room = 0, const Runner& runner = {},
                                              Compression compression = Compression::None,
                                              std::span<uint8_t> into = {});
  // Whether seal spreads this capsule's body over `runner`.
  bool sealed_in_stretches(const Runner& runner) const;
  // Byte length of the ciphertext that seal makes (body encoding + 28); a
  // large body's rows are summed on `runner`.
  uint64_t sealed_size(const Runner& runner = {}) const;
  // sealed_size, keeping the sizes found for the next seal in the same way
  // (in stretches or in one pass), which then does not size the rows again.
  // The body must not change in between: only the counts of its rows,
  // cells, bytes and span tags are checked.
  uint64_t size_for_seal(const Runner& runner = {});

 private:
  struct Sizing;
  // The sizes size_for_seal kept, when they are for a seal in stretches
  // (`stretched`) or in one pass and the body's counts are still theirs.
  const Sizing* sizing_for(bool stretched) const;
  std::shared_ptr<const Sizing> sizing_;

  // Seals, handing back the rows of `release` (this capsule's own table,
  // or null) as they are encoded.
  CapsuleResult<SealedCapsule> seal_rows(std::span<const uint8_t> key, const Nonce& nonce,
                                         size_t room, const Runner& runner, CellTable* release,
                                         Compression compression, std::span<uint8_t> into) const;
  CapsuleResult<SealedCapsule> seal_compressed(std::span<const uint8_t> key, const Nonce& nonce,
                                               size_t room, const Runner& runner,
                                               CellTable* release) const;
  CapsuleResult<SealedCapsule> seal_stretched(std::span<const uint8_t> key, const Nonce& nonce,
                                              size_t room, const Runner& runner, CellTable* release,
                                              std::span<uint8_t> into) const;
};

struct SealedCapsule {
  CapsuleHeader header;
  // Read-only; a capsule imported from a byte buffer views that buffer
  // instead of holding a copy, and copies of a sealed capsule share it.
  SharedBytes ciphertext;

  // Byte length of `ciphertext` (body encoding + 28).
  size_t len() const { return ciphertext.size(); }

  // A large body is decrypted in stretches and decoded in chunks of rows
  // on `runner` when it is wider than one thread (the result is the same on
  // any runner). A compressed body is decompressed after its tag is checked
  // and before it is decoded; a damaged or hostile one fails with
  // CBORDecodeError "compressed body: " and the reason.
  CapsuleResult<Capsule> unseal(std::span<const uint8_t> key, std::string open_token,
                                bool disable_read_logging, const Runner& runner = {}) const;
  // The same, decrypting the body where the ciphertext lies when its buffer
  // is writable (a bundle imported from bytes handed over whole): the opened
  // capsule's cells view that buffer and no second copy of the body is
  // made. The ciphertext is gone afterwards, also on failure, for this
  // capsule and for every copy of it; capsules that share the buffer keep
  // their own bytes. A buffer that is not writable is decrypted as by
  // unseal.
  CapsuleResult<Capsule> unseal_in_place(std::span<const uint8_t> key, std::string open_token,
                                         bool disable_read_logging, const Runner& runner = {});

 private:
  CapsuleResult<Capsule> open(std::span<const uint8_t> key, std::string open_token,
                              bool disable_read_logging, bool in_place, const Runner& runner) const;
};

// Buffers of about a capsule's size, kept between capsules and calls for
// whichever thread seals or decrypts next, process-wide: a sealed capsule's
// ciphertext and a decrypted body's plaintext are each written into one,
// and a buffer whose pages are resident costs nothing to write again,
// where a new one takes the kernel's fresh pages (on some machines more
// than the encryption itself). A buffer comes back when its last holder
// drops it, and is kept while the free buffers hold at most kKeptBuffers
// bytes together, a smaller free buffer let go for a larger one where that
// makes room; any other is freed. That is enough for one of the capsules of
// about 32 MiB that tables of large cells are cut into, or for the three
// plaintexts that a read of small cells has under way at once (one read,
// one decrypted ahead, one being made into the caller's batch), in capsules
// of about 15 MiB: with room for two, every first read after an open
// decrypted ahead into fresh pages on one thread while its other threads
// waited. Buffers kept per thread instead stayed with every thread of a
// pool, a capsule's size each, for as long as the process lived. The lock
// is only ever tried: a thread that finds it taken (or a child forked while
// another thread held it) takes a new buffer or frees its own, and never
// waits. A kept buffer is handed out with what it held: whoever takes it
// writes before reading.
inline constexpr size_t kKeptBuffers = size_t{48} << 20;

// A buffer with capacity for at least `size` bytes: a kept one when
// `size` is at most kKeptBuffers (it goes back when dropped), else a new
// empty one of its own. A kept buffer that must grow is emptied first and
// takes some room to spare: the capsules of one table differ in size by a
// few bytes, and one a little larger than the buffer would take fresh
// pages for all of its bytes. Huge pages are not asked for: a buffer is
// first written once per process, and where the machine has handed its
// free memory back, the first write of a huge page cost more than the
// same bytes in small pages.
std::shared_ptr<Bytes> kept_buffer(uint64_t size);

// Unseals a ciphertext (nonce || sealed body || tag, as SealedCapsule holds
// it) that lies anywhere, into `plain`: a buffer the caller reuses from
// capsule to capsule, grown when it is too small and never shrunk (a
// ciphertext that lies at the start of `plain` is decrypted in place). The tag
// is checked before any byte is decoded; the returned body's cells view
// `plain` (a compressed body's view a buffer of their own), so the caller
// must not reuse `plain` while the body lives (its use count says so). On
// failure the bytes written into `plain` are wiped. Failures and their
// texts are unseal's; the body's open token and logging flag are left for
// the caller. With `pack` the cells' bytes are packed and the rest of the
// body handed back (CellTable::pack_views), for a body that is kept; a
// buffer read only while it is reused keeps its pages instead.
CapsuleResult<CapsuleBody> unseal_into(std::span<const uint8_t> ciphertext,
                                       std::span<const uint8_t> key,
                                       const std::shared_ptr<Bytes>& plain,
                                       const Runner& runner = {}, bool pack = false);

// A decrypted body's plaintext: its bytes (the body record) and what keeps
// them alive: the caller's buffer, or one of its own for a body that was
// stored compressed.
struct PlainBody {
  std::shared_ptr<const Bytes> owner;
  std::span<uint8_t> bytes;
};

// Sizes the empty `buf` to `n` bytes that the runner's threads will write.
// The vector's zero fill is one serial pass, and on fresh pages each page's
// fault (the kernel zeroing it) came on top of it on that one thread: the
// pages are faulted in first (a large buffer advised for huge pages, see
// base::advise_huge_pages), in slices side by side, so that the fill only
// writes resident memory.
void size_for_stretches(Bytes& buf, size_t n, const Runner& runner);

// Sizes `plain` for decrypt_into of a ciphertext of `sealed_size` bytes
// before the ciphertext is at hand: a body that decrypt_into would decrypt
// in stretches on the runner gets the buffer they write, its fresh pages
// faulted in side by side, as decrypt_into would size it first. A buffer
// already large enough is left as it is.
void ready_plain_buffer(uint64_t sealed_size, Bytes& plain, const Runner& runner);

// The first half of unseal_into: the body decrypted into `plain`, its tag
// checked, and decompressed when it was stored compressed; nothing is
// decoded. The same failures and texts as unseal_into before decoding.
CapsuleResult<PlainBody> decrypt_into(std::span<const uint8_t> ciphertext,
                                      std::span<const uint8_t> key,
                                      const std::shared_ptr<Bytes>& plain,
                                      const Runner& runner = {});

// Reads bytes [lo, hi) of a sealed capsule (nonce, body and tag as stored)
// to `to`. Called from several threads at once, for ranges that do not
// overlap.
using SealedFill = std::function<CapsuleResult<void>(uint8_t* to, uint64_t lo, uint64_t hi)>;

// decrypt_into, for a ciphertext of `sealed_size` bytes not at hand (in a
// file): `fill` reads its body into `plain` a piece at a time, each piece
// just before it is decrypted where it lies, while it is still in cache (a
// ciphertext read whole, then decrypted, went through memory twice). The
// body's plaintext starts `plain`. The failures and texts of decrypt_into;
// a failure of `fill` is returned as it is (the one nearest the start when
// pieces fail side by side), after the checks that need no byte of the
// ciphertext. On any failure no plaintext is left in `plain`.
CapsuleResult<PlainBody> decrypt_filled(uint64_t sealed_size, const SealedFill& fill,
                                        std::span<const uint8_t> key,
                                        const std::shared_ptr<Bytes>& plain,
                                        const Runner& runner = {});

// A decrypted body's rows taken a run at a time, for a reader that handles
// rows as they come and never holds the table of the whole body. `start`
// reads the record up to its rows list (the capsule tags and columns are
// decoded and dropped: a reader has them from the opening). Then, in
// order, each run of rows is either cut (`cut`: its bytes found by a scan
// of item heads, decoded later by `decode` on any thread, several runs
// side by side) or decoded here (`read`); `finish` reads what follows the
// rows. Cells decoded into a table view the body's bytes: the table must
// have been made over `owner()`.
class RowRuns {
 public:
  RowRuns();
  RowRuns(RowRuns&&) noexcept;
  RowRuns& operator=(RowRuns&&) noexcept;
  ~RowRuns();

  static CborResult<RowRuns> start(const PlainBody& body);

  // Whole rows of the list: bytes [begin, end) of the body, with their
  // numbers of rows, cells and span tags.
  struct Run {
    size_t begin = 0, end = 0;
    size_t rows = 0, cells = 0, spans = 0;
  };
  // The next `rows` rows (fewer at the list's end); nothing, and nothing
  // consumed, when the list has ended or its next rows are not in the
  // plain form the scan knows (definite lengths, no tags): `read` takes
  // them then.
  std::optional<Run> cut(size_t rows);
  // The next `most` rows at most, every one of them, cut into runs of
  // `rows` rows (the last may hold fewer) side by side on `runner`, with no
  // serial scan of the list: its rows are found near even cuts of its
  // bytes, each stretch scanned by one thread. The same runs as `cut` one
  // after another; none, and nothing consumed, when the runner is one
  // thread wide or the rows cannot be cut so (few rows, or rows not in the
  // plain form: `cut` and `read` take them then).
  std::vector<Run> cut_all(size_t rows, uint64_t most, const Runner& runner);
  // Decodes a run that `cut` gave into `table` (appended); false when its
  // rows do not decode as the scan found them. Safe on several threads.
  bool decode(const Run& run, CellTable& table) const;
  // Where about `regions` regions of the rows not yet consumed may begin,
  // as positions in the body, found near even cuts of their bytes side by
  // side on `runner`: the first is where the next row begins, the others
  // are guesses (a region decoded from a row's start that ends exactly
  // where the next one begins proves that start). The last region holds
  // the list's end. Nothing when the runner is one thread wide or the rows
  // are too few or not in the plain form.
  std::optional<std::vector<size_t>> region_starts(size_t regions, const Runner& runner) const;
  // Decodes whole rows from `begin` into `table` (appended) until one ends
  // at or past `end` (positions in the body): where the last one ends and
  // how many there are; nothing when a row does not decode. From a guessed
  // start the rows may be no rows of the list. Safe on several threads.
  struct Decoded {
    size_t end = 0, rows = 0;
  };
  std::optional<Decoded> decode_until(size_t begin, size_t end, CellTable& table) const;
  // Consumes the rows up to `end`, a position where one of them ends, and
  // `rows` of them: as if `read` had read them.
  void consume_to(size_t end, size_t rows);
  // Decodes the next `rows` rows at most into `table` (appended); the rows
  // decoded.
  CborResult<size_t> read(size_t rows, CellTable& table);
  // After the last row: the rest of the record (its hooks) is read.
  CborResult<void> finish();
  const std::shared_ptr<const Bytes>& owner() const;
  // Where in the body the rows not yet consumed begin: the rows that `read`
  // decoded last lie just before it.
  size_t position() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What opening a capsule keeps of its decrypted body, found by decoding
// every row into a bounded table reused from run to run (the table of the
// whole body is never built): the capsule tags and columns, and the rows'
// shape, with the number of distinct span tags among them.
struct BodyShape {
  std::vector<CapsuleTag> capsule_tags;
  std::vector<Column> columns;
  uint64_t rows = 0, cells = 0, data_bytes = 0, spans = 0, tags = 0;
};
// Decodes `body` as unseal_into does after its tag was checked, with its
// failures and texts; a large body's rows are decoded in regions side by
// side on `runner` when it is wider than one thread.
CapsuleResult<BodyShape> check_body(const PlainBody& body, const Runner& runner = {});

// The two cipher steps of sealing and unsealing.
CapsuleResult<Bytes> encrypt_aes_gcm_256(std::span<const uint8_t> key, const Nonce& nonce,
                                         std::span<const uint8_t> plaintext);
// Failure: the key-length text or the cipher's one fixed failure text.
tl::expected<Bytes, std::string> decrypt_aes_gcm_256(std::span<const uint8_t> key,
                                                     std::span<const uint8_t> sealed);

// Record codecs, used by the bundle container.
CborResult<void> write_record(CborWriter& w, const HookInfo& v);
CborResult<void> write_record(CborWriter& w, const CapsuleHeader& v);
CborResult<void> write_record(CborWriter& w, const CapsuleBody& v);
CborResult<void> write_record(CborWriter& w, const SealedCapsule& v);
CborResult<void> read_record(CborReader& r, HookInfo& v);
CborResult<void> read_record(CborReader& r, CapsuleHeader& v);
CborResult<void> read_record(CborReader& r, CapsuleBody& v);
// The same; a body of kParallelBodyMin bytes or more in memory has its rows
// decoded in chunks on `runner` when it is wider than one thread, with the
// table, tag order and failures that reading it in one pass gives.
CborResult<void> read_record(CborReader& r, CapsuleBody& v, const Runner& runner);
inline constexpr size_t kParallelBodyMin = size_t{1} << 20;
CborResult<void> read_record(CborReader& r, SealedCapsule& v);
uint64_t encoded_size(const HookInfo& v);
uint64_t encoded_size(const CapsuleBody& v);

}  // namespace virelantix::capsule
