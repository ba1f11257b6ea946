#pragma once

// Integer arithmetic that stops at the type's bounds instead of wrapping:
// counts the engine reports (seal reports, access-log summaries) saturate
// rather than overflow.

#include <concepts>
#include <limits>
#include <utility>

namespace virelantix::base {

// a + b, or the bound of T on the side it overflowed.
template <std::integral T>
T saturating_add(T a, T b) {
  T sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  return sum;
}

// `value` in To, clamped to To's range.
template <std::integral To, std::integral From>
To saturating_cast(From value) {
  if (std::cmp_greater(value, std::numeric_limits<To>::max()))
    return std::numeric_limits<To>::max();
  if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  return static_cast<To>(value);
}

}  // namespace virelantix::base
