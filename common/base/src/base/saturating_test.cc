/*
 * Checks that saturating_add stops at the bound on the side it crossed, and that saturating_cast
 * clamps across signedness to the target's range.
 */
#include "base/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace virelantix::base {
namespace {

TEST(Saturating, AddStopsAtTheBoundItCrossed) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t a, b, sum;
  } cases[] = {
      {1, 2, 3},          {kMax - 1, 1, kMax},  {kMax, 1, kMax},
      {kMax, kMax, kMax}, {kMin + 1, -1, kMin}, {kMin, -1, kMin},
      {kMin, kMax, -1},
  };
  // kMax + kMax overflows with b positive, so it gives max. kMin + -1 overflows with b negative,
  // so it gives min. kMin + kMax does not overflow and gives -1.
  for (const auto& c : cases) EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
  EXPECT_EQ(saturating_add<uint32_t>(0xFFFF'FFF0u, 0x20u), 0xFFFF'FFFFu);
}

TEST(Saturating, CastClampsToTheTargetRange) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  EXPECT_EQ(saturating_cast<int32_t>(uint64_t{7}), 7);
  EXPECT_EQ(saturating_cast<int32_t>(uint64_t{kMax}), kMax);
  // cmp_greater compares the unsigned 2^31 with int32 max without converting either, so the result
  // clamps to kMax.
  EXPECT_EQ(saturating_cast<int32_t>(uint64_t{kMax} + 1), kMax);
  EXPECT_EQ(saturating_cast<int32_t>(std::numeric_limits<uint64_t>::max()), kMax);
  EXPECT_EQ(saturating_cast<int32_t>(int64_t{kMin} - 1), kMin);
  EXPECT_EQ(saturating_cast<int32_t>(int64_t{-5}), -5);
}

}  // namespace
}  // namespace virelantix::base
