#pragma once

// The bundle container, in files and byte buffers:
//   FileHeader    = [magic: array of 8 unsigned integers, version]
//   CapsuleBundle = [[packed domain_id, created_at ms], [SealedCapsule...]]
// A stream holds the file header item directly followed by the bundle item,
// with no length, checksum or trailer. Bytes after the bundle are ignored.

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capsule/capsule.h"
#include "capsule/cbor.h"
#include "capsule/common.h"

namespace virelantix::capsule {

inline constexpr std::array<uint8_t, 8> BUNDLE_MAGIC = {0xF9, 0xD8, 0x84, 0x53,
                                                        0x90, 0xC9, 0x02, 0x68};
inline constexpr uint8_t kBundleVersion = 1;

struct FileHeader {
  std::array<uint8_t, 8> magic = BUNDLE_MAGIC;
  uint8_t version = kBundleVersion;

  static FileHeader create(uint8_t version) { return FileHeader{BUNDLE_MAGIC, version}; }
};

struct BundleHeader {
  std::string domain_id;   // "dm-" + 11 base58 characters
  int64_t created_at = 0;  // milliseconds since the Unix epoch, UTC
};

class CapsuleBundle {
 public:
  BundleHeader header;
  std::vector<SealedCapsule> capsules;

  // An empty bundle stamped with the current time.
  static CapsuleBundle create(std::string domain_id);

  void add_capsule(SealedCapsule capsule) { capsules.push_back(std::move(capsule)); }

  // The capsule ids in capsule order; consumes the bundle.
  std::vector<std::string> capsule_ids() &&;

  CapsuleResult<void> export_to_writer(ByteSink& sink) const;
  // The one road to a bundle's bytes in memory: `encoded_size` counts them
  // (without reading a ciphertext) and `write_to` writes them into a buffer
  // of exactly that size, which the caller allocates once (a byte vector in
  // export_to_bytes and take_bytes, a Python bytes object in the binding's
  // export, which passes the session's Runner: see SpanSink). A buffer of
  // another size is refused; nothing is written past its end.
  CapsuleResult<uint64_t> encoded_size() const;
  CapsuleResult<void> write_to(std::span<uint8_t> out, const Runner& runner = {}) const;
  CapsuleResult<Bytes> export_to_bytes() const;
  // write_to that lets each capsule's ciphertext go as soon as it is
  // written, so that the sealed capsules and the bundle's bytes are not held
  // whole at once. The same bytes and failures as write_to; afterwards,
  // also on failure, the capsules hold no ciphertext (their headers stay).
  CapsuleResult<void> move_to(std::span<uint8_t> out, const Runner& runner = {});
  // The bytes of the encoding that would come before the ciphertext of one
  // more capsule with `header` and a ciphertext of `ciphertext_len` bytes,
  // added last: the room to leave in front when sealing it
  // (Capsule::seal), so that take_bytes finds the whole bundle's place in
  // the capsule's own buffer.
  CapsuleResult<uint64_t> room_before_next(const CapsuleHeader& header,
                                           uint64_t ciphertext_len) const;
  // export_to_bytes without a copy of the last ciphertext when it can: when
  // the last capsule's ciphertext is the tail of a writable buffer that no
  // other view shares, with exactly the room in front for the rest of the
  // encoding, the rest is written there and the buffer is the result.
  // Otherwise as export_to_bytes. Leaves the last capsule without its
  // ciphertext (the headers stay).
  CapsuleResult<Bytes> take_bytes();
  // Writes to a temporary file in the target's folder and renames it into
  // place, so a failure never destroys an existing file, then syncs the
  // folder. A symbolic link at `path` is written through: the file it leads
  // to is replaced and the link stays. A replaced file keeps its permission
  // bits and only those (no set-user-id, set-group-id or sticky bit); a new
  // one gets 0666 less the umask. Returns the size.
  CapsuleResult<uint64_t> export_to_file(const std::string& path) const;
  // Whether export_to_file can create its file for `path`: fails as it
  // would when the folder is missing or cannot be written, or when `path`
  // names a folder. Creates a temporary file and removes it again.
  static CapsuleResult<void> check_file_target(const std::string& path);

  static CapsuleResult<CapsuleBundle> import_from_reader(ByteSource& source);
  // Copies the ciphertexts out of `bytes`, which the caller keeps.
  static CapsuleResult<CapsuleBundle> import_from_bytes(std::span<const uint8_t> bytes);
  // Takes the buffer over: the imported capsules' ciphertexts are views of
  // it, so nothing is copied, and it is released with the last of them.
  // The views are writable (SealedCapsule::unseal_in_place).
  static CapsuleResult<CapsuleBundle> import_from_bytes(Bytes&& bytes);
  // Views `bytes`, which `keeper` keeps alive and no one changes while it
  // lives: the imported capsules' ciphertexts are read-only views that hold
  // the keeper, so nothing is copied. Accepts and refuses what the copying
  // import does, with the same texts.
  static CapsuleResult<CapsuleBundle> import_from_bytes(std::span<const uint8_t> bytes,
                                                        std::shared_ptr<const void> keeper);
  static CapsuleResult<CapsuleBundle> import_from_file(const std::string& path);

 private:
  static CapsuleResult<CapsuleBundle> import_from(CborReader& r);
};

// A bundle file opened for reading capsule by capsule, so that its
// ciphertexts never need to be in memory together. Opening reads the
// headers and passes over each ciphertext, noting where it lies; the
// refusals of a malformed file and their texts are import_from_file's.
// `read_ciphertext` then reads one ciphertext with pread at its offset: no
// file position is shared, so threads may read side by side and a forked
// child reads what its parent would. The file stays open (close-on-exec)
// while the object lives, and is never mapped: a file cut short by another
// process after it was opened would fault a mapped read, while a pread
// just comes back short and the read fails cleanly. The bytes read are the
// file's as they are then, not as they were at opening: whoever uses them
// authenticates them first.
class BundleFile {
 public:
  struct Capsule {
    CapsuleHeader header;
    // Where the ciphertext lies in the file; or, for a ciphertext stored
    // in another form than one definite byte string (read at opening),
    // its bytes in `held`.
    uint64_t offset = 0;
    uint64_t size = 0;
    bool in_file = false;
    SharedBytes held;
  };

  static CapsuleResult<std::shared_ptr<const BundleFile>> open(const std::string& path);
  BundleFile(const BundleFile&) = delete;
  BundleFile& operator=(const BundleFile&) = delete;
  ~BundleFile();

  const BundleHeader& header() const { return header_; }
  const std::vector<Capsule>& capsules() const { return capsules_; }
  // The ciphertext of capsule `k`: a view of its held bytes, or its bytes
  // read from the file into `buffer` (grown when too small, never shrunk)
  // and viewed there. Fails with FileIOError when the file no longer holds
  // them (cut short) or cannot be read. A large ciphertext is read in
  // slices side by side on a runner wider than one thread, the fresh pages
  // of the buffer faulted in the same way; the failure is the one of the
  // first slice that failed, as a read from the start would meet it.
  CapsuleResult<std::span<const uint8_t>> ciphertext(size_t k, Bytes& buffer,
                                                     const Runner& runner = {}) const;
  // Bytes [lo, hi) of capsule `k`'s ciphertext, to `to`; fails as
  // `ciphertext` does. Safe to call from several threads at once.
  CapsuleResult<void> read_ciphertext(size_t k, uint8_t* to, uint64_t lo, uint64_t hi) const;

 private:
  BundleFile() = default;
  std::FILE* file_ = nullptr;
  BundleHeader header_;
  std::vector<Capsule> capsules_;
};

// A bundle file written capsule by capsule, in memory bounded by a few
// capsules, for tables that do not fit in memory. Its bytes are exactly
// those CapsuleBundle::export_to_file writes for the same header and
// capsules. Each capsule's record goes straight into a temporary file in
// the target's folder, after room left for the file header, the bundle
// header and the capsule list's definite-length head. That head needs the
// count, known only at the end: the room is sized for a count of 256 to
// 65535 (a head of 3 bytes), the count of a table too large for memory in
// batches of usual sizes, and when the head comes out of another width
// `commit` moves the records once, in the kernel, into a new temporary
// file that leaves room of that width. `commit` then writes the heads in
// front and renames the file into place (through a symbolic link, keeping a
// replaced file's permission bits, as export_to_file does). A record is
// written on a thread of its own while the caller goes on (seals the next
// capsule), its writeback started at once; with two writes under way,
// `append` waits for the older, so the writer holds at most two capsules.
// Until `commit` succeeds the target is untouched; the destructor waits for
// the writes under way and removes the temporary file. A child forked while
// a writer lives can only let go of it: the writer's threads and temporary
// file are the parent's, and its calls fail in the child.
class BundleFileWriter {
 public:
  // Creates the temporary file; fails as check_file_target does.
  static CapsuleResult<BundleFileWriter> create(std::string path, BundleHeader header);
  BundleFileWriter(BundleFileWriter&&) noexcept;
  BundleFileWriter& operator=(BundleFileWriter&&) = delete;
  ~BundleFileWriter();

  // Starts writing the capsule's record after those before it; a failure
  // of an earlier record's write is returned here (or by commit), with the
  // text it had when it was written on the caller's thread. The capsule's
  // ciphertext is read until its write ends: its bytes must not change
  // before then.
  CapsuleResult<void> append(SealedCapsule capsule);
  // Returns the size of the written file. The writer is spent afterwards.
  CapsuleResult<uint64_t> commit();

  struct State;  // bundle.cc

 private:
  explicit BundleFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A bundle written capsule by capsule into one buffer in memory that the
// caller owns and grows (the binding's Python bytes object), for a table
// written to bytes batch by batch: each capsule's record is copied to its
// place when it comes and the capsule let go, so the sealed capsules and
// the bundle's bytes are never held whole at once, and the finished buffer
// is the bundle without another copy. Its bytes are exactly those
// CapsuleBundle::export_to_bytes gives for the same header and capsules.
// Room is left in front for the file header, the bundle header and the
// capsule list's head, whose width needs the count, known only at the
// end: the room is sized for a count below 24 (one byte), and `finish`
// moves the records once when the head comes out wider.
class BundleMemoryWriter {
 public:
  // Makes the caller's buffer hold at least `n` bytes, keeping those it
  // holds, and says where it lies now; an empty span when it cannot (out
  // of memory), which fails the call that asked.
  using Grow = std::function<std::span<uint8_t>(uint64_t n)>;

  static CapsuleResult<BundleMemoryWriter> create(const BundleHeader& header, Grow grow);

  // Copies the capsule's record after those before it, in pieces over
  // `runner` when it is long; the capsule is let go afterwards, also on
  // failure.
  CapsuleResult<void> append(SealedCapsule capsule, const Runner& runner = {});
  // Where the ciphertext of the next capsule, with `header` and a
  // ciphertext of `ciphertext_len` bytes, lies in the buffer: room for its
  // whole record is made, so that it can be sealed there
  // (Capsule::seal_consuming's `into`) and `append` then writes the record
  // around it without a copy. That capsule must be the next appended, and
  // the buffer must not grow in between.
  CapsuleResult<std::span<uint8_t>> place(const CapsuleHeader& header, uint64_t ciphertext_len);
  // Writes the heads in front and returns the bundle's size: the buffer's
  // first bytes, which it may exceed (the caller cuts it there). The writer
  // is spent afterwards.
  CapsuleResult<uint64_t> finish();

 private:
  BundleMemoryWriter(Bytes heads, Grow grow) : heads_(std::move(heads)), grow_(std::move(grow)) {}
  CapsuleResult<std::span<uint8_t>> reserve(uint64_t n);

  Bytes heads_;  // the file header, the bundle's array head and header
  Grow grow_;
  std::span<uint8_t> buffer_;
  uint64_t end_ = 0;  // where the next record goes
  uint64_t count_ = 0;
  bool spent_ = false;
};

CborResult<void> write_record(CborWriter& w, const FileHeader& v);
CborResult<void> write_record(CborWriter& w, const BundleHeader& v);
CborResult<void> write_record(CborWriter& w, const CapsuleBundle& v);
CborResult<void> read_record(CborReader& r, FileHeader& v);
CborResult<void> read_record(CborReader& r, BundleHeader& v);
CborResult<void> read_record(CborReader& r, CapsuleBundle& v);

}  // namespace virelantix::capsule
