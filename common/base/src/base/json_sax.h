#pragma once

// Pieces shared by the engine's handlers of RapidJSON's SAX reader.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace virelantix::base::json_sax {

// For a handler that reads with kParseNumbersAsStringsFlag: every number
// then comes as its text (RawNumber), so the typed number events never come,
// and they stop the reader should they ever.
struct NumbersAsText {
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
};

// The positions of an object's `n` members, in the order read, to keep: in
// key order (bytes), and of repeated keys only the last read, as a map
// filled in reading order holds them. `key_at(i)` is member i's key.
template <class KeyAt>
std::vector<size_t> members_in_key_order(size_t n, const KeyAt& key_at) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return key_at(a) < key_at(b); });
  std::vector<size_t> kept;
  kept.reserve(n);
  for (const size_t i : order) {
    if (!kept.empty() && key_at(kept.back()) == key_at(i)) {
      kept.back() = i;
    } else {
      kept.push_back(i);
    }
  }
  return kept;
}

}  // namespace virelantix::base::json_sax
