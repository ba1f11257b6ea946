#include "base/pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace virelantix::base {

namespace {

// Gives the kernel `advice` for the whole aligned units of `align` bytes (a
// power of two) inside [p, p + n): the range shrunk inward to `align`
// boundaries, nothing when no unit fits. The kernel's answer is ignored.
void advise_inside(const void* p, size_t n, uintptr_t align, int advice) {
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + align - 1) & ~(align - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(align - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace

size_t page_size() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Advice only: a kernel without transparent huge pages refuses it, and the
// buffer works the same.
void advise_huge_pages(const void* p, size_t n) {
  if (p != nullptr && n >= kHugePageAdviceMin) advise_inside(p, n, page_size(), MADV_HUGEPAGE);
}

void populate_pages(const void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  if (p != nullptr && n != 0) advise_inside(p, n, page_size(), MADV_POPULATE_WRITE);
#endif
}

void discard_blocks(void* p, size_t n) {
  if (p != nullptr) advise_inside(p, n, kHugePageSize, MADV_DONTNEED);
}

void discard_pages(void* p, size_t n) {
  if (p != nullptr) advise_inside(p, n, page_size(), MADV_DONTNEED);
}

void release_free_pages() { ::malloc_trim(0); }

}  // namespace virelantix::base
