#pragma once

// A caller's way to stop an operation early. The session asks between
// service calls, while a call waits, and between batches of rows
// (kInterruptRows) whether the calling thread's operation should stop; the
// caller (the Python binding, which notices pending signals this way)
// installs the question for the length of one operation with an
// InterruptScope. Without one an operation
// always runs to its end.
//
// The question is per thread: it is asked only on the thread that installed
// it, so it may take locks of that thread's caller (the interpreter lock).
// A stopped operation fails with SessionError::error("interrupted") at a
// point where nothing is half done: no file is written after the question
// was answered yes. A service call of this thread asks too while it waits
// for the network (session/mod.h, stoppable), and is then abandoned: like a
// call that ran out of time, the service may or may not have acted on it,
// and the operation fails all the same.

#include <cstddef>
#include <functional>

#include "session/error.h"

namespace virelantix::session {

// Rows that a bulk loop handles between two questions.
inline constexpr size_t kInterruptRows = 1024;

class InterruptScope {
 public:
  // `should_stop(at_once)` is asked from this thread only, until the scope
  // ends. It may answer from what it last found out (a caller that looks
  // at pending signals only now and then), unless `at_once` says that this
  // is the last question before a point of no return.
  explicit InterruptScope(std::function<bool(bool at_once)> should_stop);
  explicit InterruptScope(std::function<bool()> should_stop);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  std::function<bool(bool)> should_stop_;
  InterruptScope* outer_;
  friend SessionResult<void> check_interrupt(bool);
};

// Fails with SessionError::error("interrupted") when the innermost scope of
// this thread asks to stop; succeeds when there is none. `at_once`: the
// last question before a point of no return (a file about to replace its
// target), which the scope answers from a fresh look.
SessionResult<void> check_interrupt(bool at_once = false);

}  // namespace virelantix::session
