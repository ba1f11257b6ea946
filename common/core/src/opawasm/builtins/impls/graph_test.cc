/*
 * Runs reachable_paths through the JSON call adapter and compares the result text or error message
 * with what is wanted. A table covers cycles, separate components, missing nodes, self-loops and
 * bad operand types. Two further tests check that a 200,001-node chain finishes with a single
 * path, and that a complete 12-node graph stops at the element limit instead of listing every
 * path.
 */
#include "opawasm/builtins/impls/graph.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"

namespace virelantix::opawasm::builtins::impls::graph {
namespace {

// One table row. `what` is printed only when the row fails, so rows can be told apart.
struct Case {
  const char* what;
  const char* graph;
  const char* initial;
  const char* want;  // result text, or the error message
};

// The wanted texts are in set order, not in walk order. For example, "several paths to one node"
// expects ["a","b","c"] before ["a","c"]. The "x":["x"] entry in "components" is never reached
// from "b" or "e", so it adds no path.
TEST(GraphReachablePaths, Table) {
  const Case cases[] = {
      {"empty graph", "{}", R"(["a"])", "[]"},
      {"a cycle ends before the repeated node", R"({"a":["b"],"b":["c"],"c":["a"]})", R"(["a"])",
       R"([["a","b","c"]])"},
      {"components", R"({"a":["b","c"],"b":["d"],"c":["d"],"d":[],"e":["f"],"f":["e"],"x":["x"]})",
       R"(["b","e"])", R"([["b","d"],["e","f"]])"},
      {"a node without neighbours is a path", R"({"a":null})", R"(["a"])", R"([["a"]])"},
      {"several paths to one node", R"({"a":["b","c"],"b":["c"],"c":[]})", R"(["a"])",
       R"([["a","b","c"],["a","c"]])"},
      {"shared ancestor", R"({"1":[],"2":["1"],"3":["2"],"4":["3","2"],"5":["4"]})", R"(["5"])",
       R"([["5","4","2","1"],["5","4","3","2","1"]])"},
      {"a node outside the graph ends the path before it", R"({"a":["b"],"b":["nonexistent"]})",
       R"(["a","b"])", R"([["a","b"],["b"]])"},
      {"leaves that name no node",
       R"({"one":["two","five"],"two":["four"],"three":[""],"four":["three"],"five":["seven","six"],"six":["nine"],"seven":["eight"],"eight":[""],"nine":[""]})",
       R"(["one"])",
       R"([["one","five","seven","eight"],["one","five","six","nine"],["one","two","four","three"]])"},
      {"a self-loop at the start", R"({"a":["a"]})", R"(["a"])", R"([["a","a"]])"},
      {"start nodes outside the graph give nothing", R"({"a":[]})", R"(["z",1])", "[]"},
      {"graph not an object", "1", "[1]",
       "graph.reachable_paths: operand 1 must be object but got number"},
      {"initial not a collection", R"({"a":[]})", R"("a")",
       "graph.reachable_paths: operand 2 must be {array, set} but got string"},
  };
  // outcome turns a success into its JSON text and a failure into its message, so both kinds of
  // row compare as plain strings.
  for (const auto& c : cases)
    EXPECT_EQ(
        test_support::outcome(test_support::call_json<&reachable_paths>({c.graph, c.initial})),
        c.want)
        << c.what;
}

// The walker keeps its own frame stack, so a path as long as the graph does not deepen the C++
// call stack. The chain has 200,000 edges, giving 200,001 elements, which is well below
// kMaxPathElements (4,194,304).
TEST(GraphReachablePaths, LongChainNeedsNoDeepStack) {
  // 200,000 nodes in a row: one path, as long as the graph.
  std::string graph = "{";
  for (int i = 0; i < 200000; ++i)
    graph += "\"n" + std::to_string(i) + "\":[\"n" + std::to_string(i + 1) + "\"],";
  // The last node maps to an empty array, so the path ends at it rather than before it. Writing it
  // last also closes the object after the trailing comma left by the loop.
  graph += "\"n200000\":[]}";
  auto r = test_support::call_json<&reachable_paths>({graph, R"(["n0"])"});
  ASSERT_TRUE(r) << r.error().message();
  const auto paths = nlohmann::json::parse(*r);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].size(), 200001u);
}

// Every node lists all 12 nodes, itself included. The walk ends a path wherever it meets a node
// already on it, and keeps branching until the element count passes 2^22. The message quotes that
// limit as 4194304.
TEST(GraphReachablePaths, DenseGraphFailsInsteadOfListingEveryPath) {
  // A complete graph of 12 nodes has more than 10^9 simple paths.
  std::string graph = "{";
  for (int i = 0; i < 12; ++i) {
    // The separator is written only from the second entry on, so the JSON stays free of leading
    // commas.
    graph += std::string(i ? "," : "") + "\"" + std::to_string(i) + "\":[";
    for (int j = 0; j < 12; ++j)
      graph += std::string(j ? "," : "") + "\"" + std::to_string(j) + "\"";
    graph += "]";
  }
  graph += "}";
  EXPECT_EQ(test_support::outcome(test_support::call_json<&reachable_paths>({graph, R"(["0"])"})),
            "graph.reachable_paths: the paths hold more than 4194304 nodes in all");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::graph
