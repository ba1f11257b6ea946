// The first open of a policy module in a new process: compiled, against
// loaded from the module cache's folder on disk. Each figure comes from a
// process of its own (this program run again with --child), so nothing is in
// memory yet; the folder is a fresh temporary one.
//
//   module_cache_bench [--module tests/policies/heavy.wasm] [--repeat 5]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "session/module_cache.h"
#include "session/policy_engine.h"

// Passed to posix_spawn, so each child gets the environment as it stands after run_child's setenv,
// and with it the cache setting for that run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace virelantix;

// The exit status 2 also signals failure from a child: the parent's waitpid check sees a nonzero
// exit and stops with "child failed".
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "module_cache_bench: %s\n", what.c_str());
  std::exit(2);
}

// In the child: one PolicyEngine::create of the module; prints
// "<ms> <compiles> <disk loads>".
int child(const std::string& module_path) {
  std::ifstream in(module_path, std::ios::binary);
  const std::vector<uint8_t> wasm{std::istreambuf_iterator<char>(in), {}};
  // An unreadable path also leaves the vector empty, so this one check covers both a missing
  // module and an empty file.
  if (wasm.empty()) die("no module at " + module_path);
  // Only PolicyEngine::create is timed; reading the file stays outside the figure.
  const auto t0 = std::chrono::steady_clock::now();
  auto engine = session::PolicyEngine::create(wasm);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!engine) die(engine.error().to_string());
  const auto stats = session::module_cache_stats();
  // run_child parses exactly this line back, in this order: milliseconds, compiles, disk loads.
  std::printf("%.3f %llu %llu\n", ms, static_cast<unsigned long long>(stats.compiles),
              static_cast<unsigned long long>(stats.disk_loads));
  return 0;
}

struct Run {
  double ms = 0;
  unsigned long long compiles = 0, disk_loads = 0;
};

// This program again as a new process, with the cache setting given.
Run run_child(const std::string& module_path, const std::string& cache) {
  // Overwrites the previous run's value; the spawned child inherits it through environ.
  setenv("VIRELANTIX_MODULE_CACHE", cache.c_str(), 1);
  // Named after the parent's pid and reused by every run; O_TRUNC below clears the previous
  // child's line.
  const std::string out =
      (fs::temp_directory_path() / ("module_cache_bench_" + std::to_string(::getpid()) + ".out"))
          .string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptor 1 is opened on that file, so its printf goes there instead of the
  // benchmark's own output.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Spawns this same binary, which takes the child role through the --child flag.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string flag = "--child";
  std::string path = module_path;
  char* argv[] = {self.data(), flag.data(), path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // A failed wait, a death by signal or a nonzero exit all stop the benchmark.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("child failed");
  Run r;
  std::ifstream result(out);
  if (!(result >> r.ms >> r.compiles >> r.disk_loads)) die("child printed nothing");
  fs::remove(out);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly two arguments after the program name select the child role, the shape run_child always
  // passes.
  if (argc == 3 && std::string(argv[1]) == "--child") return child(argv[2]);
  std::string module = std::string(VIRELANTIX_SOURCE_DIR) + "/tests/policies/heavy.wasm";
  int repeat = 5;
  // Options are read in pairs. A trailing argument without a value is skipped. "--repeat 0" or a
  // non-number becomes 1 run.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--module") {
      module = argv[i + 1];
    } else if (arg == "--repeat") {
      repeat = std::max(1, std::atoi(argv[i + 1]));
    } else {
      die("unknown argument " + arg);
    }
  }
  const fs::path folder =
      fs::temp_directory_path() / ("module_cache_bench_" + std::to_string(::getpid()));
  // Clears anything left in the folder by an earlier process that had the same pid.
  fs::remove_all(folder);

  std::vector<double> compiled, first_store, loaded;
  // The order matters. The "off" run must compile. The folder is then emptied, so the second run
  // compiles and stores. The third run must find that stored module and load it without compiling.
  for (int i = 0; i < repeat; ++i) {
    const Run off = run_child(module, "off");
    if (off.compiles != 1) die("expected a compile with the disk cache off");
    compiled.push_back(off.ms);
    fs::remove_all(folder);
    const Run store = run_child(module, folder.string());
    if (store.compiles != 1) die("expected a compile into an empty folder");
    first_store.push_back(store.ms);
    const Run disk = run_child(module, folder.string());
    if (disk.compiles != 0 || disk.disk_loads != 1) die("expected a load from disk");
    loaded.push_back(disk.ms);
  }
  fs::remove_all(folder);
  std::printf("module: %s (%llu bytes), %d runs, medians of a new process's first open\n",
              module.c_str(), static_cast<unsigned long long>(fs::file_size(module)), repeat);
  std::printf("  compiled (disk cache off):        %8.2f ms\n", median(compiled));
  std::printf("  compiled and written to disk:     %8.2f ms\n", median(first_store));
  std::printf("  loaded from disk:                 %8.2f ms\n", median(loaded));
  // The ratio of the two medians. For example, 40 ms compiled against 2 ms loaded prints 20.0x.
  std::printf("  compile / load from disk:         %8.1fx\n", median(compiled) / median(loaded));
  return 0;
}
