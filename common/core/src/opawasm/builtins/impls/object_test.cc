/*
 * Table tests for object.subset called through the JSON adapter, with operands written as JSON or
 * in the module's set text. The cases cover each pairing the function accepts (objects, sets,
 * arrays, and an array with a set) as well as rejected pairings. A separate test checks that the
 * contiguous-run search on arrays stays linear.
 */
#include "opawasm/builtins/impls/object.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"

namespace virelantix::opawasm::builtins::impls::object {
namespace {

// want holds the adapter outcome, so a true or false result and an error message share one column.
struct Case {
  const char* what;
  const char* super;
  const char* sub;
  const char* want;  // result text, or the error message
};

TEST(ObjectSubset, Table) {
  const Case cases[] = {
      {"one member", R"({"a":5,"b":6})", R"({"a":5})", "true"},
      {"a missing key", R"({"a":5})", R"({"a":5,"b":6})", "false"},
      {"a different value", R"({"a":5})", R"({"a":6})", "false"},
      {"numbers compare by value", R"({"a":5})", R"({"a":5.0})", "true"},
      {"nested objects recurse", R"({"a":{"b":1,"c":2},"d":3})", R"({"a":{"c":2}})", "true"},
      {"nested object not contained", R"({"a":{"b":1}})", R"({"a":{"b":1,"c":2}})", "false"},
      {"nested arrays as runs", R"({"a":[1,2,3,4]})", R"({"a":[2,3]})", "true"},
      {"object against non-object", R"({"a":{"b":1}})", R"({"a":1})", "false"},
      {"empty object", R"({"a":1})", "{}", "true"},
      {"array run in the middle", "[1,2,3,4,5,6]", "[3,4,5]", "true"},
      {"array run at the start", "[1,2,3,4,5,6]", "[1,2,3]", "true"},
      {"array run at the end", "[1,2,3,4,5,6]", "[4,5,6]", "true"},
      {"equal arrays", "[1,2,3]", "[1,2,3]", "true"},
      {"longer sub", "[1,2,3]", "[1,2,3,4]", "false"},
      {"not contiguous", "[1,2,3]", "[1,3]", "false"},
      // A naive restart after a partial match would miss this run.
      {"run after a false start", "[1,1,2]", "[1,2]", "true"},
      {"repeated prefix", "[1,2,1,2,1,3]", "[1,2,1,3]", "true"},
      {"empty array", "[1]", "[]", "true"},
      {"elements compare deeply", R"([{"a":[1]},2])", R"([{"a":[1]}])", "true"},
      // Sets as the module writes them, in its own element order.
      {"sets", "{3, 1, 2}", "{2, 3}", "true"},
      {"a set not contained", "{1, 2}", "{1, 4}", "false"},
      {"sets of strings", R"({"b", "a"})", R"({"a"})", "true"},
      {"the empty set", "{1}", "set()", "true"},
      {"nested sets", R"({"a": {3, 1, 2}, "b": 1})", R"({"a": {3, 1}})", "true"},
      {"a set is not equal to an array", R"({"a": [1]})", R"({"a": {1}})", "false"},
      {"an array holding a set", "[3, 1, 2]", "{1, 2}", "true"},
      {"an array missing an element of a set", "[3, 1]", "{1, 2}", "false"},
      // The reference counts repeated elements of the array again.
      {"an array that repeats an element", "[1, 1]", "{1, 2}", "true"},
      {"an empty array holds no set", "[]", "set()", "false"},
      {"a set against an array", "{1}", "[1]",
       "object.subset: both arguments object.subset must be of the same type or array and set"},
      {"mixed kinds", R"({"a":1})", "[1]",
       "object.subset: both arguments object.subset must be of the same type or array and set"},
      {"scalars", "1", "1",
       "object.subset: both arguments object.subset must be of the same type or array and set"},
  };
  // Each row runs as subset(super, sub), so super is always the first argument.
  for (const auto& c : cases)
    EXPECT_EQ(test_support::outcome(test_support::call_json<&subset>({c.super, c.sub})), c.want)
        << c.what;
}

// After matching 100000 zeros, the scan meets a zero where sub wants its 1. The fallback for an
// all-zero prefix is one element shorter, so the scan resumes without stepping back in super and
// finds the run at super's final 1.
TEST(ObjectSubset, LongArraysTakeLinearTime) {
  // A quadratic search would compare about 10^10 elements here.
  std::string super = "[", sub = "[";
  // super is 200000 zeros followed by a 1, and sub is 100000 zeros followed by a 1, so the only
  // match is super's last 100001 elements.
  for (int i = 0; i < 200000; ++i) super += "0,";
  for (int i = 0; i < 100000; ++i) sub += "0,";
  // Closing with "1]" also completes the trailing comma left by each loop.
  super += "1]";
  sub += "1]";
  EXPECT_EQ(test_support::outcome(test_support::call_json<&subset>({super, sub})), "true");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::object
