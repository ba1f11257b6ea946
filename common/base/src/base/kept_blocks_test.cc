/*
 * Checks that a freed block is kept and then reused only by a request it fits without much waste,
 * that KeptInit arrays use blocks according to their byte size, and that the free blocks stay
 * within kKeptBlocks.
 */
#include "base/kept_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace virelantix::base {
namespace {

TEST(KeptBlocksTest, AFreedBlockServesTheNextRequestItFits) {
  const size_t before = kept_block_bytes();
  void* first = take_block(3 << 20);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u);
  std::memset(first, 0x5a, 3 << 20);
  give_block(first);
  EXPECT_GT(kept_block_bytes(), before);

  // Far smaller requests would waste it: they get a block of their own.
  void* small = take_block(1 << 20);
  // The kept block is 3 MiB plus a page. This request rounds up to 1 MiB plus a page, and half the
  // kept length is larger than that, so take_block maps a new block.
  EXPECT_NE(small, first);
  // One of about its size takes it again, writable to its full length.
  void* again = take_block((3 << 20) - 100);
  EXPECT_EQ(again, first);
  std::memset(again, 0x11, (3 << 20) - 100);
  give_block(again);
  give_block(small);
}

TEST(KeptBlocksTest, ArraysTakeKeptBlocksFromTheirSize) {
  using Array = std::vector<uint8_t, KeptInit<uint8_t>>;
  const size_t before = kept_block_bytes();
  { Array small(kKeptBlockMin - 1); }
  EXPECT_EQ(kept_block_bytes(), before);
  {
    Array large(kKeptBlockMin);
    large.back() = 1;
  }
  const size_t kept = kept_block_bytes();
  EXPECT_GE(kept, kKeptBlockMin);
  Array next(kKeptBlockMin + 10);
  next.back() = 2;
  EXPECT_LT(kept_block_bytes(), kept);
}

TEST(KeptBlocksTest, TheFreeBlocksHoldNoMoreThanTheBound) {
  std::vector<void*> blocks;
  // Each block is 20 MiB plus a page, so the 64 MiB bound keeps at most three of them. The check
  // below requires that at least two were kept.
  for (int i = 0; i < 5; ++i) blocks.push_back(take_block(20 << 20));
  for (void* b : blocks) {
    ASSERT_NE(b, nullptr);
    give_block(b);
  }
  EXPECT_LE(kept_block_bytes(), kKeptBlocks);
  EXPECT_GE(kept_block_bytes(), size_t{40} << 20);
}

}  // namespace
}  // namespace virelantix::base
