/*
 * Tests the decision cache through its Partitions. The tests check that each decision is charged
 * its key length plus the fixed overhead and that a Partition's bytes come back when it is
 * destroyed. They also check that keys at or above the key limit, or costlier than a budget, are
 * refused. Eviction is shown to remove the least recently used entry first, both within one engine
 * and across the session. A last test runs four engines on threads at once and checks both budgets
 * after every step.
 */
#include "session/decision_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "session/policy_engine.h"

namespace virelantix::session {
namespace {

using D = PolicyDecision;
constexpr size_t kOverhead = DecisionCache::kEntryOverhead;

// A key of exactly `size` bytes that differs for each `n`.
std::string key(size_t n, size_t size = 16) {
  // resize pads with 'k' or truncates, so the length is exact. The numeric prefix keeps the keys
  // distinct while it fits.
  std::string k = std::to_string(n) + ":";
  k.resize(size, 'k');
  return k;
}

std::shared_ptr<DecisionCache> cache(size_t entries, size_t engine_bytes, size_t session_bytes,
                                     size_t max_key = 1024) {
  // The limits are given in field order: entries per engine, bytes per engine, bytes per session,
  // and the largest key.
  return std::make_shared<DecisionCache>(
      DecisionCache::Limits{entries, engine_bytes, session_bytes, max_key});
}

TEST(DecisionCache, ChargesEachKeyOnceAndGivesTheBytesBackWithItsEngine) {
  auto c = cache(100, 1 << 20, 1 << 20);
  {
    auto a = DecisionCache::partition(c);
    auto b = DecisionCache::partition(c);
    ASSERT_TRUE(a.put(key(1, 100), D::Allow));
    ASSERT_TRUE(a.put(key(2, 300), D::Redact));
    ASSERT_TRUE(b.put(key(1, 100), D::DenyRecord));  // another engine, its own decision
    // a holds 100 + 300 key bytes plus two overheads. b's copy of key 1 is charged on its own.
    EXPECT_EQ(a.bytes(), 100 + 300 + 2 * kOverhead);
    EXPECT_EQ(b.bytes(), 100 + kOverhead);
    EXPECT_EQ(c->bytes(), 500 + 3 * kOverhead);
    EXPECT_EQ(c->size(), 3u);
    EXPECT_EQ(a.get(key(1, 100)), D::Allow);
    EXPECT_EQ(b.get(key(1, 100)), D::DenyRecord);
    EXPECT_EQ(b.get(key(2, 300)), std::nullopt);

    // A new decision for a kept key replaces it at no extra charge.
    ASSERT_TRUE(a.put(key(2, 300), D::Tokenize));
    EXPECT_EQ(a.get(key(2, 300)), D::Tokenize);
    // Still 400 + 2 × kOverhead, because the replacement added no charge.
    EXPECT_EQ(a.bytes(), 400 + 2 * kOverhead);
  }
  // Both partitions have left the scope, and drop gave back every byte and entry.
  EXPECT_EQ(c->bytes(), 0u);
  EXPECT_EQ(c->size(), 0u);
}

TEST(DecisionCache, KeysOfTheLimitOrLongerAreNotKept) {
  const size_t limit = 1024;
  auto c = cache(100, 1 << 20, 1 << 20, limit);
  auto p = DecisionCache::partition(c);
  const struct {
    size_t size;
    bool kept;
  } cases[] = {{limit - 1, true}, {limit, false}, {limit + 1, false}};
  for (const auto& t : cases) {
    EXPECT_EQ(p.put(key(t.size, t.size), D::Allow), t.kept) << t.size;
    EXPECT_EQ(p.get(key(t.size, t.size)).has_value(), t.kept) << t.size;
  }
  // A key whose charge alone exceeds a budget is not kept either.
  auto small = cache(100, 100 + kOverhead, 1 << 20);
  auto q = DecisionCache::partition(small);
  EXPECT_TRUE(q.put(key(1, 100), D::Allow));
  EXPECT_FALSE(q.put(key(2, 101), D::Allow));
  EXPECT_EQ(q.get(key(1, 100)), D::Allow);  // and evicts nothing
}

TEST(DecisionCache, AnEngineEvictsItsOwnLeastRecentlyUsedDecisions) {
  const size_t entry = 100 + kOverhead;
  const struct {
    const char* limit;
    size_t entries;
    size_t engine_bytes;
  } cases[] = {
      {"entries", 3, 1 << 20},
      {"bytes", 100, 3 * entry},
  };
  for (const auto& t : cases) {
    auto c = cache(t.entries, t.engine_bytes, 1 << 20);
    auto a = DecisionCache::partition(c);
    auto other = DecisionCache::partition(c);
    // other shares the cache but not a's engine limits, so it must survive a's evictions.
    ASSERT_TRUE(other.put(key(0, 100), D::Allow));
    for (size_t i = 1; i <= 3; ++i) ASSERT_TRUE(a.put(key(i, 100), D::Allow));
    ASSERT_TRUE(a.get(key(1, 100)));  // 2 is now the least recently used
    ASSERT_TRUE(a.put(key(4, 100), D::Allow));
    EXPECT_FALSE(a.get(key(2, 100))) << t.limit;
    for (size_t i : {1, 3, 4}) EXPECT_TRUE(a.get(key(i, 100))) << t.limit << " " << i;
    EXPECT_EQ(a.size(), 3u) << t.limit;
    EXPECT_EQ(a.bytes(), 3 * entry) << t.limit;
    EXPECT_TRUE(other.get(key(0, 100))) << t.limit;  // another engine's room is its own
  }
}

TEST(DecisionCache, TheSessionEvictsItsLeastRecentlyUsedDecisionWhicheverEngineHoldsIt) {
  const size_t entry = 100 + kOverhead;
  // The session fits four 100-byte entries and each engine has ample room, so only the session
  // budget evicts.
  auto c = cache(100, 1 << 20, 4 * entry);
  auto a = DecisionCache::partition(c);
  auto b = DecisionCache::partition(c);
  ASSERT_TRUE(a.put(key(1, 100), D::Allow));
  ASSERT_TRUE(b.put(key(2, 100), D::Allow));
  ASSERT_TRUE(a.put(key(3, 100), D::Allow));
  ASSERT_TRUE(b.put(key(4, 100), D::Allow));
  ASSERT_TRUE(a.get(key(1, 100)));  // b's 2 is now the session's least recently used
  // The session order from most recent is now 1, 4, 3, 2, so the fifth entry evicts b's 2, leaving
  // 5, 1, 4, 3.
  ASSERT_TRUE(a.put(key(5, 100), D::Allow));
  EXPECT_FALSE(b.get(key(2, 100)));
  EXPECT_EQ(c->bytes(), 4 * entry);
  ASSERT_TRUE(b.put(key(6, 100), D::Allow));  // then a's 3
  EXPECT_FALSE(a.get(key(3, 100)));
  const std::vector<std::pair<DecisionCache::Partition*, size_t>> kept = {
      {&a, 1}, {&b, 4}, {&a, 5}, {&b, 6}};
  for (auto [p, k] : kept) EXPECT_TRUE(p->get(key(k, 100))) << k;
  EXPECT_EQ(a.bytes() + b.bytes(), c->bytes());
}

TEST(DecisionCache, StaysWithinItsBudgetUnderEnginesOnManyThreads) {
  const size_t session_bytes = 64 * 1024, engine_bytes = 24 * 1024;
  auto c = cache(2000, engine_bytes, session_bytes);
  std::vector<std::thread> threads;
  std::vector<size_t> worst(4, 0);
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto p = DecisionCache::partition(c);
      for (size_t i = 0; i < 3000; ++i) {
        // These are 700 distinct keys of 50 to 949 bytes, all under the default 1024 key limit,
        // each costing at most 1141 bytes.
        const std::string k = key(i % 700, 50 + (i * 37) % 900);
        if (!p.get(k)) p.put(k, D::Allow);
        worst[t] = std::max(worst[t], p.bytes());
        // The shared total is read under the cache lock while the other threads insert and evict.
        ASSERT_LE(c->bytes(), session_bytes);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each engine also stayed within its 24 KiB on its own.
  for (size_t w : worst) EXPECT_LE(w, engine_bytes);
  // Each thread's Partition was destroyed at the end of its lambda, returning its bytes.
  EXPECT_EQ(c->bytes(), 0u);  // every engine is gone
}

}  // namespace
}  // namespace virelantix::session
