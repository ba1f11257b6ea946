// Evaluation rate of the policy runtime on a regex-heavy read policy
// (tests/policies/regex_heavy.wasm), for bench/regex/run.sh, which sets it
// beside opa's own evaluator on the same policy and inputs. Prints one JSON
// object: {"side":"engine","evals_per_sec","results"}; "results" holds each
// input's decision, in order, for the comparison with opa's.
//
//   regex_bench [WASM] [INPUTS_JSON] [SECONDS]
//
// Each evaluation hands the input over as its compact JSON text, as the
// session layer does, and reads the result back as a JSON value; the inputs
// are taken in turn, so each weighs the same.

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

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "regex_bench: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
T must(opawasm::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "regex_bench: %s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = VIRELANTIX_SOURCE_DIR;
  auto arg = [&](int i) { return argc > i && *argv[i] ? std::string(argv[i]) : std::string(); };
  const std::string wasm = arg(1).empty() ? root + "/tests/policies/regex_heavy.wasm" : arg(1);
  const std::string inputs_path = arg(2).empty() ? root + "/bench/regex/inputs.json" : arg(2);
  const double seconds = arg(3).empty() ? 2.0 : std::atof(argv[3]);
  constexpr const char* kEntrypoint = "virelantix/result";

  const auto inputs_text = read_file(inputs_path);
  const json inputs = json::parse(inputs_text.begin(), inputs_text.end(), nullptr, false);
  if (!inputs.is_array() || inputs.empty()) {
    std::fprintf(stderr, "regex_bench: %s is no array of inputs\n", inputs_path.c_str());
    return 1;
  }
  auto engine = must(opawasm::Engine::create(), "engine");
  auto module = must(engine->compile(read_file(wasm)), "compile");
  auto policy = must(opawasm::policy::Runtime::without_data(
                         must(opawasm::policy::Runtime::create(engine, module), "instantiate")),
                     "instantiate");

  std::vector<std::string> texts;
  json results = json::array();
  for (const auto& input : inputs) {
    texts.push_back(input.dump());
    results.push_back(must(policy.evaluate_text(kEntrypoint, texts.back()), "evaluate"));
  }
  for (size_t n = 0; n < 2000; ++n) must(policy.evaluate_text(kEntrypoint, texts[n % texts.size()]), "evaluate");

  size_t evals = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    for (int k = 0; k < 64; ++k, ++evals)
      must(policy.evaluate_text(kEntrypoint, texts[evals % texts.size()]), "evaluate");
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::printf("%s\n", json{{"side", "engine"},
                           {"evals_per_sec", static_cast<double>(evals) / elapsed},
                           {"results", results}}
                          .dump()
                          .c_str());
  return 0;
}
