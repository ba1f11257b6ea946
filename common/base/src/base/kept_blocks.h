#pragma once

// Large buffers whose pages are handed out again once they are freed.
//
// The buffers a read hands to its caller (the Arrow arrays of a batch) are
// freed by the caller, often before the next read or the next batch of a
// stream asks for as many again. The C allocator gives such sizes their own
// mappings, or takes them from a worker thread's heap that it trims, so
// every read took fresh pages for all of its output, which the kernel zeroes
// one by one. Blocks of kKeptBlockMin bytes and more come from here instead:
// a freed block is kept, process-wide, while the free blocks hold at most
// kKeptBlocks bytes together, and taken again by a request it fits without
// wasting more than the request's own size. The lock is only ever tried: a
// thread that finds it taken (or a child forked while another thread held
// it) maps a fresh block or unmaps its own, and never waits.

#include <cstddef>
#include <cstdint>
#include <new>

#include "base/default_init.h"

namespace virelantix::base {

inline constexpr size_t kKeptBlockMin = size_t{1} << 20;
inline constexpr size_t kKeptBlocks = size_t{64} << 20;

// At least `bytes` (kKeptBlockMin or more) of writable memory, 64-byte
// aligned, of indeterminate contents; null when none can be had.
void* take_block(size_t bytes) noexcept;
// A block from take_block, kept or unmapped.
void give_block(void* p) noexcept;
// The bytes the free blocks hold now (for tests).
size_t kept_block_bytes() noexcept;

// DefaultInit whose arrays of kKeptBlockMin bytes and more are kept blocks.
template <class T>
struct KeptInit : DefaultInit<T> {
  template <class U>
  struct rebind {
    using other = KeptInit<U>;
  };
  KeptInit() = default;
  template <class U>
  KeptInit(const KeptInit<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kKeptBlockMin) return DefaultInit<T>::allocate(n);
    void* p = take_block(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kKeptBlockMin) {
      DefaultInit<T>::deallocate(p, n);
    } else {
      give_block(p);
    }
  }
  template <class U>
  bool operator==(const KeptInit<U>&) const noexcept {
    return true;
  }
};

}  // namespace virelantix::base
