// Evaluation rate of the policy runtime on the policy fixtures, measured the
// same way as node/bench.js measures the Node SDK on the same modules and
// inputs, so that bench/policy/run.sh can set the two side by side. Prints
// one JSON object per line: {"side":"cpp","policy","path","evals_per_sec",
// "value_evals_per_sec","compile_ms","instantiate_ms","results"}.
//
//   policy_bench [POLICY_DIR] [INPUTS_JSON] [SECONDS] [ONLY]
//
// ONLY, when given, is one "policy/path" row (e.g. "tagmatch/fast"), for
// profiling.
//
// The fast path uses <file>.wasm (ABI 1.3, "opa_eval"); the context path uses
// <file>_abi_1_1.wasm, the same code relabelled ABI 1.1, which the runtime
// evaluates through the context calls around "eval". Every evaluation reads
// the result back as a JSON value. Two rates are measured, each over SECONDS
// in alternating slices:
//   evals_per_sec        the input handed over as its compact JSON text
//                        (evaluate_text), as the session layer does: it
//                        already holds that text as its decision-cache key;
//   value_evals_per_sec  the input handed over as a JSON value (evaluate),
//                        which writes the text on every evaluation.
// Both must give the same results, or the benchmark stops. Runtimes use the
// default limits (deadline and memory ceiling), as in production.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "opawasm/policy.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace opawasm = virelantix::opawasm;

struct PolicyFile {
  const char* policy;
  const char* file;
};
constexpr PolicyFile kPolicies[] = {
    {"trivial", "simple"}, {"tagmatch", "tagmatch"}, {"heavy", "heavy"}};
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
  std::optional<opawasm::Module> module;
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
  std::vector<std::string> texts;
  for (const auto& input : list) texts.push_back(input.dump());
  json results = json::array();
  for (size_t i = 0; i < list.size(); ++i) {
    json by_value = must(policy.evaluate(kEntrypoint, list[i]), p.policy);
    json by_text = must(policy.evaluate_text(kEntrypoint, texts[i]), p.policy);
    if (by_value != by_text) {
      std::fprintf(stderr, "policy_bench: %s/%s: input %zu decided differently as text\n", p.policy,
                   path, i);
      std::exit(1);
    }
    results.push_back(std::move(by_value));
  }

  // Same loop shape as the Node side: a 2000-evaluation warm-up, then batches
  // of 64 between clock reads, cycling through the inputs. The two input
  // forms take turns in slices of a quarter second, so that load from
  // elsewhere on the machine falls on both alike.
  struct Tally {
    size_t evals = 0;
    double ms = 0;
    double rate() const { return static_cast<double>(evals) / (ms / 1000); }
  };
  auto slice = [&](auto&& eval_one, Tally& tally, double slice_ms) {
    auto start = Clock::now();
    double elapsed = 0;
    size_t n = 0;
    while (elapsed < slice_ms) {
      for (int k = 0; k < 64; ++k, ++n) {
        auto r = eval_one((tally.evals + n) % list.size());
        if (!r) must(std::move(r), p.policy);
      }
      elapsed = ms_since(start);
    }
    tally.evals += n;
    tally.ms += elapsed;
  };
  auto by_text = [&](size_t i) { return policy.evaluate_text(kEntrypoint, texts[i]); };
  auto by_value = [&](size_t i) { return policy.evaluate(kEntrypoint, list[i]); };
  for (size_t n = 0; n < 2000; ++n) {
    must(by_text(n % list.size()), p.policy);
    must(by_value(n % list.size()), p.policy);
  }
  Tally text, value;
  const double slice_ms = std::min(250.0, seconds * 1000);
  while (text.ms < seconds * 1000 || value.ms < seconds * 1000) {
    slice(by_text, text, slice_ms);
    slice(by_value, value, slice_ms);
  }
  const double text_rate = text.rate(), value_rate = value.rate();
  return {{"side", "cpp"},
          {"policy", p.policy},
          {"path", path},
          {"evals_per_sec", text_rate},
          {"value_evals_per_sec", value_rate},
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
  std::string only = arg(4);

  auto text = read_file(inputs_path);
  json inputs = json::parse(text.begin(), text.end(), nullptr, false);
  if (inputs.is_discarded()) {
    std::fprintf(stderr, "policy_bench: %s is not JSON\n", inputs_path.c_str());
    return 1;
  }
  auto engine = must(opawasm::Engine::create(), "engine");
  for (const auto& p : kPolicies) {
    std::string base = dir + "/" + p.file;
    for (const char* path : {"fast", "context"}) {
      if (!only.empty() && only != std::string(p.policy) + "/" + path) continue;
      std::string file = base + (std::string(path) == "fast" ? ".wasm" : "_abi_1_1.wasm");
      std::printf("%s\n", measure(engine, p, path, file, inputs, seconds).dump().c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
