/*
 * Tests DefaultContext. It covers the instant stamped once per evaluation and the record of clock
 * or generator use. It covers the value cache, keyed by compact JSON text and emptied at each
 * evaluation start, and its errors on keys or values that cannot be written or read. It also
 * covers the generator kept per thread.
 */
#include "opawasm/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace virelantix::opawasm {
namespace {

using Key = std::tuple<std::string, std::string, int64_t>;

TEST(DefaultContext, ClockStartsAtEpochAndIsStampedOncePerEvaluation) {
  DefaultContext ctx;
  // Before the first evaluation_start, now() gives the zero instant the member starts with.
  EXPECT_EQ(ctx.now().time_since_epoch().count(), 0);

  auto before = std::chrono::system_clock::now();
  ctx.evaluation_start();
  UtcTime first = ctx.now();
  // The cast truncates as evaluation_start does, so a stamp taken in the same nanosecond still
  // compares equal.
  EXPECT_GE(first, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  EXPECT_EQ(ctx.now(), first);  // not read again from the clock

  ctx.evaluation_start();
  // GE rather than GT, since the clock need not have advanced by a nanosecond.
  EXPECT_GE(ctx.now(), first);
}

TEST(DefaultContext, RecordsUseOfTheClockOrTheGeneratorUntilTheNextEvaluation) {
  DefaultContext ctx;
  ctx.evaluation_start();
  EXPECT_FALSE(ctx.used_clock_or_rng());
  (void)ctx.now();
  EXPECT_TRUE(ctx.used_clock_or_rng());
  ctx.evaluation_start();
  EXPECT_FALSE(ctx.used_clock_or_rng());
  (void)ctx.get_rng();
  EXPECT_TRUE(ctx.used_clock_or_rng());
  ctx.evaluation_start();
  ASSERT_TRUE(ctx.cache_set(std::string("k"), int64_t{1}).has_value());
  (void)ctx.cache_get<int64_t>(std::string("k"));
  // Cache reads and writes leave the flag unset; only now() and get_rng() set it.
  EXPECT_FALSE(ctx.used_clock_or_rng());
}

TEST(DefaultContext, CacheStoresReplacesAndIsEmptiedAtEvaluationStart) {
  DefaultContext ctx;
  Key key{"rand", "x", 10};
  auto empty = ctx.cache_get<int64_t>(key);
  ASSERT_TRUE(empty.has_value());
  // A missing key is a success that holds no value: the Result succeeds and its optional is empty.
  EXPECT_FALSE(empty->has_value());

  ASSERT_TRUE(ctx.cache_set(key, int64_t{7}).has_value());
  // The stored key is the compact JSON text of the tuple, an array of its three members.
  EXPECT_EQ(ctx.value_cache.count(R"(["rand","x",10])"), 1u);
  EXPECT_EQ(**ctx.cache_get<int64_t>(key), 7);
  ASSERT_TRUE(ctx.cache_set(key, int64_t{8}).has_value());
  EXPECT_EQ(**ctx.cache_get<int64_t>(key), 8);

  ctx.evaluation_start();
  EXPECT_FALSE(ctx.cache_get<int64_t>(key)->has_value());
}

TEST(DefaultContext, KeysAreComparedByTheirJsonText) {
  struct Case {
    Key stored;
    Key probe;
    bool same;
  } cases[] = {
      {{"rand", "x", 10}, {"rand", "x", 10}, true},
      {{"rand", "x", 10}, {"rand", "y", 10}, false},
      {{"rand", "x", 10}, {"rand", "x", 11}, false},
  };
  for (const auto& c : cases) {
    DefaultContext ctx;
    ASSERT_TRUE(ctx.cache_set(c.stored, int64_t{1}).has_value());
    EXPECT_EQ(ctx.cache_get<int64_t>(c.probe)->has_value(), c.same);
  }
  // Different key types with equal texts name one entry; 1 and "1" differ.
  DefaultContext ctx;
  ASSERT_TRUE(ctx.cache_set(std::string("k"), int64_t{5}).has_value());
  // A std::string and a JSON string both write as "k", so they name one entry.
  EXPECT_EQ(**ctx.cache_get<int64_t>(nlohmann::json("k")), 5);
  // The integer key writes as 1, a different text, so it gets its own entry and leaves "k" at 5.
  ASSERT_TRUE(ctx.cache_set(1, int64_t{6}).has_value());
  EXPECT_EQ(**ctx.cache_get<int64_t>(std::string("k")), 5);
  EXPECT_EQ(**ctx.cache_get<int64_t>(1), 6);
}

TEST(DefaultContext, ValueOfAnotherTypeIsAnErrorAndTheEntryStays) {
  DefaultContext ctx;
  ASSERT_TRUE(ctx.cache_set(std::string("k"), int64_t{5}).has_value());
  // The stored integer cannot be read as a string; cache_get returns that as an error value.
  auto as_text = ctx.cache_get<std::string>(std::string("k"));
  EXPECT_FALSE(as_text.has_value());
  EXPECT_EQ(**ctx.cache_get<int64_t>(std::string("k")), 5);
}

TEST(DefaultContext, KeyThatCannotBeWrittenLeavesTheCacheUnchanged) {
  DefaultContext ctx;
  // A lone 0xff byte is not UTF-8, so writing the key text fails in both calls before the map is
  // reached.
  std::string not_utf8 = "\xff";
  EXPECT_FALSE(ctx.cache_set(not_utf8, int64_t{1}).has_value());
  EXPECT_FALSE(ctx.cache_get<int64_t>(not_utf8).has_value());
  EXPECT_TRUE(ctx.value_cache.empty());
}

TEST(DefaultContext, Int64RoundTripsAtBothEnds) {
  DefaultContext ctx;
  for (int64_t v :
       {std::numeric_limits<int64_t>::min(), int64_t{0}, std::numeric_limits<int64_t>::max()}) {
    ASSERT_TRUE(ctx.cache_set(std::string("k"), v).has_value());
    EXPECT_EQ(**ctx.cache_get<int64_t>(std::string("k")), v);
  }
}

TEST(DefaultContext, GeneratorIsPerThread) {
  // Contexts on one thread share that thread's generator.
  DefaultContext a, b;
  // The generator is a thread_local inside get_rng, so its address depends on the thread, not on
  // the context.
  EXPECT_EQ(&a.get_rng(), &b.get_rng());
  // Another thread, even through the same context, has a generator of its
  // own, seeded on its own: its first draws are not this thread's.
  DefaultContext::Rng* other = nullptr;
  std::vector<uint64_t> other_draws, own_draws;
  std::thread([&] {
    other = &a.get_rng();
    for (int i = 0; i < 4; ++i) other_draws.push_back(a.get_rng()());
  }).join();
  EXPECT_NE(other, &a.get_rng());
  // A copy of this thread's generator, so drawing from it does not advance the thread's own.
  DefaultContext::Rng fresh_copy = a.get_rng();
  for (int i = 0; i < 4; ++i) own_draws.push_back(fresh_copy());
  EXPECT_NE(other_draws, own_draws);
}

}  // namespace
}  // namespace virelantix::opawasm
