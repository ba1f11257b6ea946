// Decision time of the token-reading read policy (tests/policies/read_jwt)
// through the policy runtime, per input of jwt/inputs.json, printed as one
// JSON line: {"side":"cpp","ns_per_decision":[...per input],"results":[...]}.
// jwt/run.sh sets it beside the policy compiler's own Go evaluator on the
// same policy and inputs.
//
//   jwt_bench [POLICY_WASM] [INPUTS_JSON] [SECONDS]
//
// Each input is timed on its own for SECONDS / inputs, in batches of 16
// between clock reads, after a warm-up; the input is handed over as its
// compact JSON text, as the session layer hands it.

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

template <class T>
T must(opawasm::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "jwt_bench: %s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "jwt_bench: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = VIRELANTIX_SOURCE_DIR;
  auto arg = [&](int i, const std::string& fallback) {
    return argc > i && *argv[i] ? std::string(argv[i]) : fallback;
  };
  const std::string wasm = arg(1, root + "/tests/policies/read_jwt.wasm");
  const json inputs = json::parse(read_file(arg(2, root + "/bench/policy/jwt/inputs.json")));
  const double seconds = std::atof(arg(3, "2").c_str());

  const std::string bytes = read_file(wasm);
  auto engine = must(opawasm::Engine::create(), "engine");
  auto module = must(engine->compile(std::vector<uint8_t>(bytes.begin(), bytes.end())), "compile");
  auto policy = must(opawasm::policy::Runtime::without_data(
                         must(opawasm::policy::Runtime::create(engine, module), "instantiate")),
                     "data");

  json per_input = json::array(), results = json::array();
  const double slice = seconds / static_cast<double>(inputs.size());
  for (const json& input : inputs) {
    const std::string text = input.dump();
    json result = must(policy.evaluate_text("virelantix/result", text), "evaluate");
    for (int i = 0; i < 200; ++i) must(policy.evaluate_text("virelantix/result", text), "warm-up");
    std::size_t n = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    while (elapsed < slice) {
      for (int k = 0; k < 16; ++k, ++n)
        must(policy.evaluate_text("virelantix/result", text), "run");
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    per_input.push_back(elapsed * 1e9 / static_cast<double>(n));
    results.push_back(std::move(result));
  }
  std::printf(
      "%s\n",
      json{{"side", "cpp"}, {"ns_per_decision", per_input}, {"results", results}}.dump().c_str());
  return 0;
}
