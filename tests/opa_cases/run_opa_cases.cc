// Runs the policy compiler's own WebAssembly test cases through the policy
// runtime and reports how many pass and why each other one fails.
//
//   virelantix_opa_cases [--suite wasm|topdown] [--cases DIR] [--baseline FILE]
//                        [--verbose]
//
// DIR is a folder that scripts/build-opa-cases.sh fills (default: the
// VIRELANTIX_OPA_CASES environment variable, else the suite's folder in the
// per-machine cache: the compiler's wasm cases, or its evaluation corpus).
// Exit status: 0 when at least the baseline's number of cases pass, 1 when
// fewer do or a case file cannot be read, 77 (skipped) when DIR is missing.
// Failures caused by built-ins the host does not offer are reported but do
// not count against the run by themselves.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "opa_case.h"
#include "opawasm/policy.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using virelantix::opa_cases::Cause;
using virelantix::opa_cases::OpaCase;
using virelantix::opa_cases::Verdict;
namespace opawasm = virelantix::opawasm;

constexpr int kSkipped = 77;

std::string default_cases_dir(const std::string& suite) {
  if (const char* dir = std::getenv("VIRELANTIX_OPA_CASES"); dir && *dir) return dir;
  std::string cache;
  if (const char* root = std::getenv("VIRELANTIX_CACHE"); root && *root) {
    cache = root;
  } else if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
    cache = std::string(xdg) + "/virelantix";
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    cache = std::string(home) + "/.cache/virelantix";
  }
  return cache + (suite == "topdown" ? "/opa-topdown-cases-" : "/opa-cases-") +
         VIRELANTIX_OPA_VERSION;
}

// The baseline file holds the number of cases that passed when it was last
// recorded, as its first number; lines starting with '#' are comments.
std::optional<long> read_baseline(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    char* end = nullptr;
    long n = std::strtol(line.c_str(), &end, 10);
    if (end != line.c_str() && n >= 0) return n;
  }
  return std::nullopt;
}

std::vector<std::string> chain(const opawasm::ChainedError& e) { return e.chain(); }

// Loads and evaluates one case; returns the result set or the error chain.
std::pair<std::optional<json>, std::vector<std::string>> run_case(
    const std::shared_ptr<opawasm::Engine>& engine, const OpaCase& c, opawasm::Limits limits) {
  auto module = engine->compile(c.wasm);
  if (!module) return {std::nullopt, chain(module.error())};
  auto runtime = opawasm::policy::Runtime::create(engine, *module, limits);
  if (!runtime) return {std::nullopt, chain(runtime.error())};
  // The generator compiles the case's query as the module's only entrypoint.
  std::string entrypoint = "eval";
  if (!runtime->entrypoints().contains(entrypoint) && !runtime->entrypoints().empty())
    entrypoint = runtime->entrypoints().begin()->first;
  auto policy = c.data ? opawasm::policy::Runtime::with_data(std::move(*runtime), *c.data)
                       : opawasm::policy::Runtime::without_data(std::move(*runtime));
  if (!policy) return {std::nullopt, chain(policy.error())};
  // A case without an input leaves it undefined, which a policy tells apart
  // from a null input.
  auto result =
      c.input ? policy->evaluate(entrypoint, *c.input) : policy->evaluate_without_input(entrypoint);
  if (!result) return {std::nullopt, chain(result.error())};
  return {std::move(*result), {}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string cases_dir;
  std::string suite = "wasm";
  std::string baseline_path;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--suite" && i + 1 < argc &&
        (std::string(argv[i + 1]) == "wasm" || std::string(argv[i + 1]) == "topdown")) {
      suite = argv[++i];
    } else if (arg == "--cases" && i + 1 < argc) {
      cases_dir = argv[++i];
    } else if (arg == "--baseline" && i + 1 < argc) {
      baseline_path = argv[++i];
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--suite wasm|topdown] [--cases DIR] [--baseline FILE] "
                   "[--verbose]\n",
                   argv[0]);
      return 2;
    }
  }

  if (cases_dir.empty()) cases_dir = default_cases_dir(suite);
  std::error_code ec;
  if (!fs::is_directory(cases_dir, ec)) {
    std::printf("opa cases: skipped: %s does not exist (run scripts/build-opa-cases.sh)\n",
                cases_dir.c_str());
    return kSkipped;
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(cases_dir, ec))
    if (entry.path().extension() == ".json") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::printf("opa cases: skipped: no case files in %s\n", cases_dir.c_str());
    return kSkipped;
  }

  auto engine = opawasm::Engine::create();
  if (!engine) {
    std::printf("opa cases: engine: %s\n", engine.error().message().c_str());
    return 1;
  }
  // Tighter than the defaults so that one runaway case cannot stall the run,
  // yet loose enough for the slowest honest case (parsing an RSA key pair
  // inside the module) on a machine of two busy cores.
  opawasm::Limits limits;
  limits.evaluation_deadline = std::chrono::seconds(20);
  limits.max_memory_bytes = uint64_t{256} << 20;

  // What one case file gave: its cases' verdicts in file order, or the
  // reason it could not be read.
  struct FileOutcome {
    std::string load_error;
    size_t total = 0, passed = 0, skipped = 0;
    std::vector<std::pair<Cause, std::string>> failures;
    std::vector<std::string> passes;
  };
  std::vector<FileOutcome> outcomes(files.size());
  // Files are shared out to one worker per core; compiling the modules is
  // most of the time. Each worker reads one file at a time, so memory stays
  // at a few files' worth whatever the corpus's size.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t f = next++; f < files.size(); f = next++) {
      FileOutcome& out = outcomes[f];
      auto cases = virelantix::opa_cases::load_case_file(files[f]);
      if (!cases) {
        out.load_error = cases.error();
        continue;
      }
      for (const auto& c : *cases) {
        ++out.total;
        if (c.skip) {
          ++out.skipped;
          continue;
        }
        auto [result, error] = run_case(*engine, c, limits);
        Verdict v = virelantix::opa_cases::judge(c, result, error);
        if (v.passed()) {
          ++out.passed;
          if (verbose) out.passes.push_back(c.file + ": " + c.note);
        } else {
          out.failures.emplace_back(v.cause, c.file + ": " + c.note + ": " + v.detail);
        }
      }
    }
  };
  auto start = std::chrono::steady_clock::now();
  {
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    std::vector<std::jthread> pool;
    for (unsigned i = 1; i < workers; ++i) pool.emplace_back(work);
    work();
  }
  size_t total = 0, passed = 0, skipped = 0;
  std::map<Cause, std::vector<std::string>> failures;
  for (auto& out : outcomes) {
    if (!out.load_error.empty()) {
      std::printf("opa cases: %s\n", out.load_error.c_str());
      return 1;
    }
    total += out.total;
    passed += out.passed;
    skipped += out.skipped;
    for (const auto& line : out.passes) std::printf("PASS %s\n", line.c_str());
    for (auto& [cause, line] : out.failures) failures[cause].push_back(std::move(line));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  size_t limited = 0;
  for (const auto& [cause, list] : failures) {
    if (virelantix::opa_cases::expected_limit(cause)) limited += list.size();
    for (const auto& line : list)
      std::printf("FAIL [%s] %s\n", std::string(cause_name(cause)).c_str(), line.c_str());
  }
  std::printf(
      "opa cases: %zu of %zu passed, %zu failed (%zu from built-ins the host does not offer), "
      "%zu skipped, in %.1f s\n",
      passed, total, total - passed - skipped, limited, skipped, seconds);

  if (baseline_path.empty()) return 0;
  auto baseline = read_baseline(baseline_path);
  if (!baseline) {
    std::printf("opa cases: no baseline number in %s\n", baseline_path.c_str());
    return 1;
  }
  if (static_cast<long>(passed) < *baseline) {
    std::printf("opa cases: %zu passed, below the baseline of %ld\n", passed, *baseline);
    return 1;
  }
  if (static_cast<long>(passed) > *baseline)
    std::printf("opa cases: above the baseline of %ld; raise it in %s\n", *baseline,
                baseline_path.c_str());
  return 0;
}
