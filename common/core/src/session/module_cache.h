#pragma once

// The compiled policy modules of a process: kept in memory for the life of
// the process and on disk across processes, so that a new process loads a
// module it has seen before instead of compiling it again.
//
// In memory: up to 64 modules by the SHA-256 of their bytes, least recently
// used out, each with the engine that compiled it (a module runs only in
// stores of its engine). A failed compile is remembered and fails the same
// way again. A forked child leaves the parent's set alone and starts its own
// (the rules after fork(): session.h).
//
// On disk: the runtime's serialised form. Loading it runs the native code it
// holds, so a file is loaded only when this user's engine wrote it:
//   - The folder is made 0700 and used only while it is a directory owned by
//     the effective user and not writable by group or others; otherwise the
//     disk cache is off (never an error: the module is compiled).
//   - "key" in the folder: 32 random bytes, 0600, made by the first writer.
//   - "<SHA-256 of the module, hex>-<Engine::code_fingerprint()>.module":
//       magic  8 bytes  "VLXMOD\0\1"
//       mac   32 bytes  HMAC-SHA256 under the key of: the file's name, one
//                       zero byte, body (so a file under another name fails)
//       body  the rest  the serialised module
//     loaded only when it is a regular file owned by the user, not writable
//     by group or others, no larger than the folder's byte cap, and its mac
//     matches; a file failing any check is ignored and replaced by the fresh
//     compile. The runtime makes its own version and settings check as well.
//   - Files are written under ".tmp-..." names in the folder and renamed into
//     place, so readers see whole files and two processes or threads writing
//     one module both succeed (the last rename wins; both files are valid).
//   - Bounded: after each write the least recently used modules (oldest
//     modification time; a load touches its file) are removed until at most
//     64 files and 256 MiB remain. Temporary files older than an hour (of a
//     writer that died) are removed too.
//
// Where (read once per process, and again in a forked child):
//   VIRELANTIX_MODULE_CACHE=off        no disk cache
//   VIRELANTIX_MODULE_CACHE=/abs/dir   that folder
//   unset or empty                     $XDG_CACHE_HOME/virelantix/policy-modules
//                                      (when absolute), else
//                                      $HOME/.cache/virelantix/policy-modules
//   anything else (a relative path)    no disk cache

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "opawasm/engine.h"
#include "session/error.h"

namespace virelantix::session {

// One folder of serialised modules; see the top of this file. Holds no open
// file between calls: thread-safe and fork-safe.
class ModuleDiskCache {
 public:
  struct Limits {
    size_t max_files = 64;
    uint64_t max_bytes = uint64_t{256} << 20;
  };

  // Why a folder is not used.
  enum class Folder { Usable, CannotOpen, NotADirectory, ForeignOwner, WritableByOthers };

  // The folder the environment names (see the top of this file), or none
  // when the disk cache is off.
  static std::optional<std::string> folder_from_environment();

  explicit ModuleDiskCache(std::string folder);
  ModuleDiskCache(std::string folder, Limits limits);

  const std::string& folder() const { return folder_; }
  // The file name of the module whose bytes have this SHA-256 (hex).
  static std::string file_name(std::string_view digest_hex);

  // Makes the folder (and its parents) when missing, then checks it.
  Folder check() const;

  // The module stored under `digest_hex`, or none: missing, or refused by a
  // check (`*refused` is then set).
  std::optional<opawasm::Module> load(opawasm::Engine& engine, std::string_view digest_hex,
                                      bool* refused = nullptr) const;

  // Writes the module under `digest_hex`, then trims the folder to its
  // limits. False when nothing was written (folder unusable, disk full...).
  bool store(const opawasm::Module& module, std::string_view digest_hex) const;

 private:
  std::string folder_;
  Limits limits_;
};

// Counters of this process's module cache, for benchmarks and tests.
struct ModuleCacheStats {
  uint64_t compiles = 0;      // modules compiled (misses of memory and disk)
  uint64_t disk_loads = 0;    // modules loaded from disk
  uint64_t disk_refused = 0;  // files on disk refused by a check
  uint64_t disk_stores = 0;   // modules written to disk
};
ModuleCacheStats module_cache_stats();

// A compiled module with the engine it runs in.
struct CompiledModule {
  std::shared_ptr<opawasm::Engine> engine;
  opawasm::Module module;
};

// The module of these bytes: from memory, from disk, or compiled (and then
// kept in both). Failures are SessionError::OPAError "engine: ..." or
// "failed to load bundle: ...".
SessionResult<CompiledModule> compiled_module(std::span<const uint8_t> wasm);

// Forgets this process's modules, engine and counters and reads the
// environment again at the next use, as a new process would; tests and
// benchmarks only.
void reset_module_cache_for_testing();

}  // namespace virelantix::session
