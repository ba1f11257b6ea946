#pragma once

// The engine's one way to pass an error on: a pair of macros over
// tl::expected, in the manner of Abseil's and Tink's status macros.
//
//   tl::expected<Entry, CborError> read_entry(CborReader& r) {
//     VLX_TRY(r.begin_entry());                       // an error goes on
//     Entry out;
//     VLX_ASSIGN_OR_RETURN(auto name, r.read_text());  // into a new variable
//     VLX_ASSIGN_OR_RETURN(out.size, r.read_uint());   // into an lvalue
//     out.name = std::move(name);
//     return out;
//   }
//
// Use them only where the error goes on unchanged. A site that adds context
// to the error or maps it to another error type writes its check out, so
// that the mapping stays visible where it happens.
//
// Both macros evaluate `expr` exactly once, into a local of its own (an
// lvalue expected is copied, never moved from). On an error they return
// tl::make_unexpected(std::move(error)) from the enclosing function, which
// must return a tl::expected whose error type can be built from that error
// (a lambda needs its return type written out). The value type of `expr`
// and of the function need not agree.
//
// Both are namespace-free, like every macro, and both live in this one
// header so that every layer of the engine can use them.

#include <tl/expected.hpp>
#include <utility>

// VLX_TRY(expr): `expr` (which may hold commas) yields a tl::expected of any
// value type, void included. When it holds an error, the enclosing function
// returns that error; otherwise the value is dropped. A single statement:
// safe as the body of an unbraced if, for or while.
#define VLX_TRY(...)                                                    \
  do {                                                                  \
    if (auto vlx_try_result_ = (__VA_ARGS__); !vlx_try_result_) {       \
      return ::tl::make_unexpected(std::move(vlx_try_result_).error()); \
    }                                                                   \
  } while (false)

// VLX_ASSIGN_OR_RETURN(lhs, expr): `expr` yields a tl::expected<T, E>. When it
// holds an error, the enclosing function returns that error; otherwise
// `lhs = std::move(value)`. `lhs` is either an existing lvalue (`out.name`,
// `v[i]`) or the declaration of a variable by value (`auto name`,
// `uint64_t count`) that stays in scope after the macro. Not a reference
// declaration (`const T& x`, `auto&& x`): it would refer into the macro's
// hidden local, not to whatever `expr` refers to. A type with a comma outside parentheses
// needs an alias in `lhs`; `expr` may hold commas.
//
// It expands to more than one statement, so it may not be the body of an
// unbraced if, for or while (the compiler refuses that use). Its hidden local
// is named after the line, so use at most one per line.
#define VLX_ASSIGN_OR_RETURN(lhs, ...) \
  VLX_ASSIGN_OR_RETURN_IMPL_(VLX_TRY_CONCAT_(vlx_try_result_, __LINE__), lhs, __VA_ARGS__)

#define VLX_ASSIGN_OR_RETURN_IMPL_(result, lhs, ...)                    \
  auto result = (__VA_ARGS__);                                          \
  if (!result) return ::tl::make_unexpected(std::move(result).error()); \
  lhs = std::move(*result)

#define VLX_TRY_CONCAT_(a, b) VLX_TRY_CONCAT_INNER_(a, b)
#define VLX_TRY_CONCAT_INNER_(a, b) a##b
