/*
 * Caches compiled policy modules in process memory, keyed by the SHA-256 of the wasm, and
 * optionally in a private folder on disk. compiled_module looks in an LRU of 64 entries under a
 * mutex, then, without the lock, loads from disk or compiles, writes fresh compiles back, and
 * records the outcome and counters under the lock again. A disk file holds a magic tag, an
 * HMAC-SHA256 made with a per-folder key, and the serialized module. Files are written to
 * temporary names and renamed into place, and trim enforces the size limits by modification time,
 * which load refreshes. The in-memory set is rebuilt when the pid shows a forked child.
 */
#include "session/module_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "base/lru_cache.h"

namespace virelantix::session {

namespace {

// Opens every module file, ahead of the 32-byte MAC and the serialized body.
constexpr std::string_view kMagic{"VLXMOD\0\1", 8};
constexpr size_t kMacBytes = 32;
constexpr size_t kKeyBytes = 32;
constexpr const char* kKeyName = "key";
constexpr std::string_view kModuleSuffix = ".module";
constexpr std::string_view kTempPrefix = ".tmp-";
// Temporary files older than an hour are taken to be left by writers that died, and trim removes
// them.
constexpr time_t kStaleTempSeconds = 3600;

// ---------------------------------------------------------------- files

// An open descriptor, closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands the old descriptor to `other`, which closes it when it ends, so `fd =
  // Fd(::open(...))` in open_folder releases the previous one.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A key, wiped when it goes out of scope.
struct Key {
  std::array<uint8_t, kKeyBytes> bytes{};
  // OPENSSL_cleanse wipes the bytes in a way the compiler does not drop as a dead store.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Loops over short writes and retries on EINTR; any other error, or a zero-byte write, fails with
// part of the data possibly written.
bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_exactly(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A zero read (end of file before `size` bytes) also fails, so a file shorter than its stat
    // size is refused.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Only files this user made and no one else may change.
bool owned_and_private(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// mkdir -p with 0700 for every folder it makes.
void make_folders(const std::string& path) {
  // For "/a/b/c" it makes "/a", "/a/b", then "/a/b/c" (npos takes the whole path). Starting at
  // index 1 skips the root slash, and errors are ignored because open_folder checks the result.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string prefix = path.substr(0, at);
    if (!prefix.empty()) ::mkdir(prefix.c_str(), 0700);
    if (at == std::string::npos) break;
  }
}

ModuleDiskCache::Folder open_folder(const std::string& path, Fd& out) {
  using F = ModuleDiskCache::Folder;
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Only a missing folder is created; any other failure to open is classified below.
  if (!fd.ok() && errno == ENOENT) {
    make_folders(path);
    fd = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // errno is still that of the failed open; ENOTDIR means that some part of the path is not a
  // folder.
  if (!fd.ok()) return errno == ENOTDIR ? F::NotADirectory : F::CannotOpen;
  // Checked on the open descriptor, which every later step goes through: a
  // folder swapped in afterwards is never the one used.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return F::CannotOpen;
  if (!S_ISDIR(st.st_mode)) return F::NotADirectory;
  if (st.st_uid != ::geteuid()) return F::ForeignOwner;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return F::WritableByOthers;
  out = std::move(fd);
  return F::Usable;
}

// A fresh name for a file about to be written into the folder.
std::string temp_name() {
  // The pid, a per-process counter and 48 random bits keep names apart across threads and
  // processes; O_EXCL in write_temp still refuses a clash.
  static std::atomic<uint64_t> counter{0};
  uint8_t noise[6] = {};
  RAND_bytes(noise, sizeof noise);
  std::string name(kTempPrefix);
  name += std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-";
  name += base::hex_lower(noise);
  return name;
}

// Writes `parts` to a new temporary file in the folder; its name, or empty.
std::string write_temp(int dir, std::initializer_list<std::span<const uint8_t>> parts) {
  std::string name = temp_name();
  // O_EXCL with O_NOFOLLOW only ever creates a new file and never writes through a planted link.
  // Mode 0600 passes the owner and permission checks of read_key and load.
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return {};
  for (auto part : parts) {
    if (!write_all(fd.get(), part.data(), part.size())) {
      ::unlinkat(dir, name.c_str(), 0);
      return {};
    }
  }
  return name;
}

// The folder's key. A missing or unfit key file gets a fresh key when
// `create` is set; when two processes make one at once, the first link wins
// and the other reads it.
bool folder_key(int dir, bool create, Key& key) {
  // Sets `missing` only when no key file exists, which decides below between link and rename. A
  // file that is present but unfit (wrong owner, any group or other bits, size not 32) fails with
  // `missing` false.
  auto read_key = [&](bool& missing) {
    missing = false;
    Fd fd(::openat(dir, kKeyName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
      missing = errno == ENOENT;
      return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kKeyBytes))
      return false;
    return read_exactly(fd.get(), key.bytes.data(), kKeyBytes);
  };
  bool missing = false;
  if (read_key(missing)) return true;
  if (!create) return false;
  if (RAND_bytes(key.bytes.data(), kKeyBytes) != 1) return false;
  const std::string temp = write_temp(dir, {key.bytes});
  if (temp.empty()) return false;
  bool ok;
  if (missing) {
    // linkat fails with EEXIST rather than replace an existing key, so when another process linked
    // its key first, this one reads that key and both MAC with the same key.
    ok = ::linkat(dir, temp.c_str(), dir, kKeyName, 0) == 0;
    ::unlinkat(dir, temp.c_str(), 0);
    if (!ok && errno == EEXIST) ok = read_key(missing);
  } else {
    // An unfit key file is replaced by rename; modules MACed with the old key then fail
    // verification on load and are refused.
    ok = ::renameat(dir, temp.c_str(), dir, kKeyName) == 0;
    if (!ok) ::unlinkat(dir, temp.c_str(), 0);
  }
  return ok;
}

// HMAC-SHA256 of: name, one zero byte, body.
bool module_mac(const Key& key, std::string_view name, std::span<const uint8_t> body,
                uint8_t (&mac)[kMacBytes]) {
  // The zero byte separates the name from the body, binding the body to the file name it was
  // stored under (digest plus engine fingerprint), so a body copied under another name fails
  // verification.
  EVP_MAC* algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (algorithm == nullptr) return false;
  EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(algorithm);
  EVP_MAC_free(algorithm);
  if (mctx == nullptr) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                         OSSL_PARAM_construct_end()};
  const uint8_t zero = 0;
  size_t length = 0;
  const bool ok =
      EVP_MAC_init(mctx, key.bytes.data(), key.bytes.size(), params) == 1 &&
      EVP_MAC_update(mctx, reinterpret_cast<const uint8_t*>(name.data()), name.size()) == 1 &&
      EVP_MAC_update(mctx, &zero, 1) == 1 && EVP_MAC_update(mctx, body.data(), body.size()) == 1 &&
      EVP_MAC_final(mctx, mac, &length, kMacBytes) == 1 && length == kMacBytes;
  EVP_MAC_CTX_free(mctx);
  return ok;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  return base::hex_lower(base::sha256(bytes));
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Removes the least recently used modules until the limits hold, and the
// temporary files of writers that died.
void trim(int dir, const ModuleDiskCache::Limits& limits) {
  // The listing runs through a duplicate, because closedir closes the descriptor that fdopendir
  // took, and `dir` must stay open for the caller.
  const int listing = ::dup(dir);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  struct Entry {
    timespec used;
    uint64_t bytes;
    std::string name;
  };
  std::vector<Entry> modules;
  const time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const bool module = ends_with(name, kModuleSuffix);
    const bool temp = name.starts_with(kTempPrefix);
    if (!module && !temp) continue;
    struct stat st;
    // Stats the entry itself, not a link target; entries that vanished in the meantime are
    // skipped.
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (temp) {
      if (now - st.st_mtim.tv_sec > kStaleTempSeconds) ::unlinkat(dir, e->d_name, 0);
      continue;
    }
    modules.push_back({st.st_mtim, static_cast<uint64_t>(st.st_size), std::string(name)});
  }
  ::closedir(d);
  // Most recently used first; ties by name, so every process agrees.
  std::sort(modules.begin(), modules.end(), [](const Entry& a, const Entry& b) {
    if (a.used.tv_sec != b.used.tv_sec) return a.used.tv_sec > b.used.tv_sec;
    if (a.used.tv_nsec != b.used.tv_nsec) return a.used.tv_nsec > b.used.tv_nsec;
    return a.name < b.name;
  });
  size_t kept = 0;
  uint64_t bytes = 0;
  for (const Entry& m : modules) {
    // Example with max_bytes 100 and sizes 60, 50, 30 from newest to oldest: 60 is kept, 50 would
    // make 110 and is removed, 30 makes 90 and is kept. Any module larger than max_bytes by itself
    // is always removed.
    if (kept < limits.max_files && bytes + m.bytes <= limits.max_bytes) {
      ++kept;
      bytes += m.bytes;
    } else {
      ::unlinkat(dir, m.name.c_str(), 0);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- disk

std::optional<std::string> ModuleDiskCache::folder_from_environment() {
  // "off", or a value that is not an absolute path, turns the disk cache off. Unset or empty falls
  // back to XDG_CACHE_HOME, then HOME, each only when it is absolute.
  const char* setting = std::getenv("VIRELANTIX_MODULE_CACHE");
  if (setting != nullptr && *setting != '\0') {
    if (std::string_view(setting) == "off" || setting[0] != '/') return std::nullopt;
    return std::string(setting);
  }
  constexpr std::string_view kTail = "/virelantix/policy-modules";
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::string(xdg) + std::string(kTail);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::string(home) + "/.cache" + std::string(kTail);
  return std::nullopt;
}

ModuleDiskCache::ModuleDiskCache(std::string folder)
    : ModuleDiskCache(std::move(folder), Limits{}) {}

ModuleDiskCache::ModuleDiskCache(std::string folder, Limits limits)
    : folder_(std::move(folder)), limits_(limits) {}

// The engine's code fingerprint in the name means a module stored under another fingerprint is
// never looked up: "<digest>-<fingerprint>.module".
std::string ModuleDiskCache::file_name(std::string_view digest_hex) {
  std::string name(digest_hex);
  name += '-';
  name += opawasm::Engine::code_fingerprint();
  name += kModuleSuffix;
  return name;
}

// Opens the folder (creating it if missing) and closes it again, reporting only whether it is
// usable.
ModuleDiskCache::Folder ModuleDiskCache::check() const {
  Fd dir;
  return open_folder(folder_, dir);
}

std::optional<opawasm::Module> ModuleDiskCache::load(opawasm::Engine& engine,
                                                     std::string_view digest_hex,
                                                     bool* refused) const {
  if (refused != nullptr) *refused = false;
  Fd dir;
  if (open_folder(folder_, dir) != Folder::Usable) return std::nullopt;
  const std::string name = file_name(digest_hex);
  Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // A file that is merely absent is a miss, not a refusal; every failure after this point sets
  // `refused`.
  if (!fd.ok() && errno == ENOENT) return std::nullopt;
  auto refuse = [&]() -> std::optional<opawasm::Module> {
    if (refused != nullptr) *refused = true;
    return std::nullopt;
  };
  if (!fd.ok()) return refuse();
  struct stat st;
  // At least 40 bytes (magic and MAC) and no more than max_bytes, so an oversized file is never
  // read into memory.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !owned_and_private(st) ||
      st.st_size < static_cast<off_t>(kMagic.size() + kMacBytes) ||
      static_cast<uint64_t>(st.st_size) > limits_.max_bytes)
    return refuse();
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  if (!read_exactly(fd.get(), bytes.data(), bytes.size())) return refuse();
  if (std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) return refuse();
  const std::span<const uint8_t> stored_mac(bytes.data() + kMagic.size(), kMacBytes);
  const std::span<const uint8_t> body(bytes.data() + kMagic.size() + kMacBytes,
                                      bytes.size() - kMagic.size() - kMacBytes);
  Key key;
  uint8_t mac[kMacBytes];
  // create=false means that a missing key refuses the file instead of making a key; CRYPTO_memcmp
  // compares in constant time.
  if (!folder_key(dir.get(), /*create=*/false, key) || !module_mac(key, name, body, mac) ||
      CRYPTO_memcmp(mac, stored_mac.data(), kMacBytes) != 0)
    return refuse();
  // Only bytes whose MAC matched reach deserialize.
  auto module = engine.deserialize(body);
  if (!module) return refuse();
  ::futimens(fd.get(), nullptr);  // marks the use for trim
  return std::move(*module);
}

bool ModuleDiskCache::store(const opawasm::Module& module, std::string_view digest_hex) const {
  Fd dir;
  if (open_folder(folder_, dir) != Folder::Usable) return false;
  auto body = module.serialize();
  if (!body) return false;
  Key key;
  // The first store in a folder creates its key.
  if (!folder_key(dir.get(), /*create=*/true, key)) return false;
  const std::string name = file_name(digest_hex);
  uint8_t mac[kMacBytes];
  // The MAC covers the final name, not the temporary one, matching what load computes.
  if (!module_mac(key, name, *body, mac)) return false;
  const std::string temp = write_temp(
      dir.get(),
      {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kMagic.data()), kMagic.size()),
       std::span<const uint8_t>(mac), std::span<const uint8_t>(*body)});
  if (temp.empty()) return false;
  // rename replaces any existing file of that name in one step, so a reader opens either the old
  // complete file or the new one.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return false;
  }
  // Runs after every successful store, so the folder returns within its limits each time something
  // is added.
  trim(dir.get(), limits_);
  return true;
}

// ---------------------------------------------------------------- process

namespace {

// A cached compile outcome: the module, or the error message, so a failing wasm is not compiled
// again while it stays in the LRU.
struct Entry {
  std::optional<opawasm::Module> module;
  std::string error;  // outermost message of a failed compile
};

struct ProcessModules {
  static constexpr size_t kCapacity = 64;

  // The process that built this set; a mismatch with getpid marks a forked child.
  pid_t pid = 0;
  std::shared_ptr<opawasm::Engine> engine;
  std::string engine_error;
  std::shared_ptr<const ModuleDiskCache> disk;  // null when off
  base::LruCache<std::string, Entry> modules{kCapacity};
  ModuleCacheStats stats;
};

std::mutex g_modules_mutex;
ProcessModules* g_modules = nullptr;  // never destroyed in a child, see current_modules

// A fork keeps the mutex as it was; make sure no other thread holds it then.
void lock_modules_for_fork() { g_modules_mutex.lock(); }
// Parent and child both unlock after fork, so the child starts with the mutex free even though the
// forking thread held it.
void unlock_modules_after_fork() { g_modules_mutex.unlock(); }

// With g_modules_mutex held. The first caller in a process makes the engine;
// in a forked child the parent's set is left alone (its engine may be in use
// by engines that the child inherited, and its ticker thread did not survive
// the fork) and a new one is made for this process.
ProcessModules& current_modules() {
  // Registers the fork handlers once per process, the first time the set is needed.
  static const bool registered = [] {
    pthread_atfork(lock_modules_for_fork, unlock_modules_after_fork, unlock_modules_after_fork);
    return true;
  }();
  (void)registered;
  const pid_t pid = ::getpid();
  // In a forked child the parent's set is left allocated rather than deleted, and a fresh engine
  // and disk handle are made.
  if (g_modules == nullptr || g_modules->pid != pid) {
    auto* fresh = new ProcessModules();
    fresh->pid = pid;
    auto engine = opawasm::Engine::create();
    if (engine) {
      fresh->engine = std::move(*engine);
    } else {
      // The failure is kept, so every call fails with this message and creation is not retried
      // until a reset or fork.
      fresh->engine_error = engine.error().message();
    }
    if (auto folder = ModuleDiskCache::folder_from_environment())
      fresh->disk = std::make_shared<const ModuleDiskCache>(std::move(*folder));
    g_modules = fresh;
  }
  return *g_modules;
}

}  // namespace

ModuleCacheStats module_cache_stats() {
  std::lock_guard lock(g_modules_mutex);
  return current_modules().stats;
}

void reset_module_cache_for_testing() {
  std::lock_guard lock(g_modules_mutex);
  // Only a set made by this process is deleted; one inherited across fork is dropped unfreed,
  // matching current_modules.
  if (g_modules != nullptr && g_modules->pid == ::getpid()) delete g_modules;
  g_modules = nullptr;
}

SessionResult<CompiledModule> compiled_module(std::span<const uint8_t> wasm) {
  const std::string digest = sha256_hex(wasm);
  std::shared_ptr<opawasm::Engine> engine;
  std::shared_ptr<const ModuleDiskCache> disk;
  {
    std::lock_guard lock(g_modules_mutex);
    ProcessModules& modules = current_modules();
    if (!modules.engine)
      return tl::unexpected(SessionError::opa("engine: " + modules.engine_error));
    // Copies of the shared pointers keep the engine and disk handle alive after the lock is
    // released, even if a reset replaces the set meanwhile.
    engine = modules.engine;
    disk = modules.disk;
    if (const Entry* hit = modules.modules.get(digest)) {
      // A compile failure is cached too, and repeats its message without compiling again.
      if (!hit->module)
        return tl::unexpected(SessionError::opa("failed to load bundle: " + hit->error));
      return CompiledModule{engine, *hit->module};
    }
  }
  // Loaded or compiled without the lock: both take long, and two threads
  // that do it for the same module at once only do the work twice.
  Entry entry;
  bool refused = false;
  bool loaded = false;
  bool stored = false;
  if (disk) {
    entry.module = disk->load(*engine, digest, &refused);
    loaded = entry.module.has_value();
  }
  // On a disk miss or refusal the wasm is compiled; only a fresh compile is written back to disk.
  if (!loaded) {
    auto compiled = engine->compile(wasm);
    if (compiled) {
      entry.module = std::move(*compiled);
      if (disk) stored = disk->store(*entry.module, digest);
    } else {
      entry.error = compiled.error().message();
    }
  }
  {
    std::lock_guard lock(g_modules_mutex);
    ProcessModules& modules = current_modules();
    // Exactly one of compiles and disk_loads goes up on each call that reaches here.
    modules.stats.compiles += loaded ? 0 : 1;
    modules.stats.disk_loads += loaded ? 1 : 0;
    modules.stats.disk_refused += refused ? 1 : 0;
    modules.stats.disk_stores += stored ? 1 : 0;
    // Recorded only while the set still holds the engine used above; after a reset or fork, a
    // module from the old engine is not cached under the new one.
    if (modules.engine == engine) modules.modules.put(digest, entry);
  }
  if (!entry.module)
    return tl::unexpected(SessionError::opa("failed to load bundle: " + entry.error));
  return CompiledModule{engine, std::move(*entry.module)};
}

}  // namespace virelantix::session
