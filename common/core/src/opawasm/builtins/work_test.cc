/*
 * Tests the per-thread work budget. A counting clock makes each clock read a known nanosecond, so
 * each test can state at which read the deadline is seen. The first tests drive step and take
 * directly under scopes built by budget(). The last test runs each built-in whose work grows with
 * its input, by name and with a fresh DefaultContext. It calls each one without a scope, then
 * under a spent deadline, then under a small byte budget, and checks which limit the scope
 * reports.
 */
#include "opawasm/builtins/work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "opawasm/builtins/impls/crypto_test_util.h"
#include "opawasm/builtins/table.h"

namespace virelantix::opawasm::builtins::work {
namespace {

// A clock that moves one nanosecond each time it is read.
int64_t g_reads = 0;
// The n-th read since the last reset returns n nanoseconds, so while no bytes are held the check
// fails at the read whose count reaches the deadline.
std::chrono::nanoseconds counting_clock() noexcept { return std::chrono::nanoseconds(++g_reads); }

// Resets the read count, so with a deadline of 3 the third clock read of this scope fails.
Budget budget(int64_t deadline_reads, uint64_t bytes) {
  g_reads = 0;
  return Budget{counting_clock, std::chrono::nanoseconds(deadline_reads), bytes};
}

TEST(Work, WithoutAScopeEveryCheckPasses) {
  // With no scope open, heavy steps pass and byte counts that no budget could hold pass too.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(step(1000));
  EXPECT_TRUE(take(UINT64_MAX));
  EXPECT_TRUE(take(UINT64_MAX));
}

// The clock is read once per kClockStride units of weight, so a cheap step
// costs a counter; a heavy one reads it at once. Once the deadline has
// passed every check of the call fails, byte counts included.
TEST(Work, TheDeadlineIsSeenAtTheClockReadAfterItPassedAndStaysSeen) {
  Scope scope(budget(3, UINT64_MAX));
  // Two strides of unit steps: reads 1 and 2 come at the 64th and 128th step, both before the
  // deadline of 3.
  for (uint64_t i = 0; i < 2 * kClockStride; ++i) ASSERT_TRUE(step()) << i;
  EXPECT_EQ(g_reads, 2);
  // 63 more steps leave the counter one short of a stride, so no read happens yet.
  for (uint64_t i = 1; i < kClockStride; ++i) ASSERT_TRUE(step()) << i;
  EXPECT_FALSE(step());  // third read: the deadline
  EXPECT_EQ(scope.exhausted(), Exhausted::kDeadline);
  EXPECT_EQ(step().error().message(), "the call ran past the evaluation's deadline");
  EXPECT_FALSE(take(0));
  // Once a limit has run out, checks fail without reading the clock, so the count stays at 3.
  EXPECT_EQ(g_reads, 3);

  // Opened inside the first scope, it resets the count. A step of a whole stride reads at once:
  // read 1 passes, and read 2 meets the deadline of 2.
  Scope heavy(budget(2, UINT64_MAX));
  EXPECT_TRUE(step(kClockStride));
  EXPECT_FALSE(step(kClockStride));
  EXPECT_EQ(heavy.exhausted(), Exhausted::kDeadline);
}

TEST(Work, BytesAreCountedUpToTheBudgetAndNeverWrap) {
  struct Case {
    const char* what;
    uint64_t budget;
    uint64_t first, second;
    Exhausted expected;
  } cases[] = {
      {"within", 100, 40, 60, Exhausted::kNone},
      {"one past", 100, 40, 61, Exhausted::kMemory},
      {"a count that would wrap", 100, 40, UINT64_MAX, Exhausted::kMemory},
      {"an empty budget takes nothing", 0, 0, 1, Exhausted::kMemory},
  };
  for (const auto& c : cases) {
    Scope scope(budget(INT64_MAX, c.budget));
    EXPECT_TRUE(take(c.first)) << c.what;
    // The second take is checked against the budget less what is already taken. 100 - 40 = 60
    // leaves room for 60 but not for 61, and UINT64_MAX is refused rather than wrapping the sum to
    // 39. An empty budget passes take(0) and refuses one byte.
    EXPECT_EQ(take(c.second).has_value(), c.expected == Exhausted::kNone) << c.what;
    EXPECT_EQ(scope.exhausted(), c.expected) << c.what;
    if (c.expected == Exhausted::kMemory) {
      // A memory failure also fails later steps, though the deadline is far off.
      EXPECT_FALSE(step()) << c.what;
      EXPECT_EQ(scope.failure().message(),
                "the call needed more than the " + std::to_string(c.budget) +
                    " bytes left under the memory limit")
          << c.what;
    }
  }
}

TEST(Work, AnInnerScopeRulesUntilItEnds) {
  Scope outer(budget(INT64_MAX, 10));
  {
    // While open, the inner scope counts take against its own 1000 bytes, not the outer 10.
    Scope inner(Budget{counting_clock, std::chrono::nanoseconds(INT64_MAX), 1000});
    EXPECT_TRUE(take(500));
    EXPECT_EQ(inner.taken(), 500u);
  }
  // Nothing the inner scope took passes on to the outer one when it ends.
  EXPECT_EQ(outer.taken(), 0u);
  EXPECT_FALSE(take(11));
  EXPECT_EQ(outer.exhausted(), Exhausted::kMemory);
}

// ---------------------------------------------------------------------------
// The built-ins whose work grows with their input, each called through its
// adapter with an input that is ordinary work without a budget: under a
// spent deadline each stops with the deadline, under a small byte budget
// each that builds up a result stops with the memory limit.

std::string json_array(size_t n, const std::function<nlohmann::json(size_t)>& item) {
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < n; ++i) out.push_back(item(i));
  return out.dump();
}

std::string repeated(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Call {
  std::string name;
  std::vector<std::string> args;  // JSON texts
  bool grows_output;              // also bounded by the byte budget
};

std::vector<Call> growing_calls() {
  namespace ts = impls::crypto::test_support;
  auto key = ts::make_key("EC");
  std::string keys = repeated(ts::private_pem(key), 10);
  auto cert = ts::make_cert(key, "c", key);
  const std::string certs = repeated(ts::cert_pem(cert), 3);
  const auto text = [](const std::string& s) { return nlohmann::json(s).dump(); };
  // The third byte comes from i / 256 and the last from i % 256: i = 257 gives 10.0.1.1.
  const std::string ips = json_array(300, [](size_t i) {
    return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  });
  const std::string cidrs =
      json_array(300, [](size_t i) {
        return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
      });
  const std::string list = json_array(1000, [](size_t i) { return i; });
  nlohmann::json chain = nlohmann::json::object();
  // Each key i points to i + 1, a chain of 300 links from "0".
  for (int i = 0; i < 300; ++i) chain[std::to_string(i)] = {std::to_string(i + 1)};
  const std::string patch = json_array(200, [](size_t) {
    return nlohmann::json{{"op", "copy"}, {"from", "/a"}, {"path", "/b"}};
  });
  return {
      {"net.cidr_contains_matches", {cidrs, ips}, true},
      {"net.cidr_expand", {text("10.0.0.0/16")}, true},
      {"net.cidr_merge", {cidrs}, false},
      {"crypto.parse_private_keys", {text(keys)}, true},
      {"crypto.x509.parse_certificates", {text(certs)}, true},
      {"crypto.x509.parse_and_verify_certificates", {text(certs)}, false},
      {"regex.find_n", {text("a"), text(repeated("a", 1000)), "-1"}, true},
      {"regex.split", {text("a"), text(repeated("ba", 1000))}, true},
      {"regex.replace", {text(repeated("a", 3000)), text("a"), text("bb")}, true},
      {"strings.split_n", {text(repeated("a,", 1000)), text(","), "-1"}, true},
      {"indexof_n", {text(repeated("a", 1000)), text("a")}, true},
      {"sprintf", {text(repeated("%5d", 1000)), list}, true},
      {"strings.render_template",
       {text("{{range .x}}{{range $.x}}.{{end}}{{end}}"),
        nlohmann::json{{"x", nlohmann::json::parse(json_array(200, [](size_t i) { return i; }))}}
            .dump()},
       true},
      {"yaml.unmarshal", {text(repeated("- a\n", 1000))}, true},
      {"yaml.marshal", {list}, true},
      {"json.patch", {nlohmann::json{{"a", nlohmann::json::parse(list)}}.dump(), patch}, true},
      {"json.marshal_with_options", {list, R"({"indent":"    "})"}, true},
      {"graph.reachable_paths", {chain.dump(), R"(["0"])"}, true},
      {"numbers.range_step", {"0", "1000", "1"}, true},
  };
}

// The outcome of one call under `scope` (none: no budget).
Result<std::string> call(const Call& c) {
  auto b = resolve(c.name);
  if (!b) return tl::unexpected(b.error());
  std::vector<std::string_view> args(c.args.begin(), c.args.end());
  DefaultContext ctx;
  return run_to_end((*b)->call(ctx, Args(args.data(), args.size())));
}

TEST(Work, EveryBuiltinWhoseWorkGrowsWithItsInputStopsWhenABudgetRunsOut) {
  for (const Call& c : growing_calls()) {
    SCOPED_TRACE(c.name);
    // The free run must succeed, so any failure under a budget below comes from the budget and not
    // from the input.
    auto free_run = call(c);
    ASSERT_TRUE(free_run) << free_run.error().message();

    {
      Scope scope(budget(1, UINT64_MAX));  // the first clock read is past it
      // Only the scope's state is checked, because a built-in may turn the failure into false or
      // into an error object.
      auto out = call(c);
      EXPECT_EQ(scope.exhausted(), Exhausted::kDeadline);
    }
    if (c.grows_output) {
      Scope scope(budget(INT64_MAX, 4096));
      auto out = call(c);
      EXPECT_EQ(scope.exhausted(), Exhausted::kMemory);
      EXPECT_FALSE(out);
    }
  }
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::work
