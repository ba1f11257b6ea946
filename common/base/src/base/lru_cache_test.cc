/*
 * Checks the eviction order, that peek leaves the order alone, that replacing a key returns its
 * old value without growing the cache, and that capacity zero hands each put straight back.
 */
#include "base/lru_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace virelantix::base {
namespace {

TEST(LruCache, EvictsLeastRecentlyUsedAndHandsItBack) {
  LruCache<std::string, int> cache(2);
  EXPECT_FALSE(cache.put("a", 1));
  EXPECT_FALSE(cache.put("b", 2));
  ASSERT_NE(cache.get("a"), nullptr);  // "b" is now the oldest
  // The cache is full and "b" is now the least recently used, so it is evicted and returned.
  auto evicted = cache.put("c", 3);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, "b");
  EXPECT_EQ(evicted->second, 2);
  EXPECT_EQ(cache.get("b"), nullptr);
  EXPECT_EQ(*cache.get("a"), 1);
  EXPECT_EQ(*cache.get("c"), 3);
}

TEST(LruCache, PeekDoesNotCountAsUse) {
  LruCache<int, int> cache(2);
  cache.put(1, 10);
  cache.put(2, 20);
  EXPECT_EQ(*cache.peek(1), 10);
  // The peek left 1 the oldest, so 1 goes rather than 2.
  auto evicted = cache.put(3, 30);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, 1);
}

TEST(LruCache, ReplacingAKeyReturnsTheOldValueAndKeepsSize) {
  LruCache<int, std::string> cache(2);
  cache.put(1, "x");
  auto old = cache.put(1, "y");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->second, "x");
  EXPECT_EQ(cache.size(), 1u);
  *cache.get_mut(1) += "z";
  EXPECT_EQ(*cache.get(1), "yz");
  EXPECT_EQ(cache.remove(1), std::optional<std::string>("yz"));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.remove(1), std::nullopt);
}

TEST(LruCache, CapacityZeroHoldsNothing) {
  LruCache<int, int> cache(0);
  // With capacity 0, put returns the very pair it was given.
  auto back = cache.put(1, 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(cache.get(1), nullptr);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace virelantix::base
