#include "opawasm/builtins/value_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "opawasm/builtins/json_io.h"

namespace virelantix::opawasm::builtins::value_text {
namespace {

TEST(ValueTextAsJson, JsonTextsPassUnchanged) {
  const std::string texts[] = {
      "1",
      R"({"a": [1, {"b": null}], "c": {}})",
      // Set-like text inside strings, and "false", which holds an "s".
      R"x(["{1, 2}", "set()", "{\"a\"}", false])x",
      R"({"a": 1, "b": {"c": 2}})",
  };
  for (const auto& t : texts) {
    std::string scratch;
    auto r = as_json(t, scratch);
    ASSERT_TRUE(r) << t << ": " << r.error().message();
    EXPECT_EQ(r->data(), t.data()) << t;
  }
}

TEST(ValueTextAsJson, SetsBecomeSortedArraysAndKeysBecomeTexts) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{3, 1, 2}", "[1,2,3]"},
      {"set()", "[]"},
      {R"({"b", "a"})", R"(["a","b"])"},
      {R"({"k": {"b", "a"}})", R"({"k":["a","b"]})"},
      // Kinds in the language's order, sets after objects.
      {R"({{1}, {"k": 1}, [1], "a", 2, true, null})", R"([null,true,2,"a",[1],{"k":1},[1]])"},
      // Nested sets are sorted before their set, and compare as sets.
      {"{{2, 1}, {1}}", "[[1],[1,2]]"},
      {R"({1: "a", [2]: "b"})", R"({"1":"a","[2]":"b"})"},
      {R"({{2, 1}: "a"})", R"({"[1,2]":"a"})"},
      {R"({"a": 1, 2: "b"})", R"({"2":"b","a":1})"},
  };
  for (const auto& c : cases) {
    std::string scratch;
    auto r = as_json(c.text, scratch);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// Integers beyond 64 bits keep their digits, inside sets and in keys too,
// and are ordered by value among the other numbers.
TEST(ValueTextAsJson, KeepsIntegersBeyondSixtyFourBits) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{100000000000000000000000000000, 9, -18446744073709551616, 2.5}",
       "[-18446744073709551616,2.5,9,100000000000000000000000000000]"},
      {"{18446744073709551616: 1}", R"({"18446744073709551616":1})"},
  };
  for (const auto& c : cases) {
    std::string scratch;
    auto r = as_json(c.text, scratch);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// An evaluation's result set as the module writes it: its sets come out as
// sorted arrays, its numbers as they were written.
TEST(ValueTextToJson, ReadsResultSets) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"set()", "[]"},
      {R"({{"result": {"b": 1, "a": [2, 1]}}})", R"([{"result":{"a":[2,1],"b":1}}])"},
      {R"({{"result": {"x": {"b", "a"}}}})", R"([{"result":{"x":["a","b"]}}])"},
      {R"({{"result": 1}, {"result": 0}})", R"([{"result":0},{"result":1}])"},
      {R"({{"result": 18446744073709551616}})", R"([{"result":18446744073709551616}])"},
      {R"({{"result": {100000000000000000000000000000, 9}}})",
       R"([{"result":[9,100000000000000000000000000000]}])"},
      {R"({{"result": {1: {"b", "a"}}}})", R"([{"result":{"1":["a","b"]}}])"},
      // A JSON text, as a module writes that was not asked for the value text.
      {R"([{"result": [2, 1]}])", R"([{"result":[2,1]}])"},
  };
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (const auto& c : cases) {
    auto r = to_json(c.text, later);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    auto text = json_io::dump(*r);
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.want) << c.text;
  }
  for (const std::string broken : {"{1, 2", R"({{"result": 1}}})", R"({"a": })", "{1: }"}) {
    EXPECT_FALSE(to_json(broken, later)) << broken;
  }
}

TEST(ValueTextAsJson, RefusesBrokenAndTooDeepTexts) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "{";
  const std::string texts[] = {"{1, 2", "{1 2}", "{1: }", "{1}}", "set(", deep};
  for (const auto& t : texts) {
    std::string scratch;
    EXPECT_FALSE(as_json(t, scratch)) << t;
  }
}

TEST(ValueTextValue, TellsSetsFromArrays) {
  auto v = Value::from_value_text(R"x({"a": {2, 1}, "b": [2, 1], "c": set()})x");
  ASSERT_TRUE(v) << v.error().message();
  const auto& j = v->json();
  EXPECT_EQ(j.dump(), R"({"a":[1,2],"b":[2,1],"c":[]})");
  EXPECT_FALSE(v->is_set(j));
  EXPECT_TRUE(v->is_set(j["a"]));
  EXPECT_FALSE(v->is_set(j["b"]));
  EXPECT_TRUE(v->is_set(j["c"]));

  // The top level, and a JSON text, which has no sets.
  auto top = Value::from_value_text("{[1], [0]}");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->is_set(top->json()));
  EXPECT_FALSE(top->is_set(top->json()[0]));
  auto plain = Value::from_value_text("[[1], [0]]");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->is_set(plain->json()));
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::value_text
