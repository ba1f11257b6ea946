#include "base/hash.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace virelantix::base {
namespace {

// The values are worked out from the formulas by hand (another language's
// 64-bit arithmetic), so a change of constant, shift or order shows. The
// binding's equality hashes go through hash_combine: a change would change
// what Python sees.
TEST(Hash, CombinePinnedValues) {
  struct Case {
    size_t seed, h, combined;
  } cases[] = {
      {0, 0, 0x9e3779b97f4a7c15},
      {1, 2, 0x9e3779b97f4a7c56},
      {2, 1, 0x9e3779b97f4a7c94},
      {SIZE_MAX, 1, 0x21c8864680b5842a},
  };
  for (const Case& c : cases) EXPECT_EQ(hash_combine(c.seed, c.h), c.combined) << c.seed;
}

uint64_t word_hash(std::initializer_list<uint64_t> words, uint64_t length) {
  WordHash h(length);
  for (const uint64_t w : words) h.add(w);
  return h.done();
}

TEST(Hash, WordHashPinnedValues) {
  struct Case {
    const char* what;
    std::initializer_list<uint64_t> words;
    uint64_t length, hash;
  } cases[] = {
      {"nothing", {}, 0, 0},
      {"one zero word", {0}, 1, 0x38d13f9f93278fbc},
      {"one word", {1}, 1, 0xd1f2059e6032f108},
      {"two words", {1, 2}, 2, 0x6e647ccf2205f94f},
      {"the same two words the other way", {2, 1}, 2, 0x38705e3a3f6a82f6},
      {"a word with every byte set apart", {0x0123456789abcdef}, 1, 0x4e11a12ab1d03240},
  };
  for (const Case& c : cases) EXPECT_EQ(word_hash(c.words, c.length), c.hash) << c.what;
  // The length is part of the hash: a zero word of a longer run differs.
  EXPECT_NE(word_hash({0}, 1), word_hash({0}, 2));
}

// Tables mask the low bits: a flip of any one input bit changes about half
// of the low 16 bits of the result, never none of them.
TEST(Hash, WordHashEveryInputBitReachesTheLowBits) {
  const uint64_t base = word_hash({0x0123456789abcdef, 42}, 16);
  int total = 0;
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t flipped = word_hash({0x0123456789abcdef ^ (uint64_t{1} << bit), 42}, 16);
    const int changed = std::popcount((base ^ flipped) & 0xffff);
    EXPECT_GT(changed, 0) << bit;
    total += changed;
  }
  EXPECT_GT(total, 64 * 4);
  EXPECT_LT(total, 64 * 12);
}

}  // namespace
}  // namespace virelantix::base
