#include "base/pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace virelantix::base {
namespace {

// The mappings of this process that carry huge-page advice ("hg" among
// their flags in /proc/self/smaps).
size_t advised_mappings() {
  std::ifstream smaps("/proc/self/smaps");
  size_t n = 0;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" hg ") != std::string::npos) ++n;
  }
  return n;
}

// Advice belongs to an address range, not to a buffer: advice given to a
// buffer in the allocator's heap would stay on that range once the buffer
// is freed, for whatever the heap puts there next.
TEST(PagesTest, AdviceGoesAwayWithTheBuffer) {
  // A large block freed first raises the allocator's threshold for giving
  // a block a mapping of its own, so that the smaller buffers below come
  // from its heap, as they do in a process that has freed a capsule.
  { std::vector<uint8_t> large(size_t{20} << 20, 1); }
  const size_t before = advised_mappings();
  for (size_t n : {size_t{3} << 20, size_t{16} << 20, kHugePageAdviceMin + (size_t{5} << 20)}) {
    std::vector<uint8_t> buffer;
    buffer.reserve(n);
    advise_huge_pages(buffer.data(), n);
    buffer.resize(n, 7);
    EXPECT_EQ(buffer[n / 2], 7);
  }
  EXPECT_EQ(advised_mappings(), before);
}

}  // namespace
}  // namespace virelantix::base
