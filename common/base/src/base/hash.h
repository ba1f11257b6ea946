#pragma once

// The engine's hash mixing, for its own tables and for the equality hashes
// the binding hands to Python. No hash here is stored or sent: a table's
// slots depend on them, its contents do not.

#include <cstddef>
#include <cstdint>

namespace virelantix::base {

// Folds the hash `h` of one more field into `seed`, for hashes over several
// fields: order matters, so (a, b) and (b, a) differ.
inline size_t hash_combine(size_t seed, size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

// A hash over a run of 64-bit words, for tables whose keys are short runs of
// bytes or ids: it starts from the run's length, each word is xored in,
// multiplied by an odd constant (2^64 over the golden ratio) and its high
// bits folded down; the end multiplies once more and folds the halves, so
// that every bit of the input reaches the low bits a table masks.
class WordHash {
 public:
  explicit WordHash(uint64_t length) : h_(length * kMul) {}
  void add(uint64_t word) {
    h_ = (h_ ^ word) * kMul;
    h_ ^= h_ >> 29;
  }
  uint64_t done() const {
    const uint64_t h = h_ * 0xff51afd7ed558ccdull;
    return h ^ (h >> 32);
  }

 private:
  static constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
  uint64_t h_;
};

}  // namespace virelantix::base
