// Evaluation rate of the policy runtime on the policy fixtures, measured the
// same way as node/bench.js measures the Node SDK on the same modules and
// inputs, so that bench/policy/run.sh can set the two side by side. Prints
// one JSON object per line: {"side":"cpp","policy","path","evals_per_sec",
// "compile_ms","instantiate_ms","results"}.
//
//   policy_bench [POLICY_DIR] [INPUTS_JSON] [SECONDS]
//
// The fast path uses <file>.wasm (ABI 1.3, "opa_eval"); the context path uses
// <file>_abi_1_1.wasm, the same code relabelled ABI 1.1, which the runtime
// evaluates through the context calls around "eval". Each evaluation writes
// the input as JSON text and reads the result back as a JSON value, as the
// session layer does. Runtimes use the default limits (deadline and memory
// ceiling), as in production.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "opawasm/policy.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace opawasm = virelantix::opawasm;

struct PolicyFile {
  const char* policy;
  const char* file;
};
constexpr PolicyFile kPolicies[] = {{"trivial", "simple"}, {"tagmatch", "tagmatch"}, {"heavy", "heavy"}};
constexpr const char* kEntrypoint = "virelantix/result";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "policy_bench: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
T must(opawasm::Result<T> r, const std::string& what) {
  if (!r) {
    std::fprintf(stderr, "policy_bench: %s: %s\n", what.c_str(), r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

json measure(const std::shared_ptr<opawasm::Engine>& engine, const PolicyFile& p, const char* path,
             const std::string& wasm_path, const json& inputs, double seconds) {
  auto bytes = read_file(wasm_path);
  std::vector<double> compile, instantiate;
  std::optional<wasmtime::Module> module;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    module = must(engine->compile(bytes), wasm_path);
    compile.push_back(ms_since(t));
    t = Clock::now();
    auto rt = must(opawasm::policy::Runtime::create(engine, *module), wasm_path);
    auto policy = must(opawasm::policy::Runtime::without_data(std::move(rt)), wasm_path);
    instantiate.push_back(ms_since(t));
  }
  auto policy = must(opawasm::policy::Runtime::without_data(
                         must(opawasm::policy::Runtime::create(engine, *module), wasm_path)),
                     wasm_path);

  const auto& list = inputs.at(p.policy);
  json results = json::array();
  for (const auto& input : list) results.push_back(must(policy.evaluate(kEntrypoint, input), p.policy));

  size_t n = 0;
  for (; n < 2000; ++n) must(policy.evaluate(kEntrypoint, list[n % list.size()]), p.policy);
  n = 0;
  auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds * 1000) {
    for (int k = 0; k < 64; ++k, ++n) {
      auto r = policy.evaluate(kEntrypoint, list[n % list.size()]);
      if (!r) must(std::move(r), p.policy);
    }
    elapsed = ms_since(start);
  }
  return {{"side", "cpp"},
          {"policy", p.policy},
          {"path", path},
          {"evals_per_sec", static_cast<double>(n) / (elapsed / 1000)},
          {"compile_ms", median(compile)},
          {"instantiate_ms", median(instantiate)},
          {"results", results}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = VIRELANTIX_SOURCE_DIR;
  auto arg = [&](int i) { return argc > i && *argv[i] ? std::string(argv[i]) : std::string(); };
  std::string dir = arg(1).empty() ? root + "/tests/policies" : arg(1);
  std::string inputs_path = arg(2).empty() ? root + "/bench/policy/inputs.json" : arg(2);
  double seconds = arg(3).empty() ? 2.0 : std::atof(argv[3]);

  auto text = read_file(inputs_path);
  json inputs = json::parse(text.begin(), text.end(), nullptr, false);
  if (inputs.is_discarded()) {
    std::fprintf(stderr, "policy_bench: %s is not JSON\n", inputs_path.c_str());
    return 1;
  }
  auto engine = must(opawasm::Engine::create(), "engine");
  for (const auto& p : kPolicies) {
    std::string base = dir + "/" + p.file;
    std::printf("%s\n", measure(engine, p, "fast", base + ".wasm", inputs, seconds).dump().c_str());
    std::printf("%s\n", measure(engine, p, "context", base + "_abi_1_1.wasm", inputs, seconds).dump().c_str());
    std::fflush(stdout);
  }
  return 0;
}
