#pragma once

// An allocator whose value-less construction leaves trivial elements
// uninitialised: `std::vector<T, DefaultInit<T>>(n)` or `resize(n)` sizes an
// array without writing it, for arrays that are written once afterwards
// (often by several threads), where a zero fill first would be a serial pass
// over every fresh page.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace virelantix::base {

template <class T>
struct DefaultInit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInit<U>;
  };
  using std::allocator<T>::allocator;
  // Elements so left are aggregates of integers (implicit-lifetime types):
  // the allocated storage already holds them, with indeterminate values.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>)) {
      ::new (static_cast<void*>(p)) U;
    }
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace virelantix::base
