// The policy runtime as the session layer uses it, through its public header
// alone: one engine and one compiled module per process, a runtime per
// answer, evaluations on JSON input text.

#include "opawasm/policy.h"

// The public header must not bring in the WebAssembly runtime's API or the
// built-in adapter's JSON machinery.
#if defined(WASMTIME_API_H) || defined(WASMTIME_HH) || defined(RAPIDJSON_READER_H_)
#error "opawasm/policy.h pulls in runtime internals"
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace virelantix::opawasm::policy {
namespace {

using nlohmann::json;

std::vector<uint8_t> fixture(const std::string& name) {
  const char* root = std::getenv("VIRELANTIX_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : VIRELANTIX_SOURCE_DIR) + "/tests/policies/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::shared_ptr<Engine> shared_engine() {
  static std::shared_ptr<Engine> e = *Engine::create();
  return e;
}

TEST(PolicyApi, OneCompiledModuleServesRuntimesOnSeveralThreads) {
  auto module = shared_engine()->compile(fixture("simple.wasm"));
  ASSERT_TRUE(module) << module.error().message();
  Limits limits;
  limits.evaluation_deadline = std::chrono::seconds(5);
  limits.max_memory_bytes = uint64_t{64} << 20;
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < outcomes.size(); ++t) {
    threads.emplace_back([&, t] {
      auto rt = Runtime::create(shared_engine(), *module, limits);
      if (!rt) return void(outcomes[t] = rt.error().message());
      auto p = Runtime::without_data(std::move(*rt));
      if (!p) return void(outcomes[t] = p.error().message());
      auto out =
          p->evaluate_text("virelantix/result",
                           R"([{"tags":{"secret":"x"},"readParameters":{},"domainIdentity":{}}])");
      outcomes[t] = out ? out->dump() : out.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outcomes) EXPECT_EQ(o, R"([{"result":[["DenyRecord"]]}])");
}

TEST(PolicyApi, ReportsWhetherAnEvaluationReadTheClockOrDrewAtRandom) {
  struct Case {
    const char* file;
    const char* entrypoint;
    const char* args;
    bool used;
  } cases[] = {
      {"builtins_time.wasm", "builtins/time/now_ns", "[]", true},
      {"builtins_time.wasm", "builtins/time/add_date", "[0, 1, 1, 1]", false},
      {"builtins_rand.wasm", "builtins/rand/intn", R"(["k", 10])", true},
      {"builtins_rand.wasm", "builtins/rand/intn", R"(["k", 0])", false},
      {"simple.wasm", "virelantix/allowed", "[]", false},
      // A token checked at the evaluation's clock, and at a given instant.
      {"builtins_jwt.wasm", "builtins/jwt/decode_verify",
       R"(["eyJhbGciOiJIUzI1NiJ9.e30.VnLfVfHpFsnVz5dBbkllcNDZvWr1sUvJ4ZN5f5fEVeI", {"secret": "k"}])",
       true},
      {"builtins_jwt.wasm", "builtins/jwt/decode_verify",
       R"(["eyJhbGciOiJIUzI1NiJ9.e30.VnLfVfHpFsnVz5dBbkllcNDZvWr1sUvJ4ZN5f5fEVeI",)"
       R"( {"secret": "k", "time": 0}])",
       false},
  };
  for (const auto& c : cases) {
    auto module = shared_engine()->compile(fixture(c.file));
    ASSERT_TRUE(module) << c.file;
    auto rt = Runtime::create(shared_engine(), *module);
    ASSERT_TRUE(rt) << c.file;
    auto p = Runtime::without_data(std::move(*rt));
    ASSERT_TRUE(p) << c.file;
    const std::string input = std::string(R"({"args":)") + c.args + "}";
    // Twice, so that a flag left over from the first evaluation would show.
    for (int i = 0; i < 2; ++i) {
      auto out = p->evaluate_text(c.entrypoint, input);
      ASSERT_TRUE(out) << c.entrypoint << ": " << out.error().message();
      EXPECT_EQ(p->last_evaluation_used_clock_or_rng(), c.used) << c.entrypoint << " " << c.args;
    }
  }
  // A clock read in one evaluation does not mark the next one.
  auto module = shared_engine()->compile(fixture("builtins_time.wasm"));
  ASSERT_TRUE(module);
  auto p = Runtime::without_data(*Runtime::create(shared_engine(), *module));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->evaluate_text("builtins/time/now_ns", R"({"args":[]})"));
  EXPECT_TRUE(p->last_evaluation_used_clock_or_rng());
  ASSERT_TRUE(p->evaluate_text("builtins/time/weekday", R"({"args":[0]})"));
  EXPECT_FALSE(p->last_evaluation_used_clock_or_rng());
}

}  // namespace
}  // namespace virelantix::opawasm::policy
