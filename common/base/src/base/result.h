#pragma once

// The engine's result type: a tl::expected that the compiler will not let a
// caller drop. Every layer names its own alias (SessionResult, CapsuleResult,
// ...); an ignored result is either a lost error or a discard that says why
// with a (void) cast.
//
// Everything of tl::expected is kept: its constructors (a value, a
// tl::unexpected, the in-place tags), its assignments and its monadic
// members, which return a plain tl::expected that converts back; what is
// assigned is converted first (as `r = {}` resets). VLX_TRY
// and VLX_ASSIGN_OR_RETURN (try.h) work on it unchanged.

#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

namespace virelantix::base {

template <class T, class E>
class [[nodiscard]] Result : public tl::expected<T, E> {
 public:
  using Base = tl::expected<T, E>;
  using Base::Base;

  // Inherited constructors exclude the base's copy and move, and any
  // user-declared constructor removes the implicit default one.
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

}  // namespace virelantix::base

// and_then and or_else accept only functions that return an expected, which
// they recognise by its exact type; a Result is one.
template <class T, class E>
struct tl::detail::is_expected_impl<virelantix::base::Result<T, E>> : std::true_type {};
