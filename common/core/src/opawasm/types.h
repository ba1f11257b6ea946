#pragma once

// Places in a policy module's linear memory, and the ids under which a module
// lists its built-ins and entrypoints.

#include <cstdint>

namespace virelantix::opawasm {

// One WebAssembly page: the unit in which linear memory is sized and grown.
inline constexpr uint64_t kPageSize = 65536;

// A block of module memory. `freed` is set once the block has been given back
// through "opa_free", and also for a block that never came from the module's
// allocator (the single-call input block). Dropping an unfreed block gives
// nothing back: it stays allocated until the next evaluation resets the heap.
struct Heap {
  int32_t ptr = 0;
  int32_t len = 0;
  bool freed = false;

  // First address after the block, in 64-bit arithmetic so that no block can
  // wrap around; callers refuse an end beyond the signed 32-bit range.
  int64_t end() const { return static_cast<int64_t>(ptr) + len; }

  // Pages needed to hold every address below end(); 0 for an end of 0 or less.
  uint64_t pages() const {
    int64_t e = end();
    if (e <= 0) return 0;
    return (static_cast<uint64_t>(e) + kPageSize - 1) / kPageSize;
  }
};

// The module address at which a NUL-terminated byte string starts.
struct NulStr {
  int32_t addr = 0;
};

// A built-in's number in a module's built-in map (a plain JSON integer).
using BuiltinId = int32_t;
// An entrypoint's number in a module's entrypoint map (a plain JSON integer).
using EntrypointId = int32_t;

}  // namespace virelantix::opawasm
