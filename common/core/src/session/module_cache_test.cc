/*
 * Checks the process module cache and its disk folder, both through PolicyEngine::create and by
 * calling ModuleDiskCache directly. Results are judged by the module_cache_stats counters, by file
 * modes and by which files remain in the folder. The fixture points VIRELANTIX_MODULE_CACHE at a
 * fresh folder and resets the cache, so counters start at zero. new_process() resets again to act
 * as a later process reading the same folder. Forked children report through their exit status,
 * which wait_child collects within a time limit.
 */
#include "session/module_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "session/policy_engine.h"

namespace virelantix::session {
namespace {

namespace fs = std::filesystem;

// On a missing file the EXPECT fails and the stream yields nothing, so the result is an empty
// vector rather than an abort.
std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(VIRELANTIX_SOURCE_DIR) + "/tests/policies/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// lstat reports a symlink's own mode, not its target's. The mask keeps permission, setuid, setgid
// and sticky bits and drops the file type, so a directory compares equal to 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The decision of simple.wasm for a span tagged "pii" read for a purpose
// (see tests/policies).
bool decides_simple(PolicyEngine& engine) {
  // Any evaluation error counts as false, the same as a decision other than Redact.
  auto ctx = SpanContext::create({{"purpose", "analytics"}});
  auto d = engine.evaluate_span(Span{{}, {{"pii", "x"}}, ctx, 0, 1});
  return d && *d == PolicyDecision::Redact;
}

// Waits for a child at most `limit`; kills it past that. Its exit status,
// or -1.
int wait_child(pid_t child, std::chrono::seconds limit = std::chrono::seconds(120)) {
  // Polling with WNOHANG every 20 ms keeps a hung child from blocking the test for good. A child
  // killed by a signal, a failed waitpid and a timeout all give -1, so a caller expecting 0 fails
  // on any of them.
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  // The kill and the blocking waitpid before this return reap the child, so no zombie outlives the
  // test.
  return -1;
}

// Each test gets a folder of its own named by VIRELANTIX_MODULE_CACHE, and
// starts with the module cache of a new process.
class ModuleCacheTest : public ::testing::Test {
 protected:
  // The earlier setting is kept for TearDown. The folder name carries the pid and the test name,
  // so concurrent runs and different tests never share a folder. remove_all clears what a crashed
  // earlier run left behind.
  void SetUp() override {
    const char* was = std::getenv("VIRELANTIX_MODULE_CACHE");
    if (was != nullptr) saved_ = was;
    root_ = fs::path(::testing::TempDir()) /
            ("module_cache_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    use_folder(root_ / "modules");
  }
  void TearDown() override {
    if (saved_) {
      setenv("VIRELANTIX_MODULE_CACHE", saved_->c_str(), 1);
    } else {
      unsetenv("VIRELANTIX_MODULE_CACHE");
    }
    // The reset comes after the variable is restored, so the next use reads the restored setting,
    // not this test's folder.
    reset_module_cache_for_testing();
    fs::remove_all(root_);
  }

  void use_folder(const fs::path& folder) {
    folder_ = folder;
    setenv("VIRELANTIX_MODULE_CACHE", folder.c_str(), 1);
    // The environment is read once per process, so without this reset a changed
    // VIRELANTIX_MODULE_CACHE would have no effect.
    reset_module_cache_for_testing();
  }

  // A new process's module cache: empty memory, counters at zero.
  static void new_process() { reset_module_cache_for_testing(); }

  fs::path file_of(const std::vector<uint8_t>& wasm) const;

  // On failure this returns null after recording the error text; callers ASSERT on the result
  // before using it.
  std::unique_ptr<PolicyEngine> engine(const std::vector<uint8_t>& wasm) {
    auto e = PolicyEngine::create(wasm);
    EXPECT_TRUE(e) << e.error().to_string();
    return e ? std::move(*e) : nullptr;
  }

  std::optional<std::string> saved_;
  fs::path root_;
  fs::path folder_;
};

// Gives lowercase hex, two characters per byte: a 32-byte digest gives 64 characters, the form
// file_name expects. The buffer of 3 holds two digits and the terminator.
std::string sha256_hex_of(const std::vector<uint8_t>& bytes) {
  uint8_t digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    out += two;
  }
  return out;
}

fs::path ModuleCacheTest::file_of(const std::vector<uint8_t>& wasm) const {
  return folder_ / ModuleDiskCache::file_name(sha256_hex_of(wasm));
}

// The first engine is a miss in memory and on disk, so it compiles once and stores once. The
// folder, key and module file then carry the modes 0700, 0600 and 0600.
TEST_F(ModuleCacheTest, ANewProcessLoadsFromDiskWithoutCompiling) {
  const auto wasm = fixture("simple.wasm");
  auto first = engine(wasm);
  ASSERT_TRUE(first);
  EXPECT_TRUE(decides_simple(*first));
  ModuleCacheStats stats = module_cache_stats();
  EXPECT_EQ(stats.compiles, 1u);
  EXPECT_EQ(stats.disk_stores, 1u);
  EXPECT_EQ(mode_of(folder_), 0700u);
  EXPECT_EQ(mode_of(folder_ / "key"), 0600u);
  EXPECT_EQ(mode_of(file_of(wasm)), 0600u);

  // A forked child starts a module cache of its own, as a new process does.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child runs in a fresh cache of its own, so it must load from the parent's file: no compile
  // and one disk load, or exit status 1.
  if (child == 0) {
    auto e = PolicyEngine::create(wasm);
    const ModuleCacheStats s = module_cache_stats();
    ::_exit(e && decides_simple(**e) && s.compiles == 0 && s.disk_loads == 1 ? 0 : 1);
  }
  EXPECT_EQ(wait_child(child), 0);

  // Resetting the cache makes the next create act like a later process, so the module must come
  // from the file, not from memory.
  new_process();
  auto second = engine(wasm);
  ASSERT_TRUE(second);
  EXPECT_TRUE(decides_simple(*second));
  stats = module_cache_stats();
  EXPECT_EQ(stats.compiles, 0u);
  EXPECT_EQ(stats.disk_loads, 1u);
  EXPECT_EQ(stats.disk_refused, 0u);

  // Once in memory, the disk is not read again.
  auto third = engine(wasm);
  ASSERT_TRUE(third);
  EXPECT_EQ(module_cache_stats().disk_loads, 1u);
}

// Each case spoils one part of a valid folder. The next process must refuse the file once,
// compile, and write a new file, and the process after that must load the new file.
TEST_F(ModuleCacheTest, FilesFailingACheckAreRefusedAndReplaced) {
  const auto wasm = fixture("simple.wasm");
  const auto other = fixture("tagmatch.wasm");
  struct Case {
    const char* why;
    std::function<void(const fs::path& file, const fs::path& other_file, const fs::path& key)>
        spoil;
  };
  // XOR with 0x01 always changes the byte. A failed ASSERT inside the lambda returns only from the
  // lambda.
  auto flip = [](const fs::path& path, size_t at) {
    std::string text = read_text(path);
    ASSERT_LT(at, text.size());
    text[at] = static_cast<char>(text[at] ^ 0x01);
    write_text(path, text);
  };
  const Case cases[] = {
      {"a byte of the body changed",
       [&](const fs::path& f, auto&, auto&) { flip(f, read_text(f).size() - 100); }},
      {"a byte of the mac changed", [&](const fs::path& f, auto&, auto&) { flip(f, 8 + 5); }},
      {"a byte of the magic changed", [&](const fs::path& f, auto&, auto&) { flip(f, 0); }},
      {"cut short", [&](const fs::path& f, auto&, auto&) { fs::resize_file(f, 40); }},
      {"empty", [&](const fs::path& f, auto&, auto&) { fs::resize_file(f, 0); }},
      {"another module's valid file under this name",
       [&](const fs::path& f, const fs::path& o, auto&) {
         // The other module's file is whole and valid, but its mac covers its own name, so under
         // this name the check fails.
         fs::copy_file(o, f, fs::copy_options::overwrite_existing);
       }},
      {"the key replaced",
       [&](auto&, auto&, const fs::path& k) { write_text(k, std::string(32, 'k')); }},
      {"the key removed", [&](auto&, auto&, const fs::path& k) { fs::remove(k); }},
      {"the key readable by others",
       [&](auto&, auto&, const fs::path& k) { fs::permissions(k, fs::perms(0644)); }},
      {"the file writable by others",
       [&](const fs::path& f, auto&, auto&) { fs::permissions(f, fs::perms(0622)); }},
      {"a link to another module's file",
       [&](const fs::path& f, const fs::path& o, auto&) {
         fs::remove(f);
         fs::create_symlink(o, f);
       }},
  };
  // Each case gets its own folder, and thus a new key, so a spoiled key or file cannot carry over
  // into the next case.
  int round = 0;
  for (const Case& c : cases) {
    use_folder(root_ / ("round" + std::to_string(round++)));
    // The other module is stored first so that its file exists for the cases that copy it or link
    // to it.
    ASSERT_TRUE(engine(other));
    ASSERT_TRUE(engine(wasm));
    ASSERT_TRUE(fs::exists(file_of(wasm))) << c.why;
    c.spoil(file_of(wasm), file_of(other), folder_ / "key");

    new_process();
    auto e = engine(wasm);
    ASSERT_TRUE(e) << c.why;
    EXPECT_TRUE(decides_simple(*e)) << c.why;
    ModuleCacheStats stats = module_cache_stats();
    EXPECT_EQ(stats.disk_refused, 1u) << c.why;
    EXPECT_EQ(stats.disk_loads, 0u) << c.why;
    EXPECT_EQ(stats.compiles, 1u) << c.why;
    EXPECT_EQ(stats.disk_stores, 1u) << c.why;

    // The fresh compile replaced the file.
    new_process();
    e = engine(wasm);
    ASSERT_TRUE(e) << c.why;
    EXPECT_TRUE(decides_simple(*e)) << c.why;
    stats = module_cache_stats();
    EXPECT_EQ(stats.disk_loads, 1u) << c.why;
    EXPECT_EQ(stats.compiles, 0u) << c.why;
    // Even after the key was replaced, removed or loosened, the key left in the folder ends up
    // with mode 0600.
    EXPECT_EQ(mode_of(folder_ / "key"), 0600u) << c.why;
  }
}

TEST_F(ModuleCacheTest, UnusableFoldersTurnTheDiskCacheOff) {
  using F = ModuleDiskCache::Folder;
  const auto wasm = fixture("simple.wasm");
  // Only root can chown the folder to another user. Without root the folder stays this user's, so
  // that case expects Usable.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* why;
    std::function<fs::path(const fs::path& base)> make;  // the folder to use
    F expected;
  };
  const Case cases[] = {
      {"missing: made 0700 and used", [](const fs::path& b) { return b / "a" / "b" / "c"; },
       F::Usable},
      {"writable by everyone",
       [](const fs::path& b) {
         fs::create_directory(b / "m");
         ::chmod((b / "m").c_str(), 0777);
         return b / "m";
       },
       F::WritableByOthers},
      {"writable by the group",
       [](const fs::path& b) {
         fs::create_directory(b / "m");
         ::chmod((b / "m").c_str(), 0770);
         return b / "m";
       },
       F::WritableByOthers},
      {"owned by another user (needs root to set up)",
       [root](const fs::path& b) {
         fs::create_directory(b / "m");
         ::chmod((b / "m").c_str(), 0700);
         if (root) {
           EXPECT_EQ(::chown((b / "m").c_str(), 65534, 65534), 0);
         }
         return b / "m";
       },
       root ? F::ForeignOwner : F::Usable},
      {"a plain file",
       [](const fs::path& b) {
         write_text(b / "m", "x");
         return b / "m";
       },
       F::NotADirectory},
      {"below a plain file",
       [](const fs::path& b) {
         write_text(b / "m", "x");
         return b / "m" / "sub";
       },
       F::NotADirectory},
  };
  int round = 0;
  for (const Case& c : cases) {
    const fs::path base = root_ / ("round" + std::to_string(round++));
    fs::create_directories(base);
    const fs::path folder = c.make(base);
    // check() is called directly first; in the missing-folder case this call makes the folder with
    // its parents.
    EXPECT_EQ(ModuleDiskCache(folder.string()).check(), c.expected) << c.why;
    use_folder(folder);
    auto e = engine(wasm);
    ASSERT_TRUE(e) << c.why;
    EXPECT_TRUE(decides_simple(*e)) << c.why;
    const ModuleCacheStats stats = module_cache_stats();
    EXPECT_EQ(stats.compiles, 1u) << c.why;
    if (c.expected == F::Usable) {
      EXPECT_EQ(stats.disk_stores, 1u) << c.why;
      EXPECT_EQ(mode_of(folder), 0700u) << c.why;
    } else {
      // No store and no file, so the module was compiled but the folder was never written.
      EXPECT_EQ(stats.disk_stores, 0u) << c.why;
      EXPECT_FALSE(fs::exists(file_of(wasm))) << c.why;
      // Off for loading too: a valid file put there is never read.
      new_process();
      ASSERT_TRUE(engine(wasm)) << c.why;
      EXPECT_EQ(module_cache_stats().disk_loads, 0u) << c.why;
    }
  }
}

// folder_from_environment is called directly on each case, so the once-per-process reading plays
// no part here.
TEST_F(ModuleCacheTest, TheEnvironmentNamesTheFolder) {
  struct Case {
    const char* setting;  // VIRELANTIX_MODULE_CACHE, null when unset
    const char* xdg;      // XDG_CACHE_HOME
    const char* home;     // HOME
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"off", "/x", "/h", std::nullopt},
      {"/some/dir", "/x", "/h", "/some/dir"},
      {"relative/dir", "/x", "/h", std::nullopt},
      {"", "/x", "/h", "/x/virelantix/policy-modules"},
      {nullptr, "/x", "/h", "/x/virelantix/policy-modules"},
      {nullptr, "relative", "/h", "/h/.cache/virelantix/policy-modules"},
      {nullptr, nullptr, "/h", "/h/.cache/virelantix/policy-modules"},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  auto keep = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto put = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  // XDG_CACHE_HOME and HOME are restored after the loop; TearDown restores
  // VIRELANTIX_MODULE_CACHE.
  const auto xdg = keep("XDG_CACHE_HOME");
  const auto home = keep("HOME");
  for (const Case& c : cases) {
    put("VIRELANTIX_MODULE_CACHE",
        c.setting ? std::optional<std::string>(c.setting) : std::nullopt);
    put("XDG_CACHE_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
    put("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
    EXPECT_EQ(ModuleDiskCache::folder_from_environment(), c.expected)
        << (c.setting ? c.setting : "(unset)");
  }
  put("XDG_CACHE_HOME", xdg);
  put("HOME", home);
}

TEST_F(ModuleCacheTest, TheFolderKeepsTheMostRecentlyUsedWithinItsCaps) {
  auto engine = opawasm::Engine::create();
  ASSERT_TRUE(engine);
  auto module = (*engine)->compile(fixture("simple.wasm"));
  ASSERT_TRUE(module);
  // The three 64-character strings serve as digests; the files under them all hold the same
  // module.
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  // Sets both access and modification time to the current time minus `seconds`, so eviction order
  // follows these ages.
  auto set_age = [&](const std::string& digest, int seconds) {
    const fs::path path = folder_ / ModuleDiskCache::file_name(digest);
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  auto present = [&](const std::string& digest) {
    return fs::exists(folder_ / ModuleDiskCache::file_name(digest));
  };

  // Two files at most: a is used after b was written, so b goes.
  {
    const ModuleDiskCache disk(folder_.string(), {.max_files = 2});
    ASSERT_TRUE(disk.store(*module, a));
    ASSERT_TRUE(disk.store(*module, b));
    // a is made older than b by modification time. The load of a then touches it, so b becomes the
    // oldest, and storing c under a two-file cap removes b.
    set_age(a, 100);
    set_age(b, 50);
    ASSERT_TRUE(disk.load(**engine, a));
    ASSERT_TRUE(disk.store(*module, c));
    EXPECT_TRUE(present(a));
    EXPECT_FALSE(present(b));
    EXPECT_TRUE(present(c));
  }

  // A byte cap that holds one file: the newest stays; temporary files of a
  // dead writer go once old, never while young.
  use_folder(root_ / "bytes");
  {
    const ModuleDiskCache probe(folder_.string());
    ASSERT_TRUE(probe.store(*module, a));
    // `one` is the size of one module file. A cap of one and a half files holds one file but not
    // two, so storing b removes a, which is the older after its age is set to 10 seconds.
    const uint64_t one = fs::file_size(folder_ / ModuleDiskCache::file_name(a));
    write_text(folder_ / ".tmp-dead", "x");
    write_text(folder_ / ".tmp-young", "x");
    timespec old[2];
    ::clock_gettime(CLOCK_REALTIME, &old[0]);
    // 7200 seconds is past the one-hour limit for temporary files, while .tmp-young keeps its
    // current time and must survive the trim.
    old[0].tv_sec -= 7200;
    old[1] = old[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ / ".tmp-dead").c_str(), old, 0), 0);
    set_age(a, 10);
    // Only max_bytes is set here; max_files keeps its default of 64, so the byte cap alone decides
    // which files go.
    const ModuleDiskCache disk(folder_.string(), {.max_bytes = one + one / 2});
    ASSERT_TRUE(disk.store(*module, b));
    EXPECT_FALSE(present(a));
    EXPECT_TRUE(present(b));
    EXPECT_FALSE(fs::exists(folder_ / ".tmp-dead"));
    EXPECT_TRUE(fs::exists(folder_ / ".tmp-young"));
  }
}

// The parent and three children each run three threads of 20 rounds, 240 store-and-load pairs on
// one file. A load that is missing or refused would show a partly written or wrongly renamed file.
TEST_F(ModuleCacheTest, ProcessesAndThreadsWritingOneModuleAllSucceed) {
  const auto wasm = fixture("simple.wasm");
  const std::string digest = sha256_hex_of(wasm);
  const ModuleDiskCache disk(folder_.string());
  // Each of 3 threads stores and loads the module 20 times in its own
  // engine; true when every store and load succeeded.
  auto hammer = [&] {
    auto engine = opawasm::Engine::create();
    if (!engine) return false;
    auto module = (*engine)->compile(wasm);
    if (!module) return false;
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          bool refused = false;
          if (!disk.store(*module, digest) || !disk.load(**engine, digest, &refused) || refused)
            ok = false;
        }
      });
    }
    for (auto& t : threads) t.join();
    return ok.load();
  };
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the test framework's exit handlers, so a child never reports results as if it
    // were the parent.
    if (child == 0) ::_exit(hammer() ? 0 : 1);
    children.push_back(child);
  }
  // The parent runs the same work while the children run, so all four processes write the one file
  // at once.
  EXPECT_TRUE(hammer());
  for (pid_t child : children) EXPECT_EQ(wait_child(child), 0);

  // One whole module file and the key are left, no temporary file.
  std::vector<std::string> names;
  // Exactly the module file and the key must remain, so every temporary file was either renamed
  // into place or removed.
  for (const auto& entry : fs::directory_iterator(folder_))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{ModuleDiskCache::file_name(digest), "key"}));
  new_process();
  auto e = engine(wasm);
  ASSERT_TRUE(e);
  EXPECT_TRUE(decides_simple(*e));
  // A later process must load the last file written, which shows the renames left a whole, valid
  // file.
  EXPECT_EQ(module_cache_stats().disk_loads, 1u);
}

}  // namespace
}  // namespace virelantix::session
