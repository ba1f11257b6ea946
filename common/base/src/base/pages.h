#pragma once

// Advice to the kernel about the pages of large buffers. All of it is
// advice only: a kernel that does not know a call, or refuses it, leaves the
// memory working as before, and a refusal is ignored.

#include <cstddef>

namespace virelantix::base {

// The size of the kernel's pages.
size_t page_size();

// The size of a huge page: the blocks that discard_blocks hands back whole.
inline constexpr size_t kHugePageSize = size_t{2} << 20;

// Buffers of this size and more are advised to the kernel for huge pages.
// Advice stays with the address range, not with the buffer. A smaller
// buffer may lie in the allocator's heap (glibc serves requests below its
// mmap threshold from there, and the threshold rises to 32 MiB as large
// blocks are freed); once it is freed, every later allocation in its range
// faults in huge pages too, among them tables that several threads fill at
// once and that are deliberately not advised. From 32 MiB on, glibc (unless
// told otherwise) gives every block a mapping of its own, which goes away
// with the block.
inline constexpr size_t kHugePageAdviceMin = size_t{32} << 20;

// Asks the kernel to back the whole pages inside [p, p + n) with huge pages
// (madvise MADV_HUGEPAGE) when n is at least kHugePageAdviceMin. Best called
// before the pages are first touched.
void advise_huge_pages(const void* p, size_t n);

// Faults in for writing the whole pages inside [p, p + n) (madvise
// MADV_POPULATE_WRITE), so that the page faults of a fresh buffer are taken
// by the caller, ahead of its first writes. Where the kernel refuses, the
// pages are faulted in when first written.
void populate_pages(const void* p, size_t n);

// Hands back to the kernel the whole aligned blocks of kHugePageSize
// bytes inside [p, p + n) (madvise MADV_DONTNEED), so that a block that is a
// huge page is freed whole instead of split. The memory stays mapped and
// reads as zeros afterwards: only for private memory whose contents no one
// reads again.
void discard_blocks(void* p, size_t n);

// The same for the whole pages inside [p, p + n), for memory where few
// whole blocks lie: a huge page it meets is split.
void discard_pages(void* p, size_t n);

// Hands the pages that the allocator holds free back to the kernel
// (malloc_trim). Called after the tables of a parallel join are freed: they
// were allocated on the workers' own heaps, which keep freed pages
// resident.
void release_free_pages();

}  // namespace virelantix::base
