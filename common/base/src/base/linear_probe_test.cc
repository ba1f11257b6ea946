/*
 * Checks probe against a fixed pattern of used slots, including the wrap past the last slot and
 * homing on the hash's low bits only, and checks the sizing helpers at the half-full edge.
 */
#include "base/linear_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace virelantix::base {
namespace {

TEST(LinearProbe, StartsAtTheHashsSlotAndWrapsPastTheLast) {
  // Slots 5..7 and 0 taken in a table of 8: probes from 5 end at 1.
  const std::vector<bool> used = {true, false, false, false, false, true, true, true};
  struct Case {
    const char* what;
    uint64_t hash;
    size_t slot;
  } cases[] = {
      {"a free home slot", 2, 2},
      {"a taken home slot, free next", 0, 1},
      {"through the last slot and around", 5, 1},
      {"only the low bits name the home slot", 0xffff'fff0'0000'0003, 3},
      {"high bits alone fold to slot 0", 0x8000'0000'0000'0000, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe(c.hash, used.size(), [&](size_t i) { return !used[i]; }), c.slot) << c.what;
  }
}

TEST(LinearProbe, SizingKeepsTablesAtMostHalfFull) {
  struct Grow {
    size_t held, slots;
    bool must;
  } grows[] = {{0, 0, true}, {0, 2, false}, {1, 2, true}, {7, 16, false}, {8, 16, true}};
  // must_grow tests 2 * (held + 1) > slots: 8 held in 16 slots gives 18 > 16, while 7 held gives
  // exactly 16 and may take one more.
  for (const Grow& g : grows) EXPECT_EQ(must_grow(g.held, g.slots), g.must) << g.held;
  EXPECT_EQ(grown_slots(0, 16), 16u);
  EXPECT_EQ(grown_slots(16, 16), 32u);
  EXPECT_EQ(grown_slots(64, 16), 128u);
  struct Fixed {
    size_t most, least, slots;
  } fixed[] = {{0, 16, 16}, {8, 16, 16}, {9, 16, 32}, {1000, 16, 2048}, {1024, 16, 2048}};
  // slots_for doubles least until it reaches 2 * most: 9 needs 18, so 32.
  for (const Fixed& f : fixed) EXPECT_EQ(slots_for(f.most, f.least), f.slots) << f.most;
}

}  // namespace
}  // namespace virelantix::base
