#pragma once

// Open addressing as the engine's hand-made hash tables keep it: a power of
// two of slots, at most half of them used, probed linearly from the slot the
// hash's low bits name. A probe therefore always meets an empty slot and
// ends, and runs stay short.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace virelantix::base {

// The first slot, from `hash`'s own slot on in probe order (wrapping past
// the last), for which `stop(slot)` holds. `slots` is a power of two, and
// some slot must stop the probe (an empty one, in a table at most half
// full).
template <class Stop>
size_t probe(uint64_t hash, size_t slots, Stop&& stop) {
  const size_t mask = slots - 1;
  size_t i = static_cast<size_t>(hash) & mask;
  while (!stop(i)) i = (i + 1) & mask;
  return i;
}

// Whether a table of `slots` slots that holds `held` entries must grow
// before it takes one more.
constexpr bool must_grow(size_t held, size_t slots) { return 2 * (held + 1) > slots; }

// The slots after growing from `slots`: twice as many, and at least `least`.
constexpr size_t grown_slots(size_t slots, size_t least) { return std::max(least, 2 * slots); }

// The slots of a table that never grows and holds at most `most` entries:
// the least power of two at least twice `most`, and at least `least` (a
// power of two).
constexpr size_t slots_for(size_t most, size_t least) {
  size_t slots = least;
  while (slots < 2 * most) slots *= 2;
  return slots;
}

}  // namespace virelantix::base
