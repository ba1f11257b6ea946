/*
 * Tests rand.intn against DefaultContext's value cache and generator, and against a context whose
 * cache calls fail. They cover zero and negative bounds, and reuse of a remembered value per text
 * and bound until evaluation_start clears the cache. They also check that draws stay in [0, n) and
 * reach every value, that cache errors pass through unchanged, and how the adapter converts
 * arguments.
 */
#include "opawasm/builtins/impls/rand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"
#include "opawasm/builtins/traits.h"
#include "opawasm/context.h"

namespace virelantix::opawasm::builtins::impls::rand {
namespace {

TEST(RandIntnTest, ZeroBoundReturnsZeroAndStoresNothing) {
  DefaultContext ctx;
  ctx.evaluation_start();
  EXPECT_EQ(*intn(ctx, "x", 0), 0);
  // A zero bound returns before any key is built, so nothing is stored.
  EXPECT_TRUE(ctx.value_cache.empty());
  // A later call with the bound 1 draws, and 0 is the only value below 1.
  EXPECT_EQ(*intn(ctx, "x", 1), 0);
  // The cache key is the JSON text of the tuple ["rand", str, n].
  ASSERT_EQ(ctx.value_cache.count(R"(["rand","x",1])"), 1u);
  EXPECT_EQ(ctx.value_cache.at(R"(["rand","x",1])"), 0);
}

TEST(RandIntnTest, NegativeBoundFailsAndLeavesTheCache) {
  DefaultContext ctx;
  // INT64_MIN also fails before any lookup, with no evaluation_start needed.
  for (int64_t n : {int64_t{-1}, INT64_MIN}) {
    auto r = intn(ctx, "x", n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "rand.intn: n must be a positive integer");
  }
  EXPECT_TRUE(ctx.value_cache.empty());
}

TEST(RandIntnTest, SameTextAndBoundGiveTheRememberedValue) {
  DefaultContext ctx;
  ctx.evaluation_start();
  // A value already cached under the key's JSON text is returned unchanged.
  ctx.value_cache[R"(["rand","seed",1000])"] = 777;
  EXPECT_EQ(*intn(ctx, "seed", 1000), 777);
  const int64_t first = *intn(ctx, "a", 10);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*intn(ctx, "a", 10), first);
  EXPECT_EQ(ctx.value_cache.at(R"(["rand","a",10])"), first);
  // Another text or another bound is a separate entry.
  ASSERT_TRUE(intn(ctx, "b", 10));
  ASSERT_TRUE(intn(ctx, "a", 11));
  // Four keys: seed/1000, a/10, b/10 and a/11.
  EXPECT_EQ(ctx.value_cache.size(), 4u);
  // A new evaluation forgets every value.
  ctx.evaluation_start();
  EXPECT_TRUE(ctx.value_cache.empty());
}

TEST(RandIntnTest, DrawsStayBelowTheBoundAndCoverIt) {
  DefaultContext ctx;
  std::set<int64_t> seen;
  for (int i = 0; i < 400; ++i) {
    // Clearing the cache each round forces a fresh draw. With bound 4, the chance that 400 draws
    // miss some value is about 4·(3/4)^400, which is negligible.
    ctx.evaluation_start();
    const int64_t v = *intn(ctx, "k", 4);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 4);
    seen.insert(v);
    // INT64_MAX is the largest bound; n-1 does not overflow, and the draw stays below n.
    const int64_t big = *intn(ctx, "k", INT64_MAX);
    ASSERT_GE(big, 0);
    ASSERT_LT(big, INT64_MAX);
  }
  EXPECT_EQ(seen.size(), 4u);
}

// A context whose cache operations fail, to show their errors pass unchanged.
struct FailingContext {
  bool fail_get = false;
  mutable std::mt19937_64 rng{1};
  int sets = 0;
  std::mt19937_64& get_rng() const { return rng; }
  template <class V, class K>
  Result<std::optional<V>> cache_get(const K&) const {
    if (fail_get) return fail("lookup failed");
    return std::optional<V>{};
  }
  template <class K, class V>
  Result<void> cache_set(const K&, const V&) {
    ++sets;
    return fail("store failed");
  }
};

TEST(RandIntnTest, CacheFailuresArePassedOnUnchanged) {
  // {true} sets fail_get, the first member.
  FailingContext get_fails{true};
  auto r = intn(get_fails, "x", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lookup failed");
  // No store happens: the lookup error returns before any draw.
  EXPECT_EQ(get_fails.sets, 0);

  FailingContext set_fails;
  r = intn(set_fails, "x", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store failed");
  // cause() is null, so intn passed the error on without wrapping it.
  EXPECT_EQ(r.error().cause(), nullptr);
}

TEST(RandIntnTest, ThroughTheAdapter) {
  DefaultContext ctx;
  ctx.evaluation_start();
  using Adapter = builtins::BuiltinFunc<DefaultContext, &intn<DefaultContext>>;
  struct Case {
    std::vector<std::string_view> args;
    std::string outcome;  // result text, or the outermost error message
  } cases[] = {
      {{R"("x")", "1"}, "0"},
      {{R"("x")", "0"}, "0"},
      {{R"("x")", "-1"}, "rand.intn: n must be a positive integer"},
      {{R"("x")", "10.0"}, "failed to convert second argument"},
      {{R"("x")", "1e2"}, "failed to convert second argument"},
      {{R"("x")", R"("5")"}, "failed to convert second argument"},
      {{R"("x")", "9223372036854775808"}, "failed to convert second argument"},
      {{"5", "2.5"}, "failed to convert first argument"},
      {{R"("x")"}, "invalid arguments"},
      {{R"("x")", "1", "1"}, "invalid arguments"},
  };
  for (const auto& c : cases) {
    // An int64 parameter rejects 10.0 and 1e2 even though they are whole, and also rejects
    // 9223372036854775808, one past INT64_MAX. Wrong argument counts fail as invalid arguments.
    auto r = builtins::run_to_end(Adapter::call(ctx, c.args));
    EXPECT_EQ(test_support::outcome(r), c.outcome) << c.args[0];
  }
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::rand
