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

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tl/expected.hpp>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "errors.h"
#include "py.h"

namespace virelantix::binding {

// What a method body returns: a new reference (nullptr when a Python
// exception is already set) or the binding's error.
using Outcome = base::Result<PyObject*, PyWrapperError>;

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

// Objects that share state below the binding (a session and the bundles it
// opened share their policy engines, decision cache and secrets) form one
// group. After fork() a child cannot know what a parent thread, gone in the
// child, left half done or locked in that state, so a group that a thread
// other than the forking one was using at the fork is refused in the child
// (see Borrow). Only threads holding the interpreter lock touch it.
struct BorrowGroup {
  pid_t pid = ::getpid();
  // The thread of each use now held on an object of the group.
  std::vector<unsigned long> holders;
  bool left_in_use_by_fork = false;
};

// Wakes the threads that wait for an object's uses to end. Made in the
// process that waits: a child never touches its parent's, whose mutex a
// waiting parent thread may have held at the fork.
struct BorrowWake {
  pid_t pid = ::getpid();
  std::mutex mutex;
  std::condition_variable released;
  uint64_t releases = 0;  // under `mutex`; changed with the interpreter lock held too
};

// The use count of an object: 0 free, n > 0 used shared n times, -1 used
// exclusively, all uses by one thread (`owner`). Only threads holding the
// interpreter lock read or change it.
struct BorrowFlag {
  int state = 0;
  unsigned long owner = 0;
  pid_t pid = 0;                       // of the process in which `owner` took it
  std::shared_ptr<BorrowGroup> group;  // none: the object shares nothing
  std::shared_ptr<BorrowWake> wake;    // made on the first wait
};

// One use of an object for the length of a call; ends with the scope, with
// the interpreter lock held.
//
// A thread finds the object in one of three states:
// - free: the use is granted;
// - used by this same thread (a call that re-enters through a conversion of
//   its arguments): one exclusive use or any number of shared ones, else
//   refused with "Already borrowed" / "Already mutably borrowed";
// - used by another thread: the caller waits its turn with the interpreter
//   lock released, so that the holder can finish. The wait ends with the
//   holder's call (every call is bounded by the session's time limits), and
//   a pending signal whose handler raises (KeyboardInterrupt) ends it early
//   with that exception. A thread that already holds a use of some object
//   does not wait but is refused ("Already borrowed"): two such threads
//   could otherwise wait for each other for ever.
// A use of a group left in use by another thread at a fork is refused in
// the child with kForkedAway. A thread that runs Python code in the middle
// of a call's released work (a progress callable, a signal handler; see
// Released::with_lock) is refused every use ("Already borrowed"): that work
// may hold locks that the new call would wait for.
class Borrow {
 public:
  static constexpr const char* kForkedAway =
      "In use by another thread when the process forked; make a new PySession in this process";

  static std::optional<Borrow> exclusive(BorrowFlag& flag) { return take(flag, true); }
  static std::optional<Borrow> shared(BorrowFlag& flag) { return take(flag, false); }

  Borrow(Borrow&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow();

 private:
  explicit Borrow(BorrowFlag& flag) : flag_(&flag) {}
  static std::optional<Borrow> take(BorrowFlag& flag, bool exclusive);
  BorrowFlag* flag_;
};

}  // namespace virelantix::binding
