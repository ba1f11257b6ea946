// Inputs found by the policy fuzzing whose handling belongs to the policy
// runtime.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "opawasm/policy.h"

namespace virelantix::opawasm::policy {
namespace {

std::string source_path(const std::string& relative) {
  const char* root = std::getenv("VIRELANTIX_SOURCE_DIR");
  return std::string(root ? root : VIRELANTIX_SOURCE_DIR) + "/" + relative;
}

std::string read_file(const std::string& relative) {
  std::ifstream in(source_path(relative), std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// abort.wasm's "abort/conflict" returns input.a unchanged.
Result<Policy> conflict_policy() {
  static std::shared_ptr<Engine> engine = *Engine::create();
  const std::string wasm = read_file("tests/policies/abort.wasm");
  auto module = engine->compile(std::vector<uint8_t>(wasm.begin(), wasm.end()));
  if (!module) return tl::unexpected(module.error());
  auto runtime = Runtime::create(engine, *module);
  if (!runtime) return tl::unexpected(runtime.error());
  return Runtime::without_data(std::move(*runtime));
}

// A number beyond the range of a double is refused before the module runs,
// whatever its spelling: 1e309 as well as 2e308, an exponent that the
// tokenizer takes but whose value still overflows.
TEST(PolicyInput, NumbersPastTheDoubleRangeAreRefusedBeforeTheModuleRuns) {
  auto policy = conflict_policy();
  ASSERT_TRUE(policy) << policy.error().message();
  const std::string found =
      read_file("tests/fuzz/repro/policy_input_number_past_double_range.json");
  for (const std::string& input :
       {std::string(R"({"a":1e309})"), found, std::string(R"({"a":-2e308})"),
        std::string(R"({"a":1.8e308})")}) {
    auto r = policy->evaluate_text("abort/conflict", input);
    ASSERT_FALSE(r) << input << " -> " << r->dump();
    EXPECT_TRUE(r.error().message().starts_with("input is not valid JSON: "))
        << input << ": " << r.error().message();
  }
}

// The largest finite doubles still pass through unchanged.
TEST(PolicyInput, LargestFiniteNumbersPassThrough) {
  auto policy = conflict_policy();
  ASSERT_TRUE(policy) << policy.error().message();
  for (const char* text : {"1.7976931348623157e308", "-1.7976931348623157e308", "4.9e-324"}) {
    auto r = policy->evaluate_text("abort/conflict", std::string(R"({"a":)") + text + "}");
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ((*r)[0]["result"].get<double>(), std::strtod(text, nullptr)) << text;
  }
}

}  // namespace
}  // namespace virelantix::opawasm::policy
