#pragma once

// The type protocol between built-in functions and the built-in adapter.
//
// A built-in is a plain function under virelantix::opawasm::builtins::impls.
// The adapter (builtins/traits.h) reads each policy argument, a JSON text,
// into the function's parameter type, calls the function and writes its
// result as compact JSON. It derives everything from the function's C++
// signature, so a family writes nothing but the function.
//
// Parameter types (what a JSON argument text must be):
//   std::string              a JSON string only (escapes decoded)
//   int64_t / int32_t        a JSON number without fraction or exponent, in range
//   nlohmann::json           any JSON value
//   nlohmann::json::object_t a JSON object
//   nlohmann::json::array_t  a JSON array
//   std::vector<T>           a JSON array whose elements read as T
//   std::map<std::string, T> a JSON object whose member values read as T
//   a family's own type T    provides
//                              static opawasm::Result<T> from_json(const nlohmann::json&);
//                            (patch document, OneOrMany, TimestampWithOptionalTimezone,
//                            YAML value, ...)
//
// Result types (how a result is written):
//   bool, std::string, nlohmann::json (and its object_t / array_t)
//   int64_t, int32_t, int8_t, uint64_t, uint32_t, uint8_t   JSON integers
//   unsigned __int128        a JSON integer with all its decimal digits
//   std::tuple<...>          a JSON array in element order
//   std::vector<T>, std::set<std::string>                    JSON arrays
//   std::map<std::string, T> a JSON object, keys in byte order
//   a family's own type      provides  nlohmann::json to_json() const;
//                            or, when writing can fail,
//                            opawasm::Result<nlohmann::json> to_json() const;
//                            or, for values the generic type cannot hold
//                            (integers of any size), its JSON text itself:
//                            std::string json_text() const;
//   std::optional<T>         T, or when empty an undefined result: the call
//                            yields the empty text and the module reads it as
//                            undefined (as when a rule's body fails); only as
//                            the whole result, never inside another type
//
// Shapes of a function:
//   infallible         R f(P1, ..., Pn)                      n in 0..4
//   fallible           opawasm::Result<R> f(P1, ..., Pn)
//   takes the context  template <class Ctx> R f(Ctx& ctx, P1, ...)  (or Result<R>);
//                      registered as f<DefaultContext>; Ctx satisfies EvaluationContext
//   asynchronous       builtins::Async<R> f(P1, ...): an operation that the
//                      adapter polls until it completes (see Async below)
// Parameters are taken by value; the function owns them.
//
// Errors: a fallible function returns opawasm::fail("message") or an error
// with context; the adapter passes it on unchanged, adding nothing.
//
// Sizes: a result may exceed the bytes of the arguments it was made from by
// at most kMaxOutputBytes (below), so that one call cannot be made to
// allocate without bound while texts of any length still pass through.

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins {

inline constexpr std::size_t kMaxOutputBytes = std::size_t{1} << 24;

// An asynchronous outcome, polled by whoever runs it. poll() returns nothing
// while the operation is still pending and the outcome once it has finished;
// a finished operation is never polled again. The runtime's calls are
// synchronous, so the adapter polls in a loop on the calling thread while it
// holds the context lock.
template <class T>
class Async {
 public:
  using Poll = std::optional<Result<T>>;

  explicit Async(std::function<Poll()> poll) : poll_(std::move(poll)) {}

  // An operation that completes with `outcome` at its first poll.
  static Async ready(Result<T> outcome) {
    return Async([o = std::move(outcome)]() mutable -> Poll { return std::move(o); });
  }

  Poll poll() { return poll_(); }

 private:
  std::function<Poll()> poll_;
};

}  // namespace virelantix::opawasm::builtins
