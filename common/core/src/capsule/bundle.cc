#include "capsule/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <variant>
#include <utility>
#include <vector>

#include "base/debug_str.h"
#include "base/pages.h"
#include "base/try.h"
#include "capsule/record_io.h"

namespace virelantix::capsule {

using internal::kInner2;

namespace {

constexpr size_t kFileBuffer = size_t{1} << 20;

CapsuleError file_error(std::string prefix = {}) {
  return CapsuleError(CapsuleError::Kind::FileIOError, prefix + std::strerror(errno));
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The folder that holds `path`: ".", or the text before its last "/".
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates a new file under a fresh name in `folder` and returns its
// descriptor, or -1 with errno set. The name is ".vlx-" and 16 random hex
// digits: it does not grow with the target's name, so any name the file
// system accepts for the target works. Being in the target's folder, the
// final rename stays on one file system and is atomic. `mode` is given to
// open(), so the umask applies as for any new file.
int create_temporary(const std::string& folder, mode_t mode, std::string& name,
                     int access = O_WRONLY) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    name = folder + "/.vlx-";
    for (int i = 0; i < 2; ++i) {
      uint32_t v = rd();
      for (int k = 0; k < 8; ++k, v >>= 4) name.push_back(kHex[v & 0xF]);
    }
    const int fd = ::open(name.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The file a write to `path` lands in: `path` itself, or, when it is a
// symbolic link, what the link (and any link it leads to) names, so that
// the write replaces the linked file and the link stays a link, as opening
// the path for writing would do. A link that names nothing yet leads to the
// file to create. A relative link is read from the link's folder.
CapsuleResult<std::string> resolve_target(const std::string& path) {
  std::string at = path;
  // As many links in a row as the system follows when it opens a path.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::string link(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
    if (n < 0) return tl::make_unexpected(file_error());
    // A link changed since lstat: read it again.
    if (static_cast<size_t>(n) == link.size()) {
      --hops;
      continue;
    }
    link.resize(static_cast<size_t>(n));
    if (link.empty()) {
      errno = ENOENT;
      return tl::make_unexpected(file_error());
    }
    at = link.front() == '/' ? link : folder_of(at) + "/" + link;
  }
  errno = ELOOP;
  return tl::make_unexpected(file_error());
}

// Makes a rename in `folder` durable: without it a crash can lose the new
// file although the write returned. A folder that cannot be opened for
// reading (write and search permission only) cannot be synced; the file
// is in place all the same.
CapsuleResult<void> sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  // EINVAL: a file system that does not sync folders.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    CapsuleError e = file_error();
    ::close(fd);
    return tl::make_unexpected(std::move(e));
  }
  ::close(fd);
  return {};
}

// A target that names a folder could only fail at the final rename.
CapsuleResult<void> refuse_folder_target(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return tl::make_unexpected(file_error());
  }
  return {};
}

// Writes a file through `fill` to a temporary name in the target's folder
// and renames it into place, so a failure never destroys an existing file;
// the folder is synced after the rename. A symbolic link at `path` is
// written through (resolve_target). A replaced file keeps its permission
// bits, and only those (no set-user-id, set-group-id or sticky bit): the new
// one is created with them (narrowed by the umask, so it is never wider
// while being written) and set to them exactly before the rename. A new
// file gets 0666 less the umask. Returns the size.
template <class Fill>
CapsuleResult<uint64_t> replace_file(const std::string& link_or_path, Fill&& fill) {
  VLX_ASSIGN_OR_RETURN(const std::string path, resolve_target(link_or_path));
  VLX_TRY(refuse_folder_target(path));
  struct stat old;
  const bool replacing = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const std::string folder = folder_of(path);
  std::string tmp;
  const int fd = create_temporary(folder, replacing ? old.st_mode & 0777 : 0666, tmp);
  if (fd < 0) return tl::make_unexpected(file_error());

  FilePtr f(::fdopen(fd, "wb"));
  // From here on every failure closes and removes the temporary file. The
  // error is built (reading errno) before the close can change errno.
  auto fail = [&](CapsuleError e) -> CapsuleResult<uint64_t> {
    f.reset();
    ::unlink(tmp.c_str());
    return tl::make_unexpected(std::move(e));
  };
  if (!f) {
    CapsuleError e = file_error();
    ::close(fd);
    return fail(std::move(e));
  }
  std::setvbuf(f.get(), nullptr, _IOFBF, kFileBuffer);
  if (auto r = fill(f.get()); !r) return fail(std::move(r.error()));
  // Everything must reach the file before its size is read and before it
  // replaces the old one.
  if (std::fflush(f.get()) != 0) {
    return fail(CapsuleError(
        CapsuleError::Kind::CBOREncodeError,
        "encoding v1 bundle: " + CborError::io(base::debug_str(std::strerror(errno))).to_string()));
  }
  if (replacing && ::fchmod(fd, old.st_mode & 0777) != 0) return fail(file_error());
  if (::fsync(fd) != 0) return fail(file_error());
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(file_error("getting file size: "));
  if (std::fclose(f.release()) != 0) return fail(file_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(file_error());
  VLX_TRY(sync_folder(folder));
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

// ---------------------------------------------------------------- records

CborResult<void> write_record(CborWriter& w, const FileHeader& v) {
  VLX_TRY(w.write_array(2));
  VLX_TRY(w.write_array(v.magic.size()));
  for (uint8_t b : v.magic) VLX_TRY(w.write_uint(b));
  return w.write_uint(v.version);
}

CborResult<void> read_record(CborReader& r, FileHeader& v) {
  return r.read_record(2, kInner2, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner2));
    // An array of 8 integers, or a byte string of the same 8 bytes.
    VLX_ASSIGN_OR_RETURN(Bytes magic, r.read_bytes());
    if (magic.size() != v.magic.size()) {
      return tl::make_unexpected(CborError::semantic(
          std::nullopt,
          "invalid length " + std::to_string(magic.size()) + ", expected an array of length 8"));
    }
    std::copy(magic.begin(), magic.end(), v.magic.begin());
    VLX_TRY(r.next_field(head, 1, kInner2));
    VLX_ASSIGN_OR_RETURN(v.version, r.read_uint(255, "u8"));
    return {};
  });
}

CborResult<void> write_record(CborWriter& w, const BundleHeader& v) {
  VLX_TRY(w.write_array(2));
  VLX_TRY(serialize_domain_id(v.domain_id, w));
  return w.write_int(v.created_at);
}

CborResult<void> read_record(CborReader& r, BundleHeader& v) {
  return r.read_record(2, kInner2, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner2));
    VLX_ASSIGN_OR_RETURN(v.domain_id, deserialize_domain_id(r));
    VLX_TRY(r.next_field(head, 1, kInner2));
    VLX_ASSIGN_OR_RETURN(v.created_at, r.read_int(INT64_MIN, INT64_MAX, "i64"));
    return {};
  });
}

CborResult<void> write_record(CborWriter& w, const CapsuleBundle& v) {
  VLX_TRY(w.write_array(2));
  VLX_TRY(write_record(w, v.header));
  return internal::write_record_list(w, v.capsules);
}

CborResult<void> read_record(CborReader& r, CapsuleBundle& v) {
  return r.read_record(2, kInner2, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner2));
    VLX_TRY(read_record(r, v.header));
    VLX_TRY(r.next_field(head, 1, kInner2));
    return internal::read_record_list(r, v.capsules);
  });
}

// ---------------------------------------------------------------- bundle

CapsuleBundle CapsuleBundle::create(std::string domain_id) {
  CapsuleBundle b;
  b.header.domain_id = std::move(domain_id);
  b.header.created_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  return b;
}

std::vector<std::string> CapsuleBundle::capsule_ids() && {
  std::vector<std::string> ids;
  ids.reserve(capsules.size());
  for (auto& c : capsules) ids.push_back(std::move(c.header.capsule_id));
  capsules.clear();
  return ids;
}

namespace {

// The file header that starts every bundle stream, flushed.
CapsuleResult<void> write_file_header(CborWriter& w) {
  if (auto r =
          write_record(w, FileHeader::create(kBundleVersion)).and_then([&] { return w.flush(); });
      !r) {
    return tl::make_unexpected(CapsuleError(CapsuleError::Kind::CBOREncodeError,
                                            "encoding header: " + r.error().to_string()));
  }
  return {};
}

}  // namespace

CapsuleResult<void> CapsuleBundle::export_to_writer(ByteSink& sink) const {
  CborWriter w(sink);
  VLX_TRY(write_file_header(w));
  if (auto r = write_record(w, *this).and_then([&] { return w.flush(); }); !r) {
    return tl::make_unexpected(CapsuleError(CapsuleError::Kind::CBOREncodeError,
                                            "encoding v1 bundle: " + r.error().to_string()));
  }
  return {};
}

CapsuleResult<uint64_t> CapsuleBundle::encoded_size() const {
  CountingSink counter;
  VLX_TRY(export_to_writer(counter));
  return counter.count();
}

namespace {

// A buffer of the encoded size is filled exactly: bytes left over mean
// the encoding came out shorter than it was counted.
CapsuleResult<void> filled(const SpanSink& sink) {
  if (sink.left() != 0) {
    return tl::make_unexpected(CapsuleError(
        CapsuleError::Kind::CBOREncodeError,
        "encoding v1 bundle: " +
            CborError::io(base::debug_str("fewer bytes than the buffer holds")).to_string()));
  }
  return {};
}

}  // namespace

CapsuleResult<void> CapsuleBundle::write_to(std::span<uint8_t> out, const Runner& runner) const {
  SpanSink sink(out, runner);
  VLX_TRY(export_to_writer(sink));
  return filled(sink);
}

CapsuleResult<void> CapsuleBundle::move_to(std::span<uint8_t> out, const Runner& runner) {
  // export_to_writer's records, with the writer flushed after each capsule:
  // its ciphertext has been copied out then, and nothing reads it again.
  SpanSink sink(out, runner);
  CborWriter w(sink);
  VLX_TRY(write_file_header(w));
  auto body = [&]() -> CborResult<void> {
    VLX_TRY(w.write_array(2));
    VLX_TRY(write_record(w, header));
    VLX_TRY(w.write_array(capsules.size()));
    for (SealedCapsule& capsule : capsules) {
      auto written = write_record(w, capsule).and_then([&] { return w.flush(); });
      // A buffer this capsule alone holds goes back to the kernel now: the
      // allocator keeps a freed buffer's pages resident where a worker's
      // heap made it, and the bytes being written take their place.
      std::shared_ptr<const Bytes> buffer =
          capsule.ciphertext.writable() ? capsule.ciphertext.buffer() : nullptr;
      capsule.ciphertext = SharedBytes();
      if (buffer != nullptr && buffer.use_count() == 1) {
        base::discard_blocks(const_cast<uint8_t*>(buffer->data()), buffer->size());
      }
      VLX_TRY(std::move(written));
    }
    return w.flush();
  };
  if (auto r = body(); !r) {
    for (SealedCapsule& capsule : capsules) capsule.ciphertext = SharedBytes();
    return tl::make_unexpected(CapsuleError(CapsuleError::Kind::CBOREncodeError,
                                            "encoding v1 bundle: " + r.error().to_string()));
  }
  return filled(sink);
}

CapsuleResult<Bytes> CapsuleBundle::export_to_bytes() const {
  VLX_ASSIGN_OR_RETURN(uint64_t n, encoded_size());
  Bytes out;
  // Advised before the fill first touches the pages.
  out.reserve(n);
  base::advise_huge_pages(out.data(), out.capacity());
  out.resize(n);
  VLX_TRY(write_to(out));
  return out;
}

CapsuleResult<uint64_t> CapsuleBundle::room_before_next(const CapsuleHeader& header,
                                                        uint64_t ciphertext_len) const {
  // The encoding with the capsule's ciphertext left empty, less that empty
  // string's head: the ciphertext is the encoding's last item.
  CapsuleBundle sized;
  sized.header = this->header;
  sized.capsules = capsules;
  sized.capsules.push_back(SealedCapsule{header, SharedBytes()});
  VLX_ASSIGN_OR_RETURN(uint64_t n, sized.encoded_size());
  return n - cbor_head_size(0) + cbor_head_size(ciphertext_len);
}

CapsuleResult<Bytes> CapsuleBundle::take_bytes() {
  if (capsules.empty()) return export_to_bytes();
  VLX_ASSIGN_OR_RETURN(uint64_t n, encoded_size());
  SharedBytes& last = capsules.back().ciphertext;
  const std::shared_ptr<const Bytes> buffer = last.buffer();
  // Two holders: `last` and `buffer` above.
  if (!last.writable() || buffer == nullptr || buffer.use_count() != 2 || buffer->size() != n ||
      last.data() + last.size() != buffer->data() + buffer->size()) {
    return export_to_bytes();
  }
  // The buffer was created writable and no one else holds it; the bytes
  // of the ciphertext are written onto themselves (SpanSink leaves them).
  auto& out = const_cast<Bytes&>(*buffer);
  VLX_TRY(write_to(out));
  Bytes taken = std::move(out);
  last = SharedBytes();
  return taken;
}

CapsuleResult<void> CapsuleBundle::check_file_target(const std::string& link_or_path) {
  VLX_ASSIGN_OR_RETURN(const std::string path, resolve_target(link_or_path));
  VLX_TRY(refuse_folder_target(path));
  std::string probe;
  const int fd = create_temporary(folder_of(path), 0600, probe);
  if (fd < 0) return tl::make_unexpected(file_error());
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

CapsuleResult<uint64_t> CapsuleBundle::export_to_file(const std::string& path) const {
  return replace_file(path, [&](std::FILE* f) -> CapsuleResult<void> {
    FileSink sink(f);
    return export_to_writer(sink);
  });
}

// ---------------------------------------------------------------- BundleFileWriter

namespace {

// The head of the capsule list is given this many bytes of room: a count
// of 256 to 65535.
constexpr uint64_t kReservedListHead = 3;

// Records written at once at most, each on a thread of its own: one more
// than the one the disk is taking lets the caller go on while a write waits
// for the kernel to take dirty pages off its hands.
constexpr size_t kWritesUnderWay = 2;

CapsuleError already_written() {
  return CapsuleError(CapsuleError::Kind::FileIOError, "the bundle file was already written");
}

CapsuleError written_by_parent() {
  return CapsuleError(CapsuleError::Kind::FileIOError,
                      "the bundle file is written by the process that began it, not by a child "
                      "forked from it");
}

// Writes at an offset of a file, moving on by what it wrote, with no file
// position shared with anyone.
class OffsetSink final : public ByteSink {
 public:
  OffsetSink(int fd, uint64_t at) : fd_(fd), at_(at) {}
  tl::expected<void, std::string> write(const uint8_t* src, size_t n) override {
    while (n > 0) {
      const ssize_t k = ::pwrite(fd_, src, n, static_cast<off_t>(at_));
      // A short count (a full disk) is asked again, and the next call
      // tells why.
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        return tl::make_unexpected(std::string(std::strerror(k == 0 ? EIO : errno)));
      }
      src += k;
      n -= static_cast<size_t>(k);
      at_ += static_cast<uint64_t>(k);
    }
    return {};
  }

 private:
  int fd_;
  uint64_t at_;
};

CapsuleError record_error(const CborError& e) {
  return CapsuleError(CapsuleError::Kind::CBOREncodeError, "encoding v1 bundle: " + e.to_string());
}

// What comes before a bundle stream's capsule list: the file header, the
// bundle's array head and its header.
CapsuleResult<Bytes> bundle_heads(const BundleHeader& header) {
  Bytes heads;
  VectorSink sink(heads);
  CborWriter w(sink);
  if (auto r = write_record(w, FileHeader::create(kBundleVersion))
                   .and_then([&] { return w.write_array(2); })
                   .and_then([&] { return write_record(w, header); })
                   .and_then([&] { return w.flush(); });
      !r) {
    return tl::make_unexpected(record_error(r.error()));
  }
  return heads;
}

// The length of a capsule's record, without reading its ciphertext.
CapsuleResult<uint64_t> record_size(const SealedCapsule& capsule) {
  CountingSink counter;
  CborWriter w(counter);
  if (auto r = write_record(w, capsule).and_then([&] { return w.flush(); }); !r) {
    return tl::make_unexpected(record_error(r.error()));
  }
  return counter.count();
}

CapsuleResult<void> write_capsule_at(int fd, uint64_t at, const SealedCapsule& capsule) {
  OffsetSink sink(fd, at);
  CborWriter w(sink);
  if (auto r = write_record(w, capsule).and_then([&] { return w.flush(); }); !r) {
    return tl::make_unexpected(record_error(r.error()));
  }
  return {};
}

// Copies `n` bytes at `from` in `in` to `to` in `out`: in the kernel where
// the file system can (no pass through this process's memory), else through
// a buffer.
CapsuleResult<void> copy_range(int in, uint64_t from, int out, uint64_t to, uint64_t n) {
  while (n > 0) {
    auto a = static_cast<off_t>(from);
    auto b = static_cast<off_t>(to);
    const ssize_t k = ::copy_file_range(in, &a, out, &b, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      break;
    }
    if (k < 0) return tl::make_unexpected(file_error());
    if (k == 0) {
      errno = EIO;  // the source ends early: cut short by someone else
      return tl::make_unexpected(file_error());
    }
    from += static_cast<uint64_t>(k);
    to += static_cast<uint64_t>(k);
    n -= static_cast<uint64_t>(k);
  }
  std::vector<uint8_t> chunk(n == 0 ? 0 : std::min<uint64_t>(n, kFileBuffer));
  while (n > 0) {
    const ssize_t k =
        ::pread(in, chunk.data(), std::min<uint64_t>(n, chunk.size()), static_cast<off_t>(from));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k == 0) errno = EIO;
      return tl::make_unexpected(file_error());
    }
    OffsetSink sink(out, to);
    if (auto w = sink.write(chunk.data(), static_cast<size_t>(k)); !w) {
      return tl::make_unexpected(CapsuleError(CapsuleError::Kind::FileIOError, w.error()));
    }
    from += static_cast<uint64_t>(k);
    to += static_cast<uint64_t>(k);
    n -= static_cast<uint64_t>(k);
  }
  return {};
}

}  // namespace

struct BundleFileWriter::State {
  // One record's write, on a thread of its own or, when none can be
  // started, on the caller's.
  struct Write {
    int fd;
    uint64_t at;
    uint64_t size;
    SealedCapsule capsule;
    CapsuleResult<void> result;
    std::exception_ptr thrown;  // rethrown to the caller that collects it
    void run() {
      try {
        write();
      } catch (...) {
        thrown = std::current_exception();
      }
    }
    void write() {
      result = write_capsule_at(fd, at, capsule);
#ifdef SYNC_FILE_RANGE_WRITE
      // The disk starts on the record now, while the next one is sealed,
      // rather than when the kernel finds enough of the file waiting or
      // at commit's fsync; nor does the file's waiting share grow until
      // the kernel holds back every writer of the machine. A hint only:
      // fsync still decides.
      if (result) {
        (void)::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(size),
                                SYNC_FILE_RANGE_WRITE);
      }
#endif
      // Let go of as soon as it is written, not when the caller next looks.
      capsule = SealedCapsule();
    }
  };

  std::string path;    // as given; resolved again at commit, as export_to_file does
  std::string folder;  // of the temporary file
  std::string tmp;     // its name; empty once removed or renamed
  int fd = -1;
  mode_t mode = 0;      // the temporary file's permission bits
  mode_t new_mode = 0;  // those of a new file: 0666 less the umask
  Bytes heads;          // the file header, the bundle's array head and header
  uint64_t end = 0;     // where the next record goes
  uint64_t count = 0;
  bool spent = false;
  std::optional<CapsuleError> failed;  // the first write that failed
  // The process whose threads write the records. A child forked from it
  // has none of them: joining one would wait forever.
  const pid_t pid = ::getpid();
  // The writes under way or ended and not yet collected, oldest first.
  struct InFlight {
    std::thread thread;
    std::shared_ptr<Write> write;
  };
  std::deque<InFlight> writes;

  // Waits for the oldest write and collects its outcome.
  CapsuleResult<void> collect_one() {
    InFlight w = std::move(writes.front());
    writes.pop_front();
    if (w.thread.joinable()) w.thread.join();
    if (w.write->thrown) std::rethrow_exception(w.write->thrown);
    return std::move(w.write->result);
  }
  // Waits for every write; the first failure, which is also kept as the
  // writer's answer from then on (the records after it would follow a
  // hole).
  CapsuleResult<void> collect() {
    std::exception_ptr thrown;
    while (!writes.empty()) {
      CapsuleResult<void> r;
      try {
        r = collect_one();
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
      if (!r && !failed) failed = std::move(r.error());
    }
    if (thrown) std::rethrow_exception(thrown);
    if (failed) return tl::make_unexpected(*failed);
    return {};
  }

  void remove() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!tmp.empty()) ::unlink(tmp.c_str());
    tmp.clear();
  }

  ~State() {
    try {
      (void)collect();
    } catch (...) {
      // Nobody left to tell: the file is removed all the same.
    }
    remove();
  }
};

BundleFileWriter::BundleFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

BundleFileWriter::BundleFileWriter(BundleFileWriter&& other) noexcept = default;

BundleFileWriter::~BundleFileWriter() {
  if (state_ && state_->pid != ::getpid()) {
    // In a forked child: the writes under way are the parent's, and so is
    // the temporary file. The state is left as it is, never joined.
    if (state_->fd >= 0) ::close(state_->fd);
    (void)state_.release();
  }
}

CapsuleResult<BundleFileWriter> BundleFileWriter::create(std::string path, BundleHeader header) {
  VLX_ASSIGN_OR_RETURN(const std::string target, resolve_target(path));
  VLX_TRY(refuse_folder_target(target));
  auto s = std::make_unique<State>();
  s->path = std::move(path);
  s->folder = folder_of(target);
  // Created as a new file is, so that its bits tell the umask's share.
  s->fd = create_temporary(s->folder, 0666, s->tmp, O_RDWR);
  if (s->fd < 0) return tl::make_unexpected(file_error());
  struct stat st;
  if (::fstat(s->fd, &st) != 0) return tl::make_unexpected(file_error());
  s->new_mode = s->mode = st.st_mode & 0777;
  // Never wider than the file it is to replace while it is being written.
  struct stat old;
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    s->mode = old.st_mode & 0777 & s->new_mode;
    if (::fchmod(s->fd, s->mode) != 0) return tl::make_unexpected(file_error());
  }
  VLX_ASSIGN_OR_RETURN(s->heads, bundle_heads(header));
  s->end = s->heads.size() + kReservedListHead;
  return BundleFileWriter(std::move(s));
}

CapsuleResult<void> BundleFileWriter::append(SealedCapsule capsule) {
  if (state_ && state_->pid != ::getpid()) return tl::make_unexpected(written_by_parent());
  if (!state_ || state_->spent) return tl::make_unexpected(already_written());
  State& s = *state_;
  if (s.failed) return tl::make_unexpected(*s.failed);
  if (s.writes.size() >= kWritesUnderWay) {
    // The oldest write, or, when it failed, all of them.
    CapsuleResult<void> r = s.collect_one();
    if (!r) {
      s.failed = std::move(r.error());
      return s.collect();
    }
  }
  VLX_ASSIGN_OR_RETURN(const uint64_t size, record_size(capsule));
  auto write = std::make_shared<State::Write>(
      State::Write{s.fd, s.end, size, std::move(capsule), CapsuleResult<void>{}, {}});
  s.end += size;
  ++s.count;
  std::thread thread;
  try {
    thread = std::thread([write] { write->run(); });
  } catch (const std::system_error&) {
    // No thread to be had: written here, now.
    write->run();
  }
  s.writes.push_back({std::move(thread), std::move(write)});
  return {};
}

CapsuleResult<uint64_t> BundleFileWriter::commit() {
  if (state_ && state_->pid != ::getpid()) return tl::make_unexpected(written_by_parent());
  if (!state_ || state_->spent) return tl::make_unexpected(already_written());
  State& s = *state_;
  s.spent = true;
  // From here on every failure removes the temporary file.
  auto fail = [&](CapsuleError e) -> CapsuleResult<uint64_t> {
    s.remove();
    return tl::make_unexpected(std::move(e));
  };
  if (auto r = s.collect(); !r) return fail(std::move(r.error()));
  // The target as it is now, as export_to_file would find it.
  auto target = resolve_target(s.path).and_then([](std::string t) -> CapsuleResult<std::string> {
    VLX_TRY(refuse_folder_target(t));
    return t;
  });
  if (!target) return fail(std::move(target.error()));
  const std::string folder = folder_of(*target);

  Bytes heads = s.heads;
  {
    VectorSink sink(heads);
    CborWriter w(sink);
    if (auto r = w.write_array(s.count).and_then([&] { return w.flush(); }); !r) {
      return fail(record_error(r.error()));
    }
  }
  const uint64_t data_at = s.heads.size() + kReservedListHead;
  if (heads.size() != data_at || folder != s.folder) {
    // The records move once, to where the heads of this width end (or into
    // the folder the target is in now, so that the rename stays on its file
    // system).
    std::string moved;
    const int fd = create_temporary(folder, s.mode, moved, O_RDWR);
    if (fd < 0) return fail(file_error());
    auto copied = copy_range(s.fd, data_at, fd, heads.size(), s.end - data_at);
    s.remove();
    s.fd = fd;
    s.tmp = std::move(moved);
    s.folder = folder;
    if (!copied) return fail(std::move(copied.error()));
  }
  OffsetSink sink(s.fd, 0);
  if (auto w = sink.write(heads.data(), heads.size()); !w) {
    return fail(record_error(CborError::io(base::debug_str(w.error()))));
  }
  struct stat old;
  const bool replacing = ::stat(target->c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const mode_t mode = replacing ? old.st_mode & 0777 : s.new_mode;
  if (mode != s.mode && ::fchmod(s.fd, mode) != 0) return fail(file_error());
  if (::fsync(s.fd) != 0) return fail(file_error());
  struct stat st;
  if (::fstat(s.fd, &st) != 0) return fail(file_error("getting file size: "));
  const int fd = std::exchange(s.fd, -1);
  if (::close(fd) != 0) return fail(file_error());
  if (::rename(s.tmp.c_str(), target->c_str()) != 0) return fail(file_error());
  s.tmp.clear();
  VLX_TRY(sync_folder(folder));
  return static_cast<uint64_t>(st.st_size);
}

// ---------------------------------------------------------------- BundleMemoryWriter

namespace {

// The head of the capsule list is given one byte of room: a count below 24.
constexpr uint64_t kReservedCountHead = 1;

CapsuleError memory_writer_spent() {
  return CapsuleError(CapsuleError::Kind::CBOREncodeError, "the bundle was already written");
}

}  // namespace

CapsuleResult<BundleMemoryWriter> BundleMemoryWriter::create(const BundleHeader& header,
                                                             Grow grow) {
  VLX_ASSIGN_OR_RETURN(Bytes heads, bundle_heads(header));
  BundleMemoryWriter writer(std::move(heads), std::move(grow));
  writer.end_ = writer.heads_.size() + kReservedCountHead;
  return writer;
}

CapsuleResult<std::span<uint8_t>> BundleMemoryWriter::reserve(uint64_t n) {
  if (buffer_.size() >= n) return buffer_;
  std::span<uint8_t> grown = grow_(n);
  if (grown.size() < n) {
    buffer_ = {};
    return tl::make_unexpected(record_error(CborError::io(base::debug_str("out of memory"))));
  }
  buffer_ = grown;
  return buffer_;
}

CapsuleResult<void> BundleMemoryWriter::append(SealedCapsule capsule, const Runner& runner) {
  if (spent_) return tl::make_unexpected(memory_writer_spent());
  VLX_ASSIGN_OR_RETURN(const uint64_t n, record_size(capsule));
  VLX_ASSIGN_OR_RETURN(std::span<uint8_t> out, reserve(end_ + n));
  SpanSink sink(out.subspan(end_, n), runner);
  CborWriter w(sink);
  if (auto r = write_record(w, capsule).and_then([&] { return w.flush(); }); !r) {
    spent_ = true;  // a record cut short: the bytes after it would follow a hole
    return tl::make_unexpected(record_error(r.error()));
  }
  if (sink.left() != 0) {
    spent_ = true;
    return tl::make_unexpected(
        record_error(CborError::io(base::debug_str("fewer bytes than the record was counted"))));
  }
  end_ += n;
  ++count_;
  return {};
}

CapsuleResult<std::span<uint8_t>> BundleMemoryWriter::place(const CapsuleHeader& header,
                                                            uint64_t ciphertext_len) {
  if (spent_) return tl::make_unexpected(memory_writer_spent());
  // The record with an empty ciphertext, less that empty string's head:
  // the ciphertext is the record's last item.
  VLX_ASSIGN_OR_RETURN(const uint64_t empty, record_size(SealedCapsule{header, SharedBytes()}));
  const uint64_t before = empty - cbor_head_size(0) + cbor_head_size(ciphertext_len);
  VLX_ASSIGN_OR_RETURN(std::span<uint8_t> out, reserve(end_ + before + ciphertext_len));
  return out.subspan(end_ + before, ciphertext_len);
}

CapsuleResult<uint64_t> BundleMemoryWriter::finish() {
  if (spent_) return tl::make_unexpected(memory_writer_spent());
  spent_ = true;
  Bytes heads = heads_;
  {
    VectorSink sink(heads);
    CborWriter w(sink);
    if (auto r = w.write_array(count_).and_then([&] { return w.flush(); }); !r) {
      return tl::make_unexpected(record_error(r.error()));
    }
  }
  // The head is never narrower than its room: the bundle is never shorter
  // than what was written.
  const uint64_t data_at = heads_.size() + kReservedCountHead;
  const uint64_t size = end_ - data_at + heads.size();
  VLX_ASSIGN_OR_RETURN(std::span<uint8_t> out, reserve(size));
  if (heads.size() != data_at) {
    // A count of 24 or more: the records move once, to where its head ends.
    std::memmove(out.data() + heads.size(), out.data() + data_at, end_ - data_at);
  }
  std::memcpy(out.data(), heads.data(), heads.size());
  return size;
}

namespace {

// Reads the file header that starts every bundle stream and refuses one of
// another magic or version.
CapsuleResult<void> read_file_header(CborReader& r) {
  FileHeader fh;
  if (auto read = read_record(r, fh); !read) {
    return tl::make_unexpected(CapsuleError(CapsuleError::Kind::CBORDecodeError,
                                            "decoding header: " + read.error().to_string()));
  }
  if (fh.magic != BUNDLE_MAGIC) {
    return tl::make_unexpected(CapsuleError(CapsuleError::Kind::BadMagic, "invalid magic"));
  }
  if (fh.version != kBundleVersion) {
    return tl::make_unexpected(
        CapsuleError(CapsuleError::Kind::UnsupportedVersion,
                     "unrecognized file format version " + std::to_string(fh.version)));
  }
  return {};
}

}  // namespace

CapsuleResult<CapsuleBundle> CapsuleBundle::import_from(CborReader& r) {
  VLX_TRY(read_file_header(r));
  CapsuleBundle bundle;
  if (auto read = read_record(r, bundle); !read) {
    return tl::make_unexpected(CapsuleError(CapsuleError::Kind::CBORDecodeError,
                                            "decoding v1 bundle: " + read.error().to_string()));
  }
  return bundle;
}

CapsuleResult<CapsuleBundle> CapsuleBundle::import_from_reader(ByteSource& source) {
  CborReader r(source);
  return import_from(r);
}

CapsuleResult<CapsuleBundle> CapsuleBundle::import_from_bytes(std::span<const uint8_t> bytes) {
  CborReader r(bytes);
  return import_from(r);
}

CapsuleResult<CapsuleBundle> CapsuleBundle::import_from_bytes(Bytes&& bytes) {
  // Handed over whole: the capsules' ciphertexts may be decrypted in place.
  CborReader r(std::make_shared<Bytes>(std::move(bytes)));
  return import_from(r);
}

CapsuleResult<CapsuleBundle> CapsuleBundle::import_from_bytes(std::span<const uint8_t> bytes,
                                                              std::shared_ptr<const void> keeper) {
  CborReader r(bytes, std::move(keeper));
  return import_from(r);
}

CapsuleResult<CapsuleBundle> CapsuleBundle::import_from_file(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return tl::make_unexpected(file_error());
  std::setvbuf(f.get(), nullptr, _IOFBF, kFileBuffer);
  FileSource source(f.get());
  return import_from_reader(source);
}

// ---------------------------------------------------------------- BundleFile

namespace {

// The capsule list of a bundle file, as read_record(CapsuleBundle) reads
// it, with each ciphertext passed over where the source can.
CborResult<void> read_file_capsules(CborReader& r, std::vector<BundleFile::Capsule>& out) {
  return internal::read_vector(r, out, [&](BundleFile::Capsule& c) {
    return r.read_record(2, kInner2, [&](CborReader::ArrayHead& head) -> CborResult<void> {
      VLX_TRY(r.next_field(head, 0, kInner2));
      VLX_TRY(read_record(r, c.header));
      VLX_TRY(r.next_field(head, 1, kInner2));
      VLX_ASSIGN_OR_RETURN(auto bytes, r.read_or_skip_bytes());
      if (auto* skipped = std::get_if<CborReader::SkippedBytes>(&bytes)) {
        c.offset = skipped->offset;
        c.size = skipped->size;
        c.in_file = true;
      } else {
        c.held = std::move(std::get<SharedBytes>(bytes));
        c.size = c.held.size();
      }
      return {};
    });
  });
}

}  // namespace

BundleFile::~BundleFile() {
  if (file_ != nullptr) std::fclose(file_);
}

CapsuleResult<std::shared_ptr<const BundleFile>> BundleFile::open(const std::string& path) {
  // "e": close-on-exec.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return tl::make_unexpected(file_error());
  std::shared_ptr<BundleFile> bundle(new BundleFile());
  bundle->file_ = f;
  // Only headers are read through the stream: a small buffer serves.
  std::setvbuf(f, nullptr, _IOFBF, 64 * 1024);
  FileSource source(f);
  CborReader r(source);
  VLX_TRY(read_file_header(r));
  auto read = r.read_record(2, kInner2, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner2));
    VLX_TRY(read_record(r, bundle->header_));
    VLX_TRY(r.next_field(head, 1, kInner2));
    return read_file_capsules(r, bundle->capsules_);
  });
  if (!read) {
    return tl::make_unexpected(CapsuleError(CapsuleError::Kind::CBORDecodeError,
                                            "decoding v1 bundle: " + read.error().to_string()));
  }
  return std::shared_ptr<const BundleFile>(std::move(bundle));
}

namespace {

// Ciphertexts from this size on are read in slices on a runner wider than
// one thread: below it, setting the slices up costs more than it saves.
constexpr size_t kSlicedReadMin = size_t{8} << 20;

}  // namespace

CapsuleResult<void> BundleFile::read_ciphertext(size_t k, uint8_t* to, uint64_t lo,
                                                uint64_t hi) const {
  const Capsule& c = capsules_.at(k);
  const uint64_t size = c.in_file ? c.size : c.held.span().size();
  if (lo > hi || hi > size) {
    return tl::make_unexpected(CapsuleError(CapsuleError::Kind::FileIOError,
                                            "a read past the end of the capsule's ciphertext"));
  }
  if (!c.in_file) {
    if (hi > lo) std::memcpy(to, c.held.span().data() + lo, hi - lo);
    return {};
  }
  const int fd = ::fileno(file_);
  for (uint64_t done = lo; done < hi;) {
    const ssize_t got =
        ::pread(fd, to + (done - lo), hi - done, static_cast<off_t>(c.offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return tl::make_unexpected(file_error());
    if (got == 0) {
      return tl::make_unexpected(CapsuleError(CapsuleError::Kind::FileIOError,
                                              "the bundle file ends before the capsule's "
                                              "ciphertext (it was cut short after it was "
                                              "opened)"));
    }
    done += static_cast<uint64_t>(got);
  }
  return {};
}

CapsuleResult<std::span<const uint8_t>> BundleFile::ciphertext(size_t k, Bytes& buffer,
                                                               const Runner& runner) const {
  const Capsule& c = capsules_.at(k);
  if (!c.in_file) return c.held.span();
  const size_t n = static_cast<size_t>(c.size);
  const bool sliced = runner.width > 1 && n >= kSlicedReadMin;
  const size_t slices = sliced ? runner.width * 2 : 1;
  if (buffer.size() < n) {
    if (sliced) {
      // The bytes it holds are read over anyway: a fresh buffer, its
      // pages faulted side by side (one thread faulting them all was most
      // of the read's time), then filled in resident memory.
      buffer.clear();
      size_for_stretches(buffer, n, runner);
    } else {
      internal::reserve_bytes(buffer, n - buffer.size());
    }
    buffer.resize(n);
  }
  // Reads [lo, hi) of the ciphertext into the buffer.
  auto read = [&](size_t lo, size_t hi) { return read_ciphertext(k, buffer.data() + lo, lo, hi); };
  if (!sliced) {
    VLX_TRY(read(0, n));
  } else {
    std::vector<CapsuleResult<void>> read_slices(slices);
    runner(slices, [&](size_t i) { read_slices[i] = read(n * i / slices, n * (i + 1) / slices); });
    for (auto& slice : read_slices) {
      if (!slice) return tl::make_unexpected(std::move(slice.error()));
    }
  }
  return std::span<const uint8_t>(buffer.data(), n);
}

}  // namespace virelantix::capsule
