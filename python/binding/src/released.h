#pragma once

// Work of a call done with the interpreter lock released: the service calls
// and the bulk work of the session layer. A call converts its arguments with
// the lock held, runs its work in without_lock(), and builds its results
// once it holds the lock again; the work touches no Python object.
//
// Pending signals are still noticed: between service calls, while a call
// waits for the service, and between batches of rows the session layer asks
// whether to stop (session/interrupt.h), and at most every kSignalInterval
// (or at once before a file is written) the lock is taken back for a moment
// to run the interpreter's signal handlers. A handler that
// raises (the default SIGINT handler raises KeyboardInterrupt) stops the
// work, which fails with "interrupted"; its exception is set again once the
// lock is held, and the call returns with it, whatever the work returned.

#include <chrono>

#include "py.h"
#include "session/interrupt.h"

namespace virelantix::binding {

// How often released work and waits for an object's turn look at signals.
inline constexpr std::chrono::milliseconds kSignalInterval{100};

class Released {
 public:
  Released();
  // Takes the lock back; sets again the exception a signal handler raised.
  ~Released();
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

  // Whether a signal handler raised; the session layer's question. Pending
  // signals are looked at every kSignalInterval, or now when `at_once`.
  bool should_stop(bool at_once = false);

  // Runs `fn` with the interpreter lock taken back for a moment. An
  // exception that it leaves set is kept, to be set again when the work
  // ends, and the work is then told to stop. Returns whether to go on.
  //
  // The Python code that `fn` runs (a signal handler, a progress callable)
  // runs in the middle of the work, which may hold the session's locks (a
  // policy engine's); while it runs, no object of the module may be used
  // from this thread (calling_back(), guard.h), since a call could wait for
  // those locks for ever.
  template <class F>
  bool with_lock(F&& fn) {
    if (type_ != nullptr) return false;
    PyEval_RestoreThread(thread_);
    {
      CallingBack calling;
      fn();
    }
    if (PyErr_Occurred()) PyErr_Fetch(&type_, &value_, &traceback_);
    thread_ = PyEval_SaveThread();
    return type_ == nullptr;
  }

  // Whether this thread is inside with_lock's Python code.
  static bool calling_back() { return calling_back_ > 0; }

  // Marks this thread as running Python code in the middle of a call's
  // work for the scope's length: with_lock's, or that of work done with the
  // lock held (Building, progress.h).
  class CallingBack {
   public:
    CallingBack() { ++calling_back_; }
    ~CallingBack() { --calling_back_; }
    CallingBack(const CallingBack&) = delete;
    CallingBack& operator=(const CallingBack&) = delete;
  };

 private:
  PyThreadState* thread_;
  std::chrono::steady_clock::time_point next_check_;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
  static thread_local int calling_back_;
};

// Runs `work` with the interpreter lock released. After it, check
// PyErr_Occurred(): a signal handler's exception wins over the result.
template <class F>
auto without_lock(F&& work) {
  Released released;
  session::InterruptScope scope(
      [&released](bool at_once) { return released.should_stop(at_once); });
  return work();
}

}  // namespace virelantix::binding
