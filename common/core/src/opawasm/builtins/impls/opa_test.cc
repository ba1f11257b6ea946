/*
 * Tests opa.runtime either by pointing environ at fixed entry arrays or by setting real variables.
 * They check that a repeated name keeps its first value, that values may contain '=', and that the
 * API key, non-UTF-8 entries and entries without '=' are dropped. Further tests check that the
 * environment is reread on each call, and that the adapter writes members in env, version, commit
 * order and rejects arguments.
 */
#include "opawasm/builtins/impls/opa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"

extern "C" char** environ;

namespace virelantix::opawasm::builtins::impls::opa {
namespace {

// Points the process environment at `entries` for the life of the object.
class ScopedEnviron {
 public:
  // Only the pointer changes, so the entries must outlive the object. Each test declares its
  // arrays before the scope so they are destroyed after environ is restored.
  explicit ScopedEnviron(char** entries) : saved_(environ) { environ = entries; }
  ~ScopedEnviron() { environ = saved_; }

 private:
  char** saved_;
};

TEST(OpaRuntimeTest, EmptyEnvironmentGivesEmptyObjects) {
  char* none[] = {nullptr};
  ScopedEnviron scope(none);
  EXPECT_EQ(runtime().to_json().dump(), R"({"env":{},"version":"","commit":""})");
}

TEST(OpaRuntimeTest, ReportsEveryVariableButTheApiKey) {
  char a[] = "A_VAR=1";
  char b[] = "B_VAR=x=y";
  char empty[] = "EMPTY=";
  char url[] = "VIRELANTIX_API_URL=http://localhost:1";
  char key[] = "VIRELANTIX_API_KEY=secret-key";
  // A second A_VAR; runtime keeps the first value, 1.
  char repeated[] = "A_VAR=2";
  char bad_value[] = "BAD=\xff";
  char bad_name[] = "\xc3=v";
  char no_equals[] = "NOEQUALS";
  char* entries[] = {a, b, empty, url, key, repeated, bad_value, bad_name, no_equals, nullptr};
  ScopedEnviron scope(entries);
  const Runtime r = runtime();
  const std::map<std::string, std::string> expected = {
      {"A_VAR", "1"},
      {"B_VAR", "x=y"},
      {"EMPTY", ""},
      {"VIRELANTIX_API_URL", "http://localhost:1"}};
  EXPECT_EQ(r.env, expected);
  EXPECT_EQ(r.to_json().dump().find("secret-key"), std::string::npos);
  EXPECT_EQ(r.version, "");
  EXPECT_EQ(r.commit, "");
}

TEST(OpaRuntimeTest, ReadsTheEnvironmentAfreshOnEveryCall) {
  ::unsetenv("VIRELANTIX_OPA_TEST_VAR");
  EXPECT_EQ(runtime().env.count("VIRELANTIX_OPA_TEST_VAR"), 0u);
  ::setenv("VIRELANTIX_OPA_TEST_VAR", "first", 1);
  EXPECT_EQ(runtime().env.at("VIRELANTIX_OPA_TEST_VAR"), "first");
  ::setenv("VIRELANTIX_OPA_TEST_VAR", "second", 1);
  EXPECT_EQ(runtime().to_json()["env"]["VIRELANTIX_OPA_TEST_VAR"], "second");
  ::unsetenv("VIRELANTIX_OPA_TEST_VAR");
}

TEST(OpaRuntimeTest, ApiKeySetInTheProcessIsWithheld) {
  // Copied into a string because a later setenv may overwrite the memory that getenv returned.
  const char* previous = std::getenv("VIRELANTIX_API_KEY");
  const std::string saved = previous ? previous : "";
  ::setenv("VIRELANTIX_API_KEY", "live-secret", 1);
  const Runtime r = runtime();
  // Restored before any check, so a failing expectation cannot leave the key set for later tests.
  if (previous)
    ::setenv("VIRELANTIX_API_KEY", saved.c_str(), 1);
  else
    ::unsetenv("VIRELANTIX_API_KEY");
  EXPECT_EQ(r.env.count("VIRELANTIX_API_KEY"), 0u);
}

using test_support::call_json;

TEST(OpaRuntimeTest, ThroughTheAdapter) {
  char a[] = "A_VAR=1";
  char key[] = "VIRELANTIX_API_KEY=secret-key";
  char* entries[] = {a, key, nullptr};
  ScopedEnviron scope(entries);
  auto r = call_json<&runtime>({});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"env":{"A_VAR":"1"},"version":"","commit":""})");
  // runtime takes no arguments, so passing one fails in the adapter.
  EXPECT_EQ(call_json<&runtime>({"1"}).error().message(), "invalid arguments");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::opa
