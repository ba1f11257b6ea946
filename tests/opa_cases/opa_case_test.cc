/*
 * Tests the case judge, the strict base64 decoder and the case-file loader declared in opa_case.h.
 * Most tests are tables whose rows run through `judge`, `decode_base64` or `load_case_file`, and
 * each row's name or text is printed on a mismatch. The file tests write their JSON to a temporary
 * file through a fixture that removes it after each test.
 */
#include "opa_case.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace virelantix::opa_cases {
namespace {

using nlohmann::json;

// Builds the smallest case that expects a result set. The empty-object input gives it an input,
// unlike `without_input` further down.
OpaCase with_result(json want) {
  OpaCase c;
  c.note = "n";
  c.input = json::object();
  c.want_result = std::move(want);
  return c;
}

// The rows fix the comparison rules: an integer equals the same float, member order inside a
// binding is ignored, array order counts unless `sort_bindings` is set, and an object is never
// accepted as a result set, even against an empty wanted set.
TEST(OpaCaseJudge, ResultSetsCompareWithoutOrder) {
  struct Row {
    const char* name;
    json want;
    json got;
    bool pass;
    bool sort_bindings = false;
  } rows[] = {
      {"same", json::parse(R"([{"x":1}])"), json::parse(R"([{"x":1}])"), true},
      {"reordered", json::parse(R"([{"x":1},{"x":2}])"), json::parse(R"([{"x":2},{"x":1}])"), true},
      {"integer equals float", json::parse(R"([{"x":1}])"), json::parse(R"([{"x":1.0}])"), true},
      {"member order ignored", json::parse(R"([{"a":1,"b":2}])"), json::parse(R"([{"b":2,"a":1}])"),
       true},
      {"array order kept", json::parse(R"([{"x":[1,2]}])"), json::parse(R"([{"x":[2,1]}])"), false},
      {"missing binding", json::parse(R"([{"x":1},{"x":2}])"), json::parse(R"([{"x":1}])"), false},
      {"extra binding", json::parse(R"([{"x":1}])"), json::parse(R"([{"x":1},{"x":1}])"), false},
      // Each wanted element needs its own match: two equal wants are not met
      // by one got element and a different one.
      {"duplicates counted", json::parse(R"([{"x":1},{"x":1}])"),
       json::parse(R"([{"x":1},{"x":2}])"), false},
      {"different value", json::parse(R"([{"x":"1"}])"), json::parse(R"([{"x":1}])"), false},
      {"not a set", json::parse(R"([])"), json::parse(R"({})"), false},
      {"set binding in any order", json::parse(R"([{"x":[1,2]}])"), json::parse(R"([{"x":[2,1]}])"),
       true, true},
      {"set binding with other members", json::parse(R"([{"x":[1,2]}])"),
       json::parse(R"([{"x":[3,1]}])"), false, true},
  };
  for (const auto& r : rows) {
    OpaCase c = with_result(r.want);
    c.sort_bindings = r.sort_bindings;
    Verdict v = judge(c, r.got, {});
    EXPECT_EQ(v.passed(), r.pass) << r.name << ": " << v.detail;
    // A failing row must fail as a wrong result and not under another cause. Passing rows have
    // `kNone`, which `passed()` already checks.
    if (!r.pass) {
      EXPECT_EQ(v.cause, Cause::kWrongResult) << r.name;
    }
  }
}

// One empty binding, `[{}]`, already counts as defined. An object result never passes, even when
// the case wants it undefined.
TEST(OpaCaseJudge, DefinedMeansANonEmptyResultSet) {
  struct Row {
    bool want;
    json got;
    bool pass;
  } rows[] = {
      {true, json::parse(R"([{}])"), true}, {true, json::parse(R"([])"), false},
      {false, json::parse(R"([])"), true},  {false, json::parse(R"([{"x":1}])"), false},
      {false, json::parse(R"({})"), false},
  };
  for (const auto& r : rows) {
    OpaCase c;
    c.input = json::object();
    c.want_defined = r.want;
    EXPECT_EQ(judge(c, r.got, {}).passed(), r.pass) << r.want << " " << r.got.dump();
  }
}

// Error chains are given from the outermost message down. The wanted error text may sit inside any
// message of the chain, while "unknown builtin" must be a whole message to count as an unknown
// built-in. `without_input` shows that a missing input changes no classification.
TEST(OpaCaseJudge, ErrorsAreClassifiedByCause) {
  OpaCase wants_result = with_result(json::parse(R"([{"x":1}])"));
  OpaCase wants_error;
  wants_error.input = json::object();
  wants_error.want_error = "var assignment conflict";
  OpaCase without_input = wants_result;
  without_input.input.reset();
  struct Row {
    const char* name;
    const OpaCase* c;
    std::vector<std::string> error;
    Cause cause;
  } rows[] = {
      {"expected error text inside a deeper message",
       &wants_error,
       {"error while executing at wasm backtrace", "module0.rego:3:1: var assignment conflict"},
       Cause::kNone},
      {"other error where one was expected", &wants_error, {"trap"}, Cause::kWrongError},
      {"unknown builtin at load",
       &wants_result,
       {"runtime", "unknown builtin"},
       Cause::kUnknownBuiltin},
      {"only an exact unknown builtin counts",
       &wants_result,
       {"unknown builtin id 5"},
       Cause::kUnexpectedError},
      {"stub reached", &wants_result, {"not implemented"}, Cause::kNotImplemented},
      {"host failure", &wants_result, {"memory address out of bounds"}, Cause::kUnexpectedError},
      {"host failure without input", &without_input, {"wasm trap"}, Cause::kUnexpectedError},
      {"unknown builtin without input",
       &without_input,
       {"unknown builtin"},
       Cause::kUnknownBuiltin},
  };
  // No result set goes with an error chain, which is how a failed evaluation is reported.
  for (const auto& r : rows) EXPECT_EQ(judge(*r.c, std::nullopt, r.error).cause, r.cause) << r.name;

  // An empty result set where an error was wanted is `kNoError`. For a case that wants bindings,
  // it is a wrong result.
  EXPECT_EQ(judge(wants_error, json::parse("[]"), {}).cause, Cause::kNoError);
  EXPECT_EQ(judge(without_input, json::parse("[]"), {}).cause, Cause::kWrongResult);
  EXPECT_TRUE(judge(without_input, json::parse(R"([{"x":1}])"), {}).passed());
  // Of the four causes checked, only the two that come from the host's built-in table are expected
  // limits.
  EXPECT_TRUE(expected_limit(Cause::kUnknownBuiltin));
  EXPECT_TRUE(expected_limit(Cause::kNotImplemented));
  EXPECT_FALSE(expected_limit(Cause::kWrongResult));
  EXPECT_FALSE(expected_limit(Cause::kUnexpectedError));
}

// The failing rows cover missing padding, a space, a trailing newline, '=' inside the text, excess
// padding and the URL-safe alphabet. The empty text decodes to no bytes.
TEST(OpaCaseBase64, DecodesStrictly) {
  struct Row {
    const char* text;
    const char* bytes;  // null: must fail
  } rows[] = {
      {"", ""},          {"AGFzbQ==", "\0asm"}, {"YWJj", "abc"},
      {"YWI=", "ab"},    {"YWJ", nullptr},      {"YW J", nullptr},
      {"YW=j", nullptr}, {"Y===", nullptr},     {"YWJj\n", nullptr},
      {"YW-_", nullptr},
  };
  for (const auto& r : rows) {
    auto got = decode_base64(r.text);
    if (!r.bytes) {
      EXPECT_FALSE(got) << r.text;
      continue;
    }
    ASSERT_TRUE(got) << r.text << ": " << got.error();
    // This row needs an explicit length of 4, because a `std::string` built from a C string stops
    // at the leading NUL and would come out empty.
    std::string want =
        std::string(r.text) == "AGFzbQ==" ? std::string("\0asm", 4) : std::string(r.bytes);
    EXPECT_EQ(std::string(got->begin(), got->end()), want) << r.text;
  }
}

// Each call to `write` overwrites one file whose name carries the process id, so parallel test
// processes do not share a file.
class OpaCaseFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    path_ = (std::filesystem::temp_directory_path() /
             ("opa_case_test_" + std::to_string(::getpid()) + ".json"))
                .string();
    // The temporary stream is flushed and closed at the end of this statement, before the loader
    // opens the path.
    std::ofstream(path_) << text;
    return path_;
  }
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  std::string path_;
};

// The file holds three cases. Case "b" has no query and no input, and is still accepted. `"data":
// null` loads as no data. `file` keeps only the file name, not the temporary directory.
TEST_F(OpaCaseFile, ReadsCasesWithTheirExpectation) {
  auto cases = load_case_file(write(R"({"cases":[
    {"note":"a","query":"x = 1","wasm":"AGFzbQ==","input":{"y":2},"data":{"d":1},"want_result":[{"x":1}]},
    {"note":"b","wasm":"","want_defined":false,"skip":true,"skip_reason":"why"},
    {"note":"c","wasm":"","data":null,"want_error":"boom"}]})"));
  ASSERT_TRUE(cases) << cases.error();
  ASSERT_EQ(cases->size(), 3u);
  const auto& a = (*cases)[0];
  EXPECT_EQ(a.note, "a");
  EXPECT_EQ(a.wasm, (std::vector<uint8_t>{0, 'a', 's', 'm'}));
  EXPECT_EQ(*a.input, json::parse(R"({"y":2})"));
  EXPECT_EQ(*a.data, json::parse(R"({"d":1})"));
  EXPECT_EQ(a.file, std::filesystem::path(path_).filename().string());
  EXPECT_TRUE((*cases)[1].skip);
  EXPECT_FALSE((*cases)[1].input.has_value());
  EXPECT_EQ(*(*cases)[1].want_defined, false);
  EXPECT_FALSE((*cases)[2].data.has_value());
  EXPECT_EQ(*(*cases)[2].want_error, "boom");
}

// In order, the bad files are: not JSON, `cases` not an array, no note, no wasm, invalid base64,
// no expectation, two expectations, and `want_result` not an array. The nonexistent path checks
// that an unreadable file also fails.
TEST_F(OpaCaseFile, RefusesMalformedFiles) {
  const char* bad[] = {
      "not json",
      R"({"cases":{}})",
      R"({"cases":[{"wasm":"","want_defined":true}]})",
      R"({"cases":[{"note":"n","want_defined":true}]})",
      R"({"cases":[{"note":"n","wasm":"%%%%","want_defined":true}]})",
      R"({"cases":[{"note":"n","wasm":""}]})",
      R"({"cases":[{"note":"n","wasm":"","want_defined":true,"want_error":"e"}]})",
      R"({"cases":[{"note":"n","wasm":"","want_result":{"x":1}}]})",
  };
  for (const char* text : bad) EXPECT_FALSE(load_case_file(write(text))) << text;
  EXPECT_FALSE(load_case_file("/nonexistent/opa_cases.json"));
}

}  // namespace
}  // namespace virelantix::opa_cases
