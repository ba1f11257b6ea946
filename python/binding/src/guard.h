#pragma once

// The guard that every entry point from the interpreter (constructor,
// method, getter, setter, module initialiser) runs its body in, and the
// shared/exclusive use of an object for the length of a call.
//
// No C++ exception crosses the C API: the guard catches everything and
// raises RuntimeError("internal error: ..."). A body reports the binding's
// own failures by returning a PyWrapperError, which the guard raises through
// the error table (errors.h); Python exceptions that a body sets itself pass
// through as they are.

#include <exception>
#include <optional>
#include <tl/expected.hpp>
#include <type_traits>

#include "errors.h"
#include "py.h"

namespace virelantix::binding {

// What a method body returns: a new reference (nullptr when a Python
// exception is already set) or the binding's error.
using Outcome = tl::expected<PyObject*, PyWrapperError>;

template <class F>
auto guard(F&& body) noexcept {
  using R = std::invoke_result_t<F&>;
  // The failure value of the entry point's C signature.
  constexpr auto failed = [] {
    if constexpr (std::is_same_v<R, int>) {
      return -1;
    } else {
      return static_cast<PyObject*>(nullptr);
    }
  };
  try {
    if constexpr (std::is_same_v<R, Outcome>) {
      Outcome out = body();
      if (!out) return out.error().raise();
      return *out;
    } else {
      return body();
    }
  } catch (const std::exception& e) {
    raise_internal(e.what());
  } catch (...) {
    raise_internal("unknown exception");
  }
  return failed();
}

// Runs a deallocation step; a C++ exception in it is reported as
// unraisable (a destructor has no caller to raise to), and any exception
// already set when the object dies is kept.
template <class F>
void guard_dealloc(PyObject* self, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
      throw;
    } catch (const std::exception& e) {
      raise_internal(e.what());
    } catch (...) {
      raise_internal("unknown exception");
    }
    PyErr_WriteUnraisable(self);
    PyErr_Restore(type, value, traceback);
  }
}

// The use count of an object: 0 free, n > 0 used shared n times, -1 used
// exclusively. Only threads holding the interpreter lock touch it.
struct BorrowFlag {
  int state = 0;
};

// One use of an object for the length of a call; ends with the scope.
class Borrow {
 public:
  // Refused ("Already borrowed", RuntimeError set) when any use is active.
  static std::optional<Borrow> exclusive(BorrowFlag& flag) {
    if (flag.state != 0) {
      raise_runtime("Already borrowed");
      return std::nullopt;
    }
    flag.state = -1;
    return Borrow(flag);
  }
  // Refused ("Already mutably borrowed") while an exclusive use is active.
  static std::optional<Borrow> shared(BorrowFlag& flag) {
    if (flag.state < 0) {
      raise_runtime("Already mutably borrowed");
      return std::nullopt;
    }
    ++flag.state;
    return Borrow(flag);
  }

  Borrow(Borrow&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (!flag_) return;
    flag_->state = flag_->state < 0 ? 0 : flag_->state - 1;
  }

 private:
  explicit Borrow(BorrowFlag& flag) : flag_(&flag) {}
  BorrowFlag* flag_;
};

}  // namespace virelantix::binding
