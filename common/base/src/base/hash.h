#pragma once

#include <cstddef>

namespace virelantix::base {

// Folds the hash `h` of one more field into `seed`, for hashes over several
// fields: order matters, so (a, b) and (b, a) differ.
inline size_t hash_combine(size_t seed, size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

}  // namespace virelantix::base
