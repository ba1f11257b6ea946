#include "released.h"

namespace virelantix::binding {

thread_local int Released::calling_back_ = 0;

// The first question looks at once: a signal may have come while the call
// converted its arguments with the lock held (a big table takes a while).
Released::Released()
    : thread_(PyEval_SaveThread()), next_check_(std::chrono::steady_clock::now()) {}

Released::~Released() {
  PyEval_RestoreThread(thread_);
  if (type_ != nullptr) PyErr_Restore(type_, value_, traceback_);
}

bool Released::should_stop(bool at_once) {
  if (type_ != nullptr) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check_ && !at_once) return false;
  next_check_ = now + kSignalInterval;
  // Runs the handlers only on the main thread; elsewhere it returns 0.
  return !with_lock([] { PyErr_CheckSignals(); });
}

}  // namespace virelantix::binding
